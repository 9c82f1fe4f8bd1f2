#include "agent/agent.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/executor.hpp"
#include "agent/tools/actions.hpp"
#include "agent/tools/clipboard.hpp"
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
// Longest path the consent box shows whole, in characters.
constexpr std::size_t kShownPathChars = 120;
// Of a long path's file name, at least this many characters are shown.
constexpr std::size_t kShownNameChars = 40;
// How much of a text to paste the box shows: lines, and characters in all.
constexpr std::size_t kPasteLines = 8;
constexpr std::size_t kPasteChars = 480;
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

// A text of the call as the box shows it: every character without a glyph of its own, a line
// end included, as a visible escape, so nothing from the model can start a line of the box or
// turn it around.
std::string shown(std::string_view text) {
  return text::escape_invisible(text);
}

// A file name in at most `room` characters as the box shows it: a longer one keeps its start and
// its end (the extension) around "…". Each piece is escaped on its own, so that neither an
// escape nor a mark is cut or drawn onto the "…".
std::string shown_name(std::string_view name, std::size_t room) {
  std::string whole = shown(name);
  if (text::char_count(whole) <= room) return whole;
  std::vector<std::string_view> chars;
  for (std::size_t at = 0; at < name.size();) {
    chars.push_back(text::first_chars(name.substr(at), 1));
    at += chars.back().size();
  }
  const std::size_t tail_room = room / 3;
  const std::size_t head_room = room - tail_room - 1;
  std::size_t head_end = 0;  // chars[..head_end) are shown at the start
  while (head_end < chars.size() &&
         text::char_count(shown(name.substr(
             0, chars[head_end].data() - name.data() + chars[head_end].size()))) <= head_room)
    ++head_end;
  std::size_t tail_start = chars.size();  // chars[tail_start..) are shown at the end
  while (tail_start > head_end + 1 &&
         text::char_count(shown(name.substr(chars[tail_start - 1].data() - name.data()))) <=
             tail_room)
    --tail_start;
  const std::string_view head = name.substr(
      0, head_end == 0 ? 0 : chars[head_end - 1].data() - name.data() + chars[head_end - 1].size());
  const std::string_view tail = tail_start == chars.size()
                                    ? std::string_view()
                                    : name.substr(chars[tail_start].data() - name.data());
  return shown(head) + "\u2026" + shown(tail);
}

// A path as the box shows it. A long one shows every folder when they leave room for a part of
// the file's name, the name shortened in its middle; when the folders alone are too long, it
// keeps the first one and the one the file is in, and as many of those between as fit, the
// others written as "…". The user always sees where it starts, which folder the file is in and
// what the file is, however long its name or deep its folder.
std::string shown_path(const std::filesystem::path& path) {
  const std::string raw = utf8::to_valid(path.native());
  std::string whole = shown(raw);
  if (text::char_count(whole) <= kShownPathChars) return whole;
  std::vector<std::string_view> raw_parts;
  for (std::size_t at = 0; at < raw.size();) {
    const std::size_t slash = std::min(raw.find('/', at), raw.size());
    if (slash > at) raw_parts.push_back(std::string_view(raw).substr(at, slash - at));
    at = slash + 1;
  }
  if (raw_parts.empty()) return whole;
  const std::string root = raw.starts_with('/') ? "/" : "";
  const std::string_view name = raw_parts.back();
  raw_parts.pop_back();
  std::vector<std::string> parts;  // the folders, escaped
  parts.reserve(raw_parts.size());
  for (const auto part : raw_parts) parts.push_back(shown(part));
  std::string folders = root;
  for (std::size_t i = 0; i < parts.size(); ++i) folders += (i > 0 ? "/" : "") + parts[i];
  const std::size_t folder_chars = text::char_count(folders) + (parts.empty() ? 0 : 1);
  if (folder_chars + kShownNameChars <= kShownPathChars)
    return folders + (parts.empty() ? "" : "/") + shown_name(name, kShownPathChars - folder_chars);
  const std::string shown_file = shown_name(name, kShownNameChars);
  if (parts.size() < 3) return folders + "/" + shown_file;  // no folder in the middle to leave out
  const std::string_view gap = "/\u2026";
  const auto fits = [&](const std::string& head, const std::string& tail) {
    return text::char_count(head) + text::char_count(gap) + text::char_count(tail) <=
           kShownPathChars;
  };
  std::string head = root + parts.front();
  std::string tail = "/" + parts.back() + "/" + shown_file;
  std::size_t first_tail = parts.size() - 1;  // parts[first_tail..] are in `tail`
  std::size_t head_end = 1;                   // parts[..head_end) are in `head`
  while (first_tail > head_end) {
    std::string longer = "/" + parts[first_tail - 1] + tail;
    if (!fits(head, longer)) break;
    tail = std::move(longer);
    --first_tail;
  }
  while (head_end < first_tail) {
    std::string longer = head + "/" + parts[head_end];
    if (!fits(longer, tail)) break;
    head = std::move(longer);
    ++head_end;
  }
  if (head_end == first_tail) return head + tail;
  return head + std::string(gap) + tail;
}

// The first lines of a text to paste, each on a line of its own under the box's first line:
// its line ends and tabs written as "\n", "\r", "\t" and the other invisible characters as
// escapes, so a text that ends in a line end (which a shell runs as a command) shows it. At most
// kPasteLines lines and kPasteChars characters of escapes and text are shown; a note says how
// many characters are left out.
std::string paste_text_lines(std::string_view text) {
  std::string out;
  std::size_t lines = 0;
  std::size_t shown_chars = 0;
  std::size_t at = 0;
  bool line_open = false;
  while (at < text.size() && lines < kPasteLines && shown_chars < kPasteChars) {
    if (!line_open) {
      out += '\n';
      line_open = true;
    }
    const std::size_t length = text::first_chars(text.substr(at), 1).size();
    const std::string_view c = text.substr(at, length);
    std::string piece;
    bool ends_line = false;
    if (c == "\r" && text.substr(at + 1, 1) == "\n") {
      piece = "\\r\\n";
      ends_line = true;
      at += 2;
    } else {
      if (c == "\n" || c == "\r") {
        piece = c == "\n" ? "\\n" : "\\r";
        ends_line = true;
      } else if (c == "\t") {
        piece = "\\t";
      } else {
        piece = text::escape_invisible(c, text.substr(0, at));
      }
      at += length;
    }
    out += piece;
    shown_chars += text::char_count(piece);
    if (ends_line) {
      ++lines;
      line_open = false;
    }
  }
  if (at < text.size())
    out += fmt::format("\n\u2026 {} more chars not shown", text::char_count(text.substr(at)));
  return out;
}

// What opening `name` does, in words for the box: the program the launch will start, as the
// desktop names it ("Open Kate (text editor)"); for a path, the file and the program that opens
// it, or that the file itself runs as a program and what it runs, or that nothing will open.
std::string open_app_box(const LaunchTarget& target, const std::string& name) {
  using Way = LaunchTarget::Way;
  if (!target.names_file()) return shown(open_app_preview(target, name));
  const std::string file = target.file ? shown_path(target.file->file) : shown(name);
  switch (target.way) {
    case Way::open_file:
      return fmt::format("Open {} with {}", file, shown(target.shown));
    case Way::run_file:
      return fmt::format("Run the program {}", file);
    case Way::run_entry:
      return fmt::format("Run the program {}, which runs the command {}", file,
                         shown(target.command));
    default:
      return fmt::format("Open {}: {}, so nothing will be opened", file, shown(target.problem));
  }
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

std::optional<FileConsent> file_tool_consent(const ToolCall& call, Desktop* desktop) {
  const auto& a = call.arguments;
  if (call.name == "read_file") {
    // The file the tool will open, never the text as given: "documents/./.../../.ssh/id_rsa"
    // is the key file. Where no file can be named the tool reads nothing.
    auto path = string_argument(a, "path");
    if (!path || path->empty()) return FileConsent{"Read file: " + shown(path ? *path : "unknown")};
    auto target = read_file_target(*path, desktop);
    if (!target) return FileConsent{"Read file: " + shown(*path)};
    return FileConsent{"Read file: " + shown_path(target->file), std::move(*target)};
  }
  if (call.name == "save_file") {
    auto content = string_argument(a, "content");
    const std::size_t bytes = content ? content->size() : 0;
    const std::string filename = arg_or(a, "filename", "file");
    // The file as the tool will resolve it, so the user sees where it really goes (a blank or
    // missing directory is the desktop folder, an alias its folder) and that a file there now
    // is overwritten.
    const std::string directory = arg_or(a, "directory", "");
    if (auto target = save_file_target(directory, filename, desktop)) {
      const std::string file = shown(utf8::to_valid(target->file.filename().native()));
      const std::string folder = shown_path(target->file.parent_path());
      std::string preview;
      if (const std::string kind = target->non_regular(); !kind.empty()) {
        // Nothing but a regular file is written: a FIFO's reader would get the text.
        preview = fmt::format(
            "Save {} ({} bytes) to {}: {} is there, not a regular file, so nothing will be saved",
            file, bytes, folder, kind);
      } else {
        preview = target->replaces()
                      ? fmt::format("Replace {} ({} bytes) in {}: the file there is overwritten",
                                    file, bytes, folder)
                      : fmt::format("Save {} ({} bytes) to {}", file, bytes, folder);
      }
      return FileConsent{std::move(preview), std::move(*target)};
    }
    auto folder = save_file_folder(directory, desktop);
    return FileConsent{
        fmt::format("Save {} ({} bytes) to {}", shown(filename), bytes,
                    folder ? shown_path(*folder)
                           : shown(directory.empty() ? std::string("desktop") : directory))};
  }
  return std::nullopt;
}

std::string consent_preview(const ToolCall& call, Desktop* desktop, const CallBinding* binding) {
  const auto& a = call.arguments;
  const auto& name = call.name;
  if (name == "open_app") {
    auto app_name = string_argument(a, "app_name");
    if (!app_name) return "Open unknown";
    if (binding && binding->launch) return open_app_box(*binding->launch, *app_name);
    if (desktop && !app_name->empty())
      return open_app_box(find_launch_target(*desktop, *app_name), *app_name);
    return shown("Open " + *app_name);
  }
  if (auto file = file_tool_consent(call, desktop)) return std::move(file->preview);
  if (name == "write_clipboard") {
    auto text = string_argument(a, "text");
    return text ? shown(cut_preview(*text)) : std::string("[content]");
  }
  if (name == "paste_to_window") {
    auto text = string_argument(a, "text");
    const std::size_t chars = text ? utf8_char_count(*text) : 0;
    // The window the text goes into, as found now and held to when the paste runs.
    std::optional<PasteTarget> target;
    if (binding && binding->paste_target) target = binding->paste_target;
    if (!target) target = bind_call(call, desktop).paste_target;
    std::string preview = target ? paste_preview_line(chars, *target)
                                 : fmt::format("Paste {} chars into {}", chars,
                                               shown(arg_or(a, "target", "active window")));
    if (text) preview += paste_text_lines(*text);
    return preview;
  }
  if (name == "capture_screenshot") return "Capture a screenshot of your screen";
  return {};
}

nlohmann::ordered_json agent_tool_payload(std::string_view conversation_id,
                                          std::string_view tool_name, std::string_view status,
                                          const std::optional<std::string>& target) {
  nlohmann::ordered_json payload;
  payload["conversation_id"] = conversation_id;
  payload["tool_name"] = tool_name;
  payload["status"] = status;
  if (target) payload["target"] = *target;
  return payload;
}

std::optional<std::string> call_target_words(const CallBinding& binding) {
  if (!binding.paste_target) return std::nullopt;
  return paste_target_words(*binding.paste_target);
}

nlohmann::ordered_json agent_consent_payload(std::string_view conversation_id,
                                             std::string_view tool_name, std::string_view preview,
                                             std::uint64_t request_id,
                                             const std::optional<std::string>& target) {
  nlohmann::ordered_json payload;
  payload["conversation_id"] = conversation_id;
  payload["tool_name"] = tool_name;
  // Both windows show the preview as it comes, a line of the box for each of its lines;
  // invisible characters in the model's arguments (a right-to-left override in a file name)
  // are written out here, once for both. A preview's own line breaks are the only ones left:
  // every text of the call in it has its line ends escaped already.
  std::string escaped;
  for (std::size_t at = 0; at <= preview.size();) {
    const std::size_t end = std::min(preview.find('\n', at), preview.size());
    if (at > 0) escaped += '\n';
    escaped += text::escape_invisible(preview.substr(at, end - at));
    at = end + 1;
  }
  payload["preview"] = std::move(escaped);
  payload["request_id"] = request_id;
  if (target) payload["target"] = *target;
  return payload;
}

nlohmann::ordered_json agent_consent_ended_payload(std::uint64_t request_id) {
  nlohmann::ordered_json payload;
  payload["request_id"] = request_id;
  return payload;
}

bool request_tool_consent(App& app, const std::string& conversation_id,
                          const std::string& tool_name, const std::string& preview,
                          const std::atomic<bool>* cancel,
                          const std::optional<std::string>& target) {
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
  app.emit("agent:consent", agent_consent_payload(conversation_id, tool_name, preview, id, target));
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
      // What the call acts on is found once: the box names it, an Allow holds the call to it,
      // and the step's line says the same.
      CallBinding binding = bind_call(call, app.desktop().get());
      const auto target = call_target_words(binding);
      std::string preview;
      if (ask) {
        // What a file tool's box named: the tool then opens that file or nothing.
        auto file = file_tool_consent(call, app.desktop().get());
        preview =
            file ? std::move(file->preview) : consent_preview(call, app.desktop().get(), &binding);
        if (file) binding.file = std::move(file->target);
      }
      app.emit("agent:tool", agent_tool_payload(conversation_id, call.name, "running", target));
      ToolResult result;
      if (ask && !request_tool_consent(app, conversation_id, call.name, preview, &cancel, target)) {
        result = {call.id, "User denied this action.", std::nullopt, true};
      } else {
        result = execute_tool(app, call, binding);
      }
      app.emit("agent:tool", agent_tool_payload(conversation_id, call.name,
                                                result.is_error ? "error" : "done", target));
      family.append_tool_result(list, call, result);
    }
  }
  log::warn(kTarget, "Agent exceeded {} reasoning steps for conversation {}", kAgentStepLimit,
            conversation_id);
  emit_chat_done(app, conversation_id, collected);
  return collected;
}

}  // namespace pv
