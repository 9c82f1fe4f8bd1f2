#include "lib/answer.hpp"

namespace pv {

std::string dump_for_page(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string to_valid_utf8(std::string_view text) {
  // The JSON writer's replacing mode already knows UTF-8 well; reuse it on a one-string document
  // and strip the quotes and escapes again by parsing the result back.
  std::string dumped = nlohmann::json(std::string(text))
                           .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(dumped).get<std::string>();
}

}  // namespace pv
