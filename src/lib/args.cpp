/*
 * Turns JSON arguments into C++ values and words the rejection when one does not fit. The free
 * readers convert a single value and return a reason on failure, knowing neither key nor command.
 * The Args methods look the value up with find, pass it to a reader and hand a failure to reject,
 * which adds key and command and throws. A command body therefore sees only converted values, and
 * the first bad argument ends the reading.
 */
#include "lib/args.hpp"

#include <limits>

#include <fmt/format.h>

namespace pv {

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                     command, key);
}

std::string state_not_managed_text(std::string_view key, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`; register it with App::manage before "
      "serving commands",
      key, command);
}

namespace {

// The value as the description quotes it. Texts are JSON-escaped (invalid UTF-8 replaced), so the
// reason itself is always a valid JSON string.
std::string quoted(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Describes the value found next to the kind wanted. The number 5 where a text is needed gives
// "invalid type: integer `5`, expected a string"; arrays and objects are named only by kind, so
// their contents stay out of the message.
std::string type_mismatch(const nlohmann::json& value, std::string_view expected) {
  using T = nlohmann::json::value_t;
  std::string found;
  switch (value.type()) {
    case T::null:
      found = "null";
      break;
    case T::boolean:
      found = fmt::format("boolean `{}`", quoted(value));
      break;
    case T::number_integer:
    case T::number_unsigned:
      found = fmt::format("integer `{}`", quoted(value));
      break;
    case T::number_float:
      found = fmt::format("floating point `{}`", quoted(value));
      break;
    case T::string:
      // No backticks here, because the dumped text already carries its own double quotes.
      found = fmt::format("string {}", quoted(value));
      break;
    case T::array:
      found = "sequence";
      break;
    case T::object:
      found = "map";
      break;
    case T::binary:
      found = "byte array";
      break;
    case T::discarded:
      found = "nothing";
      break;
  }
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

Result<std::string> read_text(const nlohmann::json& value) {
  if (!value.is_string()) return fail(type_mismatch(value, "a string"));
  return value.get<std::string>();
}

Result<std::optional<std::string>> read_optional_text(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return fail(type_mismatch(value, "a string"));
  return std::optional<std::string>(value.get<std::string>());
}

Result<bool> read_boolean(const nlohmann::json& value) {
  if (!value.is_boolean()) return fail(type_mismatch(value, "a boolean"));
  return value.get<bool>();
}

Result<std::int64_t> read_int64(const nlohmann::json& value) {
  // The JSON reader keeps integers as signed or unsigned 64-bit values and everything written with
  // a fraction or an exponent (12.0, 1e3) as a float, which is not an integer argument.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  // The library also counts unsigned values as integers, so they are kept out of the branch above
  // and get a range check here.
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    // 9223372036854775807 still fits; one more is rejected, where the cast would turn it into a
    // negative number.
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(n);
    }
    return fail(fmt::format("invalid value: integer `{}`, expected i64", n));
  }
  return fail(type_mismatch(value, "i64"));
}

// Integers are accepted too, so 3 reads as 3.0; those beyond 2^53 may be rounded.
Result<double> read_float64(const nlohmann::json& value) {
  if (!value.is_number()) return fail(type_mismatch(value, "f64"));
  return value.get<double>();
}

// One element that is not a text fails the whole list, and the reason describes that element
// without its position. An empty array gives an empty list.
Result<std::vector<std::string>> read_texts(const nlohmann::json& value) {
  if (!value.is_array()) return fail(type_mismatch(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_string()) return fail(type_mismatch(element, "a string"));
    out.push_back(element.get<std::string>());
  }
  return out;
}

// The pointer refers into the invocation's own JSON, so it must not outlive the invocation. A null
// pointer means absent, while a key holding JSON null gives a pointer to that null.
const nlohmann::json* Args::find(std::string_view key) const {
  // Throws, so even an optional argument is rejected for a bytes payload.
  if (invocation_.bytes_payload) reject(key, bytes_payload_reason(invocation_.command, key));
  if (!invocation_.args.is_object()) return nullptr;
  auto it = invocation_.args.find(key);
  if (it == invocation_.args.end()) return nullptr;
  return &*it;
}

void Args::reject(std::string_view key, std::string_view reason) const {
  throw ArgumentRejected(invalid_args_text(key, invocation_.command, reason));
}

std::string Args::text(std::string_view key) const {
  return convert(key, read_text);
}
bool Args::boolean(std::string_view key) const {
  return convert(key, read_boolean);
}
std::int64_t Args::int64(std::string_view key) const {
  return convert(key, read_int64);
}
double Args::float64(std::string_view key) const {
  return convert(key, read_float64);
}
std::vector<std::string> Args::texts(std::string_view key) const {
  return convert(key, read_texts);
}

// Does not go through convert, which rejects an absent key. Absent and JSON null both give none,
// but a value of another type is still rejected.
std::optional<std::string> Args::optional_text(std::string_view key) const {
  const nlohmann::json* value = find(key);
  if (!value) return std::nullopt;
  auto result = read_optional_text(*value);
  if (!result) reject(key, result.error());
  return std::move(*result);
}

}  // namespace pv
