/*
 * Reads the messages the page sends with a prompt out of JSON and sends chat events back to it. On
 * the way in, each list element becomes a ChatMessage, and the first one that does not fit ends
 * the reading with a text built by describe_unexpected and invalid_type. On the way out, the emit
 * functions build a payload and pass it to emit_ignoring_failure, so the streaming code needs no
 * error handling for a lost page. The to_json and serialize functions give the same payloads as a
 * value and as text. Nothing is kept between calls.
 */
#include "commands/chat_events.hpp"

#include <fmt/format.h>

#include "framework/app.hpp"

namespace pv {
namespace {

// A JSON value named the way the page's reader describes what it found instead of what it
// expected ("integer `5`", "map", "string \"x\"").
std::string describe_unexpected(const nlohmann::json& value) {
  // Parsing gives a non-negative whole number as number_unsigned and a negative one as
  // number_integer, so both cases are needed to name 5 and -5 alike as integers.
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: {
      std::string text = fmt::format("{}", value.get<double>());
      // A whole double may print without a fraction, so 5.0 giving "5" becomes "5.0" and cannot be
      // taken for an integer. Texts such as "1e+20", "nan" and "inf" contain one of the searched
      // letters and stay as they are.
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case nlohmann::json::value_t::string: {
      // Holds the opening quote and the escaped text; the closing quote is added by the format
      // call after the loop.
      std::string quoted = "\"";
      for (const char c : value.get_ref<const std::string&>()) {
        switch (c) {
          case '"':
            quoted += "\\\"";
            break;
          case '\\':
            quoted += "\\\\";
            break;
          case '\n':
            quoted += "\\n";
            break;
          case '\r':
            quoted += "\\r";
            break;
          case '\t':
            quoted += "\\t";
            break;
          case '\0':
            quoted += "\\0";
            break;
          default:
            if (static_cast<unsigned char>(c) < 0x20) {
              quoted += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
            } else {
              quoted += c;
            }
        }
      }
      return fmt::format("string {}\"", quoted);
    }
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "unit value";
  }
}

// For example, true in place of the list gives "invalid type: boolean `true`, expected a
// sequence".
std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expected);
}

// Only the sending is guarded: an exception while a caller builds its payload still reaches that
// caller.
void emit_ignoring_failure(App& app, std::string_view event, nlohmann::ordered_json payload) {
  try {
    app.emit(event, std::move(payload));
  } catch (...) {
    // A page that cannot be reached does not stop the answer.
  }
}

}  // namespace

Result<ChatMessage> deserialize_chat_message(const nlohmann::json& value) {
  if (value.is_object()) {
    // These point into the given value, so no text is copied until both members are known to be
    // there.
    const std::string* role = nullptr;
    const std::string* content = nullptr;
    // The members come in key order, "content" before "role". A wrong type is reported ahead of a
    // missing member: {"role": 5} fails on the integer, not on the absent content.
    for (const auto& [key, member] : value.items()) {
      if (key != "role" && key != "content") continue;
      if (!member.is_string()) return fail(invalid_type(member, "a string"));
      (key == "role" ? role : content) = member.get_ptr<const std::string*>();
    }
    if (role == nullptr) return fail("missing field `role`");
    if (content == nullptr) return fail("missing field `content`");
    return ChatMessage{*role, *content};
  }
  if (value.is_array()) {
    constexpr std::string_view kExpected = "struct ChatMessage with 2 elements";
    std::string fields[2];
    for (std::size_t i = 0; i < 2; ++i) {
      // Checked per position, so a wrong type in an earlier position is reported before a short
      // length: [5] fails on the integer, while ["user"] passes position 0 and then gives "invalid
      // length 1".
      if (i >= value.size())
        return fail(fmt::format("invalid length {}, expected {}", i, kExpected));
      if (!value[i].is_string()) return fail(invalid_type(value[i], "a string"));
      fields[i] = value[i].get<std::string>();
    }
    // Reached only when the first two elements are strings; ["user", "hi", "x"] gives "invalid
    // length 3".
    if (value.size() > 2) {
      return fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    return ChatMessage{std::move(fields[0]), std::move(fields[1])};
  }
  return fail(invalid_type(value, "struct ChatMessage"));
}

// The element's error is passed on without its index, and the messages read before it are dropped.
// An empty array gives an empty list.
Result<std::vector<ChatMessage>> chat_messages_from_json(const nlohmann::json& value) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  std::vector<ChatMessage> messages;
  messages.reserve(value.size());
  for (const auto& element : value) {
    auto message = deserialize_chat_message(element);
    if (!message) return fail(std::move(message.error()));
    messages.push_back(std::move(*message));
  }
  return messages;
}

// ordered_json keeps the order of these assignments; plain json would sort "content" ahead of
// "conversation_id".
nlohmann::ordered_json to_json(const ChatChunkEvent& event) {
  nlohmann::ordered_json j;
  j["conversation_id"] = event.conversation_id;
  j["content"] = event.content;
  return j;
}

nlohmann::ordered_json to_json(const ChatDoneEvent& event) {
  nlohmann::ordered_json j;
  j["conversation_id"] = event.conversation_id;
  j["full_content"] = event.full_content;
  return j;
}

nlohmann::ordered_json to_json(const ChatUsageEvent& event) {
  nlohmann::ordered_json j;
  j["conversation_id"] = event.conversation_id;
  j["input_tokens"] = event.input_tokens;
  j["output_tokens"] = event.output_tokens;
  return j;
}

nlohmann::ordered_json to_json(const ChatErrorEvent& event) {
  nlohmann::ordered_json j;
  j["conversation_id"] = event.conversation_id;
  j["error"] = event.error;
  return j;
}

namespace {
// Gives one line without spaces and leaves non-ASCII text unescaped. The replace handler puts
// U+FFFD in place of invalid UTF-8, where the default handler would throw.
std::string compact(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
}  // namespace

std::string serialize_chat_chunk(const ChatChunkEvent& event) {
  return compact(to_json(event));
}
std::string serialize_chat_done(const ChatDoneEvent& event) {
  return compact(to_json(event));
}
std::string serialize_chat_usage(const ChatUsageEvent& event) {
  return compact(to_json(event));
}
std::string serialize_chat_error(const ChatErrorEvent& event) {
  return compact(to_json(event));
}

// The payloads are built in place: an answer of many megabytes is copied once into its
// "chat:done" payload, not once per intermediate record.
void emit_chat_chunk(App& app, std::string_view conversation_id, std::string_view content) {
  // The keys and their order repeat those of to_json(ChatChunkEvent), so a change to one has to be
  // made in the other.
  nlohmann::ordered_json j;
  j["conversation_id"] = conversation_id;
  j["content"] = content;
  emit_ignoring_failure(app, kChatChunk, std::move(j));
}

void emit_chat_done(App& app, std::string_view conversation_id, std::string_view full_content) {
  nlohmann::ordered_json j;
  j["conversation_id"] = conversation_id;
  j["full_content"] = full_content;
  emit_ignoring_failure(app, kChatDone, std::move(j));
}

void emit_chat_usage(App& app, std::string_view conversation_id, std::uint32_t input_tokens,
                     std::uint32_t output_tokens) {
  // Goes through the record, since copying an id and two counts costs little. Zero counts are sent
  // as well; emit_turn_usage does the filtering.
  emit_ignoring_failure(
      app, kChatUsage,
      to_json(ChatUsageEvent{std::string(conversation_id), input_tokens, output_tokens}));
}

void emit_chat_error(App& app, std::string_view conversation_id, std::string_view error) {
  nlohmann::ordered_json j;
  j["conversation_id"] = conversation_id;
  j["error"] = error;
  emit_ignoring_failure(app, kChatError, std::move(j));
}

}  // namespace pv
