#pragma once
// Model turns for the loopback OpenAI-compatible server, and what the program sent back in them.
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_llm_server.hpp"

namespace pv::desktop {

// One streamed turn: the text in pieces, then tool calls ({"name", "args"} each, ids "call_0",
// "call_1", ...), the usage and the end.
test::ScriptedResponse turn(const std::vector<std::string>& pieces,
                            const nlohmann::json& calls = nlohmann::json::array());

// The results of the last tool turn in a request body, by tool call id.
std::map<std::string, std::string> tool_results(const test::SeenRequest& request);

}  // namespace pv::desktop
