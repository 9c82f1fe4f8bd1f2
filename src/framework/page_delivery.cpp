#include "framework/page_delivery.hpp"

#include <optional>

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

// The keys of `list` when it goes as a table: a list of enough objects with the same keys in the
// same order. "__proto__" stays out: the page sets the keys one by one, where it would set the
// object's prototype instead of a member as JSON.parse does.
std::optional<nlohmann::ordered_json> table_keys(const nlohmann::ordered_json& list) {
  if (!list.is_array() || list.size() < kTableRows || !list[0].is_object() || list[0].empty()) {
    return std::nullopt;
  }
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  for (const auto& [key, value] : list[0].get_ref<const nlohmann::ordered_json::object_t&>()) {
    if (key == "__proto__") return std::nullopt;
    keys.push_back(key);
  }
  for (const auto& row : list) {
    if (!row.is_object() || row.size() != keys.size()) return std::nullopt;
    auto key = keys.begin();
    for (const auto& [name, value] : row.get_ref<const nlohmann::ordered_json::object_t&>()) {
      if (name != key->get_ref<const std::string&>()) return std::nullopt;
      ++key;
    }
  }
  return keys;
}

}  // namespace

std::string answer_message(std::uint64_t id, Result<nlohmann::ordered_json> result) {
  nlohmann::ordered_json message = {{"t", "a"}, {"id", id}, {"ok", result.has_value()}};
  if (!result) {
    message["e"] = std::move(result.error());
  } else if (auto keys = table_keys(*result)) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    rows.get_ref<nlohmann::ordered_json::array_t&>().reserve(result->size());
    for (auto& object : *result) {
      nlohmann::ordered_json row = nlohmann::ordered_json::array();
      row.get_ref<nlohmann::ordered_json::array_t&>().reserve(keys->size());
      for (auto& [name, value] : object.get_ref<nlohmann::ordered_json::object_t&>()) {
        row.push_back(std::move(value));
      }
      rows.push_back(std::move(row));
    }
    *result = nullptr;
    message["k"] = std::move(*keys);
    message["r"] = std::move(rows);
  } else {
    message["v"] = std::move(*result);
  }
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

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

namespace {

// The text after the content: the string's quote and the ends of the payload and the message.
constexpr std::string_view kChunkEnd = "\"}}";

}  // namespace

std::vector<std::string> chunk_event_pieces(std::string_view conversation_id,
                                            std::string_view content, std::size_t max_bytes) {
  nlohmann::ordered_json message = {
      {"t", "e"},
      {"event", "chat:chunk"},
      {"payload", {{"conversation_id", conversation_id}, {"content", ""}}}};
  std::string head = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  head.resize(head.size() - kChunkEnd.size());  // up to the content's opening quote
  std::vector<std::string> pieces = escaped_pieces(head, max_bytes);
  pieces.push_back(escaped_pieces(kChunkEnd, max_bytes).front());
  join_chunk_content(pieces, content, max_bytes);
  return pieces;
}

// JSON and the literal's escapes both go character by character, so pieces of two texts joined
// are the pieces of the joined text.
std::vector<std::string> content_pieces(std::string_view content, std::size_t max_bytes) {
  const std::string json = nlohmann::json(std::string(content))
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return escaped_pieces(std::string_view(json).substr(1, json.size() - 2), max_bytes);
}

void join_chunk_content(std::vector<std::string>& pieces, std::string_view content,
                        std::size_t max_bytes) {
  join_content_pieces(pieces, content_pieces(content, max_bytes), max_bytes);
}

void join_content_pieces(std::vector<std::string>& pieces, std::vector<std::string> content,
                         std::size_t max_bytes) {
  std::string end = std::move(pieces.back());
  pieces.pop_back();
  for (std::string& piece : content) {
    if (!pieces.empty() && pieces.back().size() + piece.size() <= max_bytes) {
      pieces.back() += piece;
    } else {
      pieces.push_back(std::move(piece));
    }
  }
  pieces.push_back(std::move(end));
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
