#pragma once
// The Gemini streamGenerateContent family: the plain stream and one tool-capable agent turn.
// The key travels in the query string of the request URL, so no text this module writes (error,
// log line, event) carries the URL's query.
#include <atomic>
#include <cstdint>
#include <functional>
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

namespace pv::google {

inline constexpr std::string_view kLogTarget = "pimvorra_lib::providers::google";

// Requests go to "{api_base}/models/{model}:streamGenerateContent?alt=sse&key={key}"; `api_base`
// is the resolved provider's base URL (the catalogue's, or a test's loopback server).
Result<std::string> stream(App& app, HttpClient& http, std::string_view api_key,
                           std::string_view model, const std::vector<ChatMessage>& messages,
                           std::string_view conversation_id, const std::atomic<bool>& cancel,
                           std::string_view api_base);

Result<StreamTurn> stream_with_tools(App& app, HttpClient& http, std::string_view api_key,
                                     std::string_view model,
                                     const std::vector<nlohmann::json>& messages,
                                     std::string_view conversation_id,
                                     const std::vector<ToolDefinition>& tools,
                                     const std::atomic<bool>& cancel, std::string_view api_base);

nlohmann::json to_google_function_declarations(const std::vector<ToolDefinition>& tools);

nlohmann::json plain_body(const std::vector<ChatMessage>& messages);
nlohmann::json tools_body(const std::vector<nlohmann::json>& messages,
                          const std::vector<ToolDefinition>& tools);

// "gemini_" and a new random version-4 UUID.
std::string new_call_id();

class StreamReader {
 public:
  StreamReader(bool with_tools, std::function<void(std::string_view)> on_text);
  PayloadOutcome handle_payload(std::string_view payload);

  const std::string& text() const { return text_; }
  std::string take_text() { return std::move(text_); }
  std::uint32_t input_tokens() const { return input_tokens_; }
  std::uint32_t output_tokens() const { return output_tokens_; }
  StreamTurn finish_turn();

 private:
  bool with_tools_;
  std::function<void(std::string_view)> on_text_;
  std::string text_;
  std::uint32_t input_tokens_ = 0;
  std::uint32_t output_tokens_ = 0;
  std::vector<ToolCall> calls_;
};

}  // namespace pv::google
