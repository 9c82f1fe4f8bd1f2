/*
 * Scripts chat-completion streams for the loopback server and reads tool results back from later
 * requests, matched by the call ids that turn() numbers by position.
 */
#include "model_turns.hpp"

namespace pv::desktop {

using nlohmann::json;

test::ScriptedResponse turn(const std::vector<std::string>& pieces, const json& calls) {
  test::ScriptedResponse r;
  // One chunk a piece, so a pause_after of 1 holds the stream after the first piece.
  for (const auto& piece : pieces)
    r.chunks.push_back(test::sse_data(
        json{{"choices", {{{"index", 0}, {"delta", {{"content", piece}}}}}}}.dump()));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // The protocol carries arguments as JSON text inside the JSON, hence the inner dump().
    json call = {
        {"index", i},
        {"id", "call_" + std::to_string(i)},
        {"type", "function"},
        {"function", {{"name", calls[i]["name"]}, {"arguments", calls[i]["args"].dump()}}}};
    r.chunks.push_back(test::sse_data(
        json{{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}}.dump()));
  }
  // Three chunks end each turn: finish reason, usage and [DONE]. Tests that pause at chunks.size()
  // - 3 depend on that count.
  r.chunks.push_back(
      test::sse_data(json{{"choices",
                           {{{"index", 0},
                             {"delta", json::object()},
                             {"finish_reason", calls.empty() ? "stop" : "tool_calls"}}}}}
                         .dump()));
  r.chunks.push_back(
      test::sse_data(R"({"choices":[],"usage":{"prompt_tokens":11,"completion_tokens":7}})"));
  r.chunks.push_back("data: [DONE]\n\n");
  return r;
}

std::map<std::string, std::string> tool_results(const test::SeenRequest& request) {
  std::map<std::string, std::string> results;
  for (const auto& m : json::parse(request.body, nullptr, false).value("messages", json::array())) {
    // Ids restart at call_0 each turn, so an earlier turn's results must go or they would mix with
    // the last one's.
    if (m.value("role", "") == "assistant") results.clear();
    if (m.value("role", "") == "tool")
      results[m.value("tool_call_id", "")] = m.value("content", "");
  }
  return results;
}

}  // namespace pv::desktop
