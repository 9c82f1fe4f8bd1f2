#pragma once
// The agent: lets a cloud provider's model act on the desktop through the nine tools, one
// streamed model turn at a time, at most eight turns a prompt, asking the user's consent for every
// tool that acts unless automatic approval is on.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tool_definitions.hpp"
#include "agent/tools/files.hpp"
#include "commands/chat_events.hpp"
#include "commands/provider_catalogue.hpp"
#include "framework/app.hpp"
#include "framework/result.hpp"
#include "providers/chat_types.hpp"

namespace pv {

class HttpClient;

inline constexpr int kAgentStepLimit = 8;
inline constexpr std::size_t kAgentHistoryWindow = 6;

// The built-in system prompt of the agent; it names the platform (430 bytes on Linux).
extern const std::string kAgentSystemPrompt;

// The messages whose role is not exactly "system", in order.
std::vector<const ChatMessage*> non_system_messages(const std::vector<ChatMessage>& messages);

// The system entry, then the last six non-system messages as {"role", "content"}.
std::vector<nlohmann::json> build_agent_messages(const std::vector<ChatMessage>& messages);

// What the user is asked to approve for a call that needs consent: the target as the tool will
// resolve it, and for a paste the text's first lines, each on a line of the preview (the lines
// are separated by line feeds; every text of the call in them has its line ends escaped).
std::string consent_preview(const ToolCall& call, Desktop* desktop = nullptr);

// What a read_file or save_file call's consent box shows, and the file it names, to which the
// Allow is bound (none where nothing can be resolved; the tool then fails before touching
// anything). None for every other tool.
struct FileConsent {
  std::string preview;
  std::optional<FileTarget> target;
};
std::optional<FileConsent> file_tool_consent(const ToolCall& call, Desktop* desktop = nullptr);

// Whether a call needs the user's consent (with automatic approval off).
bool tool_needs_consent(std::string_view name);

// The consent hand-shake: gives the request the next id, replaces any pending request (which
// then counts as refused), sends "agent:consent" and waits for the answer to this id; true only
// for an approval within the wait (ServiceOptions::consent_timeout, 30 s). However it ends, it
// then sends "agent:consent-ended" with the id. With the prompt's `cancel` flag, a prompt already
// stopped asks nothing and a Stop during the wait refuses the request.
bool request_tool_consent(App& app, const std::string& conversation_id,
                          const std::string& tool_name, const std::string& preview,
                          const std::atomic<bool>* cancel = nullptr);

// Automatic approval: on only when the stored "auto_approve_tools" is the JSON value true.
bool auto_approve_enabled(App& app);

Result<std::string> run_agent_loop(const std::vector<ToolDefinition>& tools, App& app,
                                   HttpClient& client, const ProviderInfo& provider,
                                   const std::string& api_key, const std::string& model,
                                   const std::vector<ChatMessage>& messages,
                                   const std::string& conversation_id,
                                   const std::atomic<bool>& cancel);

// Payloads of "agent:tool", "agent:consent" and "agent:consent-ended", fields in order. The
// consent payload's preview has its invisible characters written as escapes.
nlohmann::ordered_json agent_tool_payload(std::string_view conversation_id,
                                          std::string_view tool_name, std::string_view status);
nlohmann::ordered_json agent_consent_payload(std::string_view conversation_id,
                                             std::string_view tool_name, std::string_view preview,
                                             std::uint64_t request_id);
nlohmann::ordered_json agent_consent_ended_payload(std::uint64_t request_id);

}  // namespace pv
