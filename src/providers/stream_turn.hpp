#pragma once
// What one tool-capable model turn yields, shared by the three protocol families and the agent.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pv {

// One tool call requested by the model.
struct ToolCall {
  std::string id;  // the provider's call id, or one made here (Gemini sends none)
  std::string name;
  nlohmann::json arguments = nlohmann::json::object();  // an empty object when they do not parse
};

// The accumulator of one OpenAI-compatible tool call while its pieces stream in.
struct PartialToolCall {
  std::string id;         // replaced by each string piece
  std::string name;       // replaced by each string piece
  std::string arguments;  // raw JSON text; each piece is appended
};

struct StreamTurn {
  std::string text;         // all text of the turn, in order
  std::string stop_reason;  // "tool_calls" / "tool_use" when tools were called, else "end_turn"
  std::vector<ToolCall> tool_calls;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
};

}  // namespace pv
