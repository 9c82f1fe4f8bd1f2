/*
 * Routes a prompt to one of two tool paths, or declines it when tools are off. A short last user
 * message that parses as an open command for an application the desktop can find is launched
 * without asking the model; everything else goes to the agent loop with the full tool list. The
 * quick launch emits its own events and stores its own answer, so it reports finished(), while the
 * agent's text goes back to the caller in answered().
 */
#include "agent/tool_paths.hpp"

#include "agent/agent.hpp"
#include "agent/tools/actions.hpp"
#include "agent/tools/unicode_text.hpp"
#include "commands/database.hpp"
#include "commands/history.hpp"
#include "commands/settings.hpp"
#include "framework/desktop.hpp"
#include "framework/utf8.hpp"
#include "lib/states.hpp"

namespace pv {
namespace {

constexpr std::size_t kQuickLaunchMaxBytes = 60;

// The quick launch's own finish: the cancel entry goes while CancelState is held, and the
// answer is stored inside that hold (the program's only nesting of the two locks). Failing writes
// are ignored: the launch has happened whatever the history says.
void finish_quick_launch(PromptContext& prompt, const std::string& answer) {
  std::lock_guard cancel_lock(prompt.cancel_state.mutex);
  prompt.cancel_state.erase_flag(prompt.conversation_id, prompt.cancel);
  // The cancel entry is already gone here, so an empty answer skips only the database work.
  if (answer.empty()) return;
  auto db = prompt.db.lock();
  auto stored = insert_answer(db.db(), prompt.conversation_id, prompt.user_message_id, answer);
  if (stored && *stored) (void)touch_conversation(db.db(), prompt.conversation_id);
}

void quick_launch(PromptContext& prompt, const std::string& name) {
  App& app = prompt.app;
  const auto& id = prompt.conversation_id;
  app.emit("agent:tool", agent_tool_payload(id, "open_app", "running"));
  // The program the box names is the one started.
  const ToolCall call{.id = {}, .name = "open_app", .arguments = {{"app_name", name}}};
  const CallBinding binding = bind_call(call, app.desktop().get());
  // Auto-approval short-circuits the consent request, so no box is shown then.
  bool approved = auto_approve_enabled(app) ||
                  request_tool_consent(app, id, "open_app",
                                       consent_preview(call, app.desktop().get(), &binding),
                                       prompt.cancel.get());
  std::string answer;
  if (approved) {
    // A null target makes open_app_tool look the name up again; a bound one is started as found
    // before consent.
    auto outcome = open_app_tool(app, call.arguments, binding.launch ? &*binding.launch : nullptr);
    app.emit("agent:tool", agent_tool_payload(id, "open_app", outcome.is_error ? "error" : "done"));
    answer = std::move(outcome.text);
  } else {
    app.emit("agent:tool", agent_tool_payload(id, "open_app", "error"));
    answer = "Action denied.";
  }
  emit_chat_chunk(app, id, answer);
  emit_chat_done(app, id, answer);
  finish_quick_launch(prompt, answer);
}

}  // namespace

bool tools_enabled_for(App& app, const ProviderInfo& provider) {
  if (!stored_flag_setting(app, "agent_tools_enabled", true)) return false;
  return provider.offers_tools;
}

std::optional<std::string> quick_launch_text(const std::vector<ChatMessage>& messages) {
  const ChatMessage* last_user = nullptr;
  for (const auto& m : messages) {
    if (m.role == "user") last_user = &m;
  }
  if (last_user == nullptr) return std::nullopt;
  auto valid = utf8::to_valid(last_user->content);
  auto text = text::lower(text::trim(valid));
  // Counts bytes after trimming and lower-casing, not characters: 31 two-byte letters make 62
  // bytes and are refused.
  if (text.size() > kQuickLaunchMaxBytes) return std::nullopt;
  if (text.find('?') != std::string::npos || text.find('\n') != std::string::npos) {
    return std::nullopt;
  }
  return text;
}

ToolPathOutcome run_tool_paths(PromptContext& prompt) {
  if (!tools_enabled_for(prompt.app, prompt.provider)) return ToolPathOutcome::not_taken();

  if (auto text = quick_launch_text(prompt.messages)) {
    // "Open VS Code" arrives as "open vs code" and yields "vs code"; a message of one word or more
    // than four yields nothing and falls through to the agent.
    if (auto name = parse_open_command(*text)) {
      auto desktop = prompt.app.desktop();
      if (desktop && is_known_app(*desktop, *name)) {
        quick_launch(prompt, *name);
        // Returned after a denial or a failed launch too, so the agent never retries what the user
        // refused.
        return ToolPathOutcome::finished();
      }
    }
  }

  auto answer =
      run_agent_loop(tool_definitions(), prompt.app, prompt.http, prompt.provider, prompt.api_key,
                     prompt.model, prompt.messages, prompt.conversation_id, *prompt.cancel);
  return ToolPathOutcome::answered(std::move(answer));
}

}  // namespace pv
