#pragma once
// Every JSON text that comes from outside the program (provider streams and bodies, stored files,
// page messages, update manifests) is read here. nlohmann::json copies, compares and dumps values
// recursively, so a value nested a hundred thousand levels deep overflows the stack long after it
// was parsed; these readers refuse such a text while parsing it.
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pv {

// Deeper than any document the program reads or writes (its deepest are tool schemas, a handful of
// levels), and the same bound serde_json and other common parsers use.
inline constexpr std::size_t kMaxJsonNesting = 128;

// The value of `text`, or a discarded value for a syntax error or nesting of arrays and objects
// deeper than kMaxJsonNesting.
nlohmann::json parse_json(std::string_view text);
nlohmann::ordered_json parse_ordered_json(std::string_view text);

// As parse_json, but a fault is thrown as nlohmann::json::parse_error (syntax, with its usual text)
// or nlohmann::json::out_of_range ("nesting deeper than 128 levels"), so a caller can show why.
nlohmann::json parse_json_or_throw(std::string_view text);

}  // namespace pv
