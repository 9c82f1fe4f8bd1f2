#include "agent/agent.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "agent/executor.hpp"
#include "agent/tools/files.hpp"
#include "agent/tools/unicode_text.hpp"
#include "commands/chat_stream.hpp"
#include "commands/service_options.hpp"
#include "commands/settings.hpp"
#include "framework/log.hpp"
#include "framework/platform_info.hpp"
#include "framework/utf8.hpp"
#include "lib/states.hpp"
#include "providers/provider_family.hpp"

namespace pv {
namespace {

constexpr std::string_view kTarget = "pimvorra_lib::agent";
constexpr std::size_t kPreviewCut = 80;
// How often a consent wait looks at the prompt's cancel flag (the HTTP loop's round, too).
constexpr std::chrono::milliseconds kConsentCancelCheck{50};

std::size_t utf8_char_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string cut_preview(const std::string& text) {
  if (text.size() <= kPreviewCut) return text;
  std::size_t cut = kPreviewCut;
  // Never split a character: move back to the start of the one byte 80 falls in.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "\u2026";
}

// Waits for the user's answer at most `timeout`, looking at the prompt's cancel flag between
// slices: a Stop refuses the request.
template <class Stopped>
bool wait_for_consent(ConsentReceiver& receiver, std::chrono::milliseconds timeout,
                      const Stopped& stopped) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto outcome =
        receiver.wait_for(std::clamp(left, std::chrono::milliseconds::zero(), kConsentCancelCheck));
    if (outcome.status != ConsentWait::timed_out) {
      // An Allow that comes after a Stop (from a box the page still showed) approves nothing.
      return outcome.status == ConsentWait::value && outcome.value && !stopped();
    }
    if (left <= kConsentCancelCheck || stopped()) return false;
  }
}

std::string arg_or(const nlohmann::json& arguments, const char* key, std::string fallback) {
  auto value = string_argument(arguments, key);
  return value ? *value : std::move(fallback);
}

}  // namespace

const std::string kAgentSystemPrompt =
    "You are PimVorra, a helpful AI assistant running as a desktop overlay on " +
    std::string(platform_info::kOsDisplayName) +
    ". You can use "
    "tools to interact with the user's system when it would help answer their question.\n"
    "\n"
    "Guidelines:\n"
    "- Use tools proactively when they'd help (e.g., read clipboard if user references copied "
    "content)\n"
    "- If you can't do something with the available tools, explain what you can do instead\n"
    "- Be concise \u2014 you're an overlay, not a full-screen app\n";

std::vector<const ChatMessage*> non_system_messages(const std::vector<ChatMessage>& messages) {
  std::vector<const ChatMessage*> out;
  for (const auto& m : messages) {
    if (m.role != "system") out.push_back(&m);
  }
  return out;
}

std::vector<nlohmann::json> build_agent_messages(const std::vector<ChatMessage>& messages) {
  std::string user_instructions;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == "system") {
      user_instructions = it->content;
      break;
    }
  }
  std::string system(kAgentSystemPrompt);
  if (!user_instructions.empty()) {
    system += "\nUser instructions:\n" + user_instructions + "\n";
  }
  std::vector<nlohmann::json> list;
  list.push_back({{"role", "system"}, {"content", std::move(system)}});
  auto history = non_system_messages(messages);
  std::size_t first =
      history.size() > kAgentHistoryWindow ? history.size() - kAgentHistoryWindow : 0;
  for (std::size_t i = first; i < history.size(); ++i) {
    list.push_back({{"role", history[i]->role}, {"content", history[i]->content}});
  }
  return list;
}

bool tool_needs_consent(std::string_view name) {
  return name == "open_app" || name == "read_file" || name == "save_file" ||
         name == "write_clipboard" || name == "paste_to_window" || name == "capture_screenshot";
}

std::string consent_preview(const ToolCall& call, Desktop* desktop) {
  const auto& a = call.arguments;
  const auto& name = call.name;
  if (name == "open_app") return "Open " + arg_or(a, "app_name", "unknown");
  if (name == "read_file") return "Read file: " + arg_or(a, "path", "unknown");
  if (name == "save_file") {
    auto content = string_argument(a, "content");
    // The folder as the tool will resolve it, so the user sees where the file really goes (a
    // blank or missing directory is the desktop folder, an alias its folder).
    const std::string directory = arg_or(a, "directory", "");
    auto folder = save_file_folder(directory, desktop);
    return fmt::format("Save {} ({} bytes) to {}", arg_or(a, "filename", "file"),
                       content ? content->size() : 0,
                       folder ? utf8::to_valid(folder->native())
                              : (directory.empty() ? std::string("desktop") : directory));
  }
  if (name == "write_clipboard") {
    auto text = string_argument(a, "text");
    return text ? cut_preview(*text) : std::string("[content]");
  }
  if (name == "paste_to_window") {
    auto text = string_argument(a, "text");
    return fmt::format("Paste {} chars into {}", text ? utf8_char_count(*text) : 0,
                       arg_or(a, "target", "active window"));
  }
  if (name == "capture_screenshot") return "Capture a screenshot of your screen";
  return {};
}

nlohmann::ordered_json agent_tool_payload(std::string_view conversation_id,
                                          std::string_view tool_name, std::string_view status) {
  nlohmann::ordered_json payload;
  payload["conversation_id"] = conversation_id;
  payload["tool_name"] = tool_name;
  payload["status"] = status;
  return payload;
}

nlohmann::ordered_json agent_consent_payload(std::string_view conversation_id,
                                             std::string_view tool_name, std::string_view preview,
                                             std::uint64_t request_id) {
  nlohmann::ordered_json payload;
  payload["conversation_id"] = conversation_id;
  payload["tool_name"] = tool_name;
  // Both windows show the preview as it comes; invisible characters in the model's arguments
  // (a right-to-left override in a file name) are written out here, once for both.
  payload["preview"] = text::escape_invisible(preview);
  payload["request_id"] = request_id;
  return payload;
}

nlohmann::ordered_json agent_consent_ended_payload(std::uint64_t request_id) {
  nlohmann::ordered_json payload;
  payload["request_id"] = request_id;
  return payload;
}

bool request_tool_consent(App& app, const std::string& conversation_id,
                          const std::string& tool_name, const std::string& preview,
                          const std::atomic<bool>* cancel) {
  const auto stopped = [cancel] { return cancel != nullptr && cancel->load(); };
  auto state = app.state<ToolConsentState>();
  if (!state || stopped()) return false;  // no consent slot, or the prompt was stopped
  auto channel = make_consent_channel();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state->mutex);
    if (state->closed) return false;  // the program is exiting
    id = ++state->last_id;
    // Replacing the pending request drops its sender, which ends it as refused.
    state->pending = PendingConsent{id, std::move(channel.sender)};
  }
  app.emit("agent:consent", agent_consent_payload(conversation_id, tool_name, preview, id));
  const bool approved =
      wait_for_consent(channel.receiver, service_options(app)->consent_timeout, stopped);
  {
    // A request that timed out or was stopped leaves the slot: nothing is pending any more.
    std::lock_guard lock(state->mutex);
    if (state->pending && state->pending->id == id) state->pending.reset();
  }
  // Every page drops the box of this request, whichever way it ended (answered, replaced by a
  // newer request, timed out, its prompt stopped): a box on screen can always still be decided.
  app.emit("agent:consent-ended", agent_consent_ended_payload(id));
  return approved;
}

bool auto_approve_enabled(App& app) {
  return stored_flag_setting(app, "auto_approve_tools", false);
}

Result<std::string> run_agent_loop(const std::vector<ToolDefinition>& tools, App& app,
                                   HttpClient& client, const ProviderInfo& provider,
                                   const std::string& api_key, const std::string& model,
                                   const std::vector<ChatMessage>& messages,
                                   const std::string& conversation_id,
                                   const std::atomic<bool>& cancel) {
  const ProviderFamily& family = provider_family(provider.kind);
  auto list = build_agent_messages(messages);
  std::string collected;
  for (int turn_number = 1; turn_number <= kAgentStepLimit; ++turn_number) {
    if (cancel.load()) return collected;
    auto turn = stream_agent_turn(app, client, provider, api_key, model, list, conversation_id,
                                  tools, cancel);
    if (!turn) return fail(turn.error());
    collected += turn->text;
    emit_turn_usage(app, conversation_id, *turn);
    if (!turn->wants_tools()) return collected;

    list.push_back(family.assistant_entry(*turn));
    const bool auto_approve = auto_approve_enabled(app);
    for (const auto& call : turn->tool_calls) {
      // A Stop ends the loop before the next call: no tool runs and nothing is asked for a
      // stopped prompt.
      if (cancel.load()) return collected;
      const bool ask = !auto_approve && tool_needs_consent(call.name);
      std::string preview = ask ? consent_preview(call, app.desktop().get()) : std::string();
      app.emit("agent:tool", agent_tool_payload(conversation_id, call.name, "running"));
      ToolResult result;
      if (ask && !request_tool_consent(app, conversation_id, call.name, preview, &cancel)) {
        result = {call.id, "User denied this action.", std::nullopt, true};
      } else {
        result = execute_tool(app, call);
      }
      app.emit("agent:tool",
               agent_tool_payload(conversation_id, call.name, result.is_error ? "error" : "done"));
      family.append_tool_result(list, call, result);
    }
  }
  log::warn(kTarget, "Agent exceeded {} reasoning steps for conversation {}", kAgentStepLimit,
            conversation_id);
  emit_chat_done(app, conversation_id, collected);
  return collected;
}

}  // namespace pv
