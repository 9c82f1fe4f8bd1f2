/*
 * Reads one JSON value as a string, bool or 32-bit number, or fails with a text saying what was
 * found instead. Each reader tests the type before extracting, so a wrong type gives a failed
 * Result rather than an exception. Type errors are worded by invalid_type, which takes its account
 * of the value from describe.
 */
#include "commands/json_reader.hpp"

#include <limits>

#include <fmt/format.h>

namespace pv::json_reader {
namespace {

// Counted in bytes: a text of 80 is shown whole, one of 81 is cut.
constexpr std::size_t kMaxShownBytes = 80;

}  // namespace

std::string describe(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
      return "null";
    case T::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case T::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case T::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case T::number_float:
      // dump keeps the fraction, so 5.0 shows as `5.0` and not like an integer.
      return fmt::format("floating point `{}`", value.dump());
    case T::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (text.size() <= kMaxShownBytes) {
        return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      }
      // A cut inside a multi-byte character shows as U+FFFD, never as broken text.
      nlohmann::json head = text.substr(0, kMaxShownBytes);
      auto shown = head.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      // The last byte is the closing quote, so the ellipsis lands inside the quotes.
      shown.insert(shown.size() - 1, "…");
      return "string " + shown;
    }
    case T::array:
      return "sequence";
    case T::object:
      return "map";
    case T::binary:
      return "byte array";
    case T::discarded:
      break;
  }
  return "unknown value";
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::string missing_field(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}

Result<std::string> read_string(const nlohmann::json& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<bool> read_bool(const nlohmann::json& value) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Result<std::uint32_t> read_u32(const nlohmann::json& value) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // Must be tested first: is_number_integer also holds for unsigned values, and one above the
  // int64_t maximum would turn negative if read as signed. 4294967295 passes, 4294967296 fails.
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > kMax) return fail(fmt::format("invalid value: integer `{}`, expected u32", n));
    return static_cast<std::uint32_t>(n);
  }
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > kMax) {
      return fail(fmt::format("invalid value: integer `{}`, expected u32", n));
    }
    return static_cast<std::uint32_t>(n);
  }
  return fail(invalid_type(value, "u32"));
}

}  // namespace pv::json_reader
