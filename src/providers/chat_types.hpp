#pragma once
// The values that cross between the prompt pipeline, the agent and the provider families: the
// messages of a prompt, the tools offered to a model, the calls it makes and what one streamed
// turn yields. Nothing here knows the App, the database or a family's wire format.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pv {

// One message as the page sends it with a prompt.
struct ChatMessage {
  std::string role;  // "user", "assistant", "system" as the page uses them; not validated
  std::string content;
  bool operator==(const ChatMessage&) const = default;
};

// A tool offered to the model.
struct ToolDefinition {
  std::string name;
  std::string description;
  // {"type": "object", "properties": {name: {"type": "string", "description": ...}},
  //  "required": [...]}; keys come out sorted when written.
  nlohmann::json parameters;
};

// One tool call requested by the model.
struct ToolCall {
  std::string id;  // the provider's call id, or one made here (Gemini sends none)
  std::string name;
  nlohmann::json arguments = nlohmann::json::object();  // an empty object when they do not parse
};

// What running one tool call gave, as the next request reports it to the model.
struct ToolResult {
  std::string tool_call_id;
  std::string content;
  std::optional<std::string> image;  // Base64 JPEG of a successful screenshot
  bool is_error = false;
};

// What one model turn yields.
struct StreamTurn {
  std::string text;         // all text of the turn, in order
  std::string stop_reason;  // "tool_calls" / "tool_use" when tools were called, else "end_turn"
  std::vector<ToolCall> tool_calls;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;

  // Whether the model asked for tools, so the agent runs them and goes on.
  bool wants_tools() const { return stop_reason == "tool_use" || stop_reason == "tool_calls"; }
};

}  // namespace pv
