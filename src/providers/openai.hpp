#pragma once
// The OpenAI-compatible chat-completions family: the plain stream of every OpenAI-compatible
// provider (built-in and custom) and one tool-capable agent turn. Requests go to
// "{base_url}/chat/completions" with a Bearer key when the key is not empty.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tool_definitions.hpp"
#include "commands/chat_events.hpp"
#include "framework/result.hpp"
#include "providers/http_client.hpp"
#include "providers/stream_transport.hpp"
#include "providers/stream_turn.hpp"

namespace pv {
class App;
}

namespace pv::openai {

inline constexpr std::string_view kLogTarget = "pimvorra_lib::providers::openai";

// The plain stream: sends "chat:chunk" per text piece, "chat:done" with the whole answer and
// "chat:usage" when a count is non-zero; gives the answer, or an error text.
Result<std::string> stream(App& app, HttpClient& http, std::string_view base_url,
                           std::string_view api_key, std::string_view model,
                           const std::vector<ChatMessage>& messages,
                           std::string_view conversation_id, const std::atomic<bool>& cancel);

// One agent turn with the agent message list (sent unchanged) and the tool definitions; sends
// "chat:chunk" per text piece and "chat:done" when the turn ends without tool calls.
Result<StreamTurn> stream_with_tools(App& app, HttpClient& http, std::string_view base_url,
                                     std::string_view api_key, std::string_view model,
                                     const std::vector<nlohmann::json>& messages,
                                     std::string_view conversation_id,
                                     const std::vector<ToolDefinition>& tools,
                                     const std::atomic<bool>& cancel);

nlohmann::json to_openai_messages(const std::vector<ChatMessage>& messages);
nlohmann::json to_openai_tools(const std::vector<ToolDefinition>& tools);
// For the assistant message after a turn with tool calls.
nlohmann::json to_openai_tool_calls(const std::vector<ToolCall>& calls);
std::optional<ToolCall> finish_partial_tool_call(PartialToolCall partial);
std::vector<ToolCall> collect_tool_calls(std::vector<PartialToolCall> partials);

// The payload handling of one response, apart from the transport (fuzzers and benchmarks drive
// it directly). `on_text` receives each non-empty text piece.
class StreamReader {
 public:
  // A tool-call index above this ends nowhere: the piece is ignored, so a hostile index cannot
  // make the partial list huge.
  static constexpr std::int64_t kMaxToolCallIndex = 127;

  StreamReader(bool with_tools, std::function<void(std::string_view)> on_text);
  PayloadOutcome handle_payload(std::string_view payload);

  const std::string& text() const { return text_; }
  std::string take_text() { return std::move(text_); }
  std::uint32_t input_tokens() const { return input_tokens_; }
  std::uint32_t output_tokens() const { return output_tokens_; }
  // The turn's result; consumes the partial calls.
  StreamTurn finish_turn();

 private:
  bool with_tools_;
  std::function<void(std::string_view)> on_text_;
  std::string text_;
  std::uint32_t input_tokens_ = 0;
  std::uint32_t output_tokens_ = 0;
  std::string finish_reason_;
  std::vector<PartialToolCall> partials_;
};

}  // namespace pv::openai
