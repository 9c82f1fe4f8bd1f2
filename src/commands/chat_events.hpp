#pragma once
// The messages the page sends with a prompt, and the payloads of the four chat events.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/result.hpp"
#include "providers/chat_types.hpp"

namespace pv {

class App;

// Reads one element of the `messages` argument: an object with string members "role" and
// "content" (other members ignored), or an array [role, content]. The error texts are the
// reader's descriptions that the bridge puts into its invalid-argument rejection, e.g.
// "missing field `role`", "invalid type: integer `5`, expected a string".
Result<ChatMessage> deserialize_chat_message(const nlohmann::json& value);
// Reads the whole list; the first element that cannot be read ends it with its error.
Result<std::vector<ChatMessage>> chat_messages_from_json(const nlohmann::json& value);

struct ChatChunkEvent {
  std::string conversation_id;
  std::string content;
};
struct ChatDoneEvent {
  std::string conversation_id;
  std::string full_content;
};
struct ChatUsageEvent {
  std::string conversation_id;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
};
struct ChatErrorEvent {
  std::string conversation_id;
  std::string error;
};

// Payloads with their fields in record order.
nlohmann::ordered_json to_json(const ChatChunkEvent& event);
nlohmann::ordered_json to_json(const ChatDoneEvent& event);
nlohmann::ordered_json to_json(const ChatUsageEvent& event);
nlohmann::ordered_json to_json(const ChatErrorEvent& event);

// The compact JSON text of each payload.
std::string serialize_chat_chunk(const ChatChunkEvent& event);
std::string serialize_chat_done(const ChatDoneEvent& event);
std::string serialize_chat_usage(const ChatUsageEvent& event);
std::string serialize_chat_error(const ChatErrorEvent& event);

// Event names.
inline constexpr std::string_view kChatChunk = "chat:chunk";
inline constexpr std::string_view kChatDone = "chat:done";
inline constexpr std::string_view kChatUsage = "chat:usage";
inline constexpr std::string_view kChatError = "chat:error";

// Sending; a failure to send is ignored (the answer goes on).
void emit_chat_chunk(App& app, std::string_view conversation_id, std::string_view content);
void emit_chat_done(App& app, std::string_view conversation_id, std::string_view full_content);
void emit_chat_usage(App& app, std::string_view conversation_id, std::uint32_t input_tokens,
                     std::uint32_t output_tokens);
void emit_chat_error(App& app, std::string_view conversation_id, std::string_view error);

}  // namespace pv
