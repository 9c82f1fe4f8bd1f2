#pragma once
// A provider's stream told to the page as chat events: each text piece as "chat:chunk", the end
// of the answer as "chat:done", an error the service reports as "chat:error", and the token counts
// as "chat:usage" when either is not zero. The families themselves know no App and send nothing.
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/result.hpp"
#include "providers/chat_types.hpp"
#include "providers/provider_family.hpp"
#include "providers/provider_info.hpp"

namespace pv {

class HttpClient;

// The callbacks that send a stream's "chat:chunk", "chat:done" and "chat:error" for the
// conversation.
StreamCallbacks chat_event_callbacks(App& app, std::string_view conversation_id);

// "chat:usage" with the turn's counts, when either is not zero.
void emit_turn_usage(App& app, std::string_view conversation_id, const StreamTurn& turn);

// The plain answer of a prompt from the messages as the page sent them: "chat:chunk" per text
// piece, "chat:done" with the whole answer, then "chat:usage"; gives the answer, or an error text.
Result<std::string> stream_plain_answer(App& app, HttpClient& http, const ProviderInfo& provider,
                                        std::string_view api_key, std::string_view model,
                                        const std::vector<ChatMessage>& messages,
                                        std::string_view conversation_id,
                                        const std::atomic<bool>& cancel);

// One agent turn with the agent's list and the tools: "chat:chunk" per text piece and "chat:done"
// when the turn asks for no tools (the agent sends the counts).
Result<StreamTurn> stream_agent_turn(App& app, HttpClient& http, const ProviderInfo& provider,
                                     std::string_view api_key, std::string_view model,
                                     const std::vector<nlohmann::json>& messages,
                                     std::string_view conversation_id,
                                     const std::vector<ToolDefinition>& tools,
                                     const std::atomic<bool>& cancel);

}  // namespace pv
