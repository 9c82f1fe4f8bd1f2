/*
 * Serialises an answer as compact JSON, indent -1 meaning no line breaks.
 */
#include "lib/answer.hpp"

namespace pv {

std::string dump_for_page(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace pv
