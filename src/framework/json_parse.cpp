#include "framework/json_parse.hpp"

#include <string>

namespace pv {
namespace {

template <typename Json>
Json parse_bounded(std::string_view text, bool allow_exceptions) {
  // The callback's depth is the number of arrays and objects around the one being opened, so the
  // first refused one would be the (kMaxJsonNesting + 1)th level. Throwing stops the parse there
  // instead of reading the rest of a hostile text.
  auto bound = [](int depth, nlohmann::json::parse_event_t event, Json&) {
    using E = nlohmann::json::parse_event_t;
    if ((event == E::object_start || event == E::array_start) &&
        static_cast<std::size_t>(depth) >= kMaxJsonNesting) {
      throw nlohmann::json::out_of_range::create(
          406, "nesting deeper than " + std::to_string(kMaxJsonNesting) + " levels", nullptr);
    }
    return true;
  };
  try {
    return Json::parse(text, bound, allow_exceptions);
  } catch (const nlohmann::json::out_of_range&) {
    if (allow_exceptions) throw;
    return Json(nlohmann::json::value_t::discarded);
  }
}

}  // namespace

nlohmann::json parse_json(std::string_view text) {
  return parse_bounded<nlohmann::json>(text, false);
}

nlohmann::ordered_json parse_ordered_json(std::string_view text) {
  return parse_bounded<nlohmann::ordered_json>(text, false);
}

nlohmann::json parse_json_or_throw(std::string_view text) {
  return parse_bounded<nlohmann::json>(text, true);
}

}  // namespace pv
