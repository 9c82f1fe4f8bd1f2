#pragma once
// The tool paths of a prompt: with the tools on and a cloud provider, a short "open X" message
// launches the application at once (after consent), and anything else goes to the agent.
#include <optional>
#include <string>
#include <vector>

#include "commands/chat.hpp"

namespace pv {

// Whether the tools are on for this prompt: off only when the stored "agent_tools_enabled" is the
// boolean false; otherwise on exactly for the providers that get tools.
bool tools_enabled_for(App& app, const ProviderInfo& provider);

// The quick-launch text of a prompt: the last user message trimmed of Unicode white space and
// lower-cased, when it is at most 60 bytes and holds neither "?" nor a line feed.
std::optional<std::string> quick_launch_text(const std::vector<ChatMessage>& messages);

// Takes the prompt when the tools are on for it.
ToolPathOutcome run_tool_paths(PromptContext& prompt);

}  // namespace pv
