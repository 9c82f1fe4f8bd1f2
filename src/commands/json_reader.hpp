#pragma once
// Small helpers shared by the record readers (settings, custom providers): typed reads of one JSON
// value with a description of the fault that names what was found and what was expected.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/result.hpp"

namespace pv::json_reader {

// "null", "boolean `true`", "integer `-1`", "floating point `0.5`", "string \"abc\"",
// "sequence", "map". Long texts are shortened; invalid UTF-8 shows as U+FFFD.
std::string describe(const nlohmann::json& value);

// "invalid type: {describe(value)}, expected {expected}"
std::string invalid_type(const nlohmann::json& value, std::string_view expected);
// "missing field `{name}`"
std::string missing_field(std::string_view name);

Result<std::string> read_string(const nlohmann::json& value);
Result<bool> read_bool(const nlohmann::json& value);
// An integer from 0 to 4,294,967,295 written without fraction or exponent.
Result<std::uint32_t> read_u32(const nlohmann::json& value);

}  // namespace pv::json_reader
