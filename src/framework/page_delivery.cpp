#include "framework/page_delivery.hpp"

#include <nlohmann/json.hpp>

namespace pv {

namespace {

// The inside of the string literal that nlohmann writes for `text`, which JSON and JavaScript
// read alike (U+2028 and U+2029 may stand in a JavaScript string literal since ES2019).
std::string escaped(std::string_view text) {
  std::string literal = nlohmann::json(std::string(text))
                            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return literal.substr(1, literal.size() - 2);
}

bool continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::vector<std::string> escaped_pieces(std::string_view json, std::size_t max_bytes) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < json.size()) {
    std::size_t end = std::min(json.size(), start + std::max<std::size_t>(max_bytes, 4));
    // Back to the start of a UTF-8 sequence, so each piece holds whole characters.
    while (end < json.size() && end > start + 1 && continuation(json[end])) --end;
    out.push_back(escaped(json.substr(start, end - start)));
    start = end;
  }
  return out;
}

std::vector<std::string> delivery_scripts(
    const std::vector<const std::vector<std::string>*>& deliveries, std::string_view channel,
    std::size_t max_bytes) {
  std::vector<std::string> scripts;
  std::string part = "[";
  auto flush = [&](std::string_view call) {
    std::string script = std::string(channel) + "." + std::string(call) + "(\"";
    script += part;
    script += "\");";
    scripts.push_back(std::move(script));
    part.clear();
  };
  for (std::size_t d = 0; d < deliveries.size(); ++d) {
    if (d > 0) part += ',';
    for (const std::string& piece : *deliveries[d]) {
      // (Never a part of a lone bracket or comma.)
      if (part.size() > 1 && part.size() + piece.size() > max_bytes) flush("deliverPart");
      part += piece;
    }
  }
  part += ']';
  flush("deliver");
  return scripts;
}

}  // namespace pv
