/*
 * Dispatches a tool call on its name through a chain of string comparisons, each branch checking
 * what it needs before handing the work to a tool body. bind_call looks up a paste window or
 * launch target ahead of time, and execute_tool takes the finding back in a CallBinding, falling
 * back on the arguments where a field is empty. Paste, file and capture bodies pass through
 * run_blocking, which folds exceptions into a Result that then becomes error text under the call's
 * id. Their closures hold copies and a shared pointer to the desktop, so they borrow nothing from
 * the caller's frame.
 */
#include "agent/executor.hpp"

#include <exception>
#include <functional>
#include <future>

#include "agent/tools/actions.hpp"
#include "agent/tools/clipboard.hpp"
#include "agent/tools/files.hpp"
#include "agent/tools/screenshot.hpp"
#include "agent/tools/system.hpp"
#include "commands/vault_text.hpp"
#include "framework/desktop.hpp"

namespace pv {
namespace {

constexpr const char* kNoDesktop = "The desktop is not available.";

// The image slot stays empty here, so a tool that reports through a ToolOutcome can return text
// only.
ToolResult from_outcome(const ToolCall& call, ToolOutcome outcome) {
  return {call.id, std::move(outcome.text), std::nullopt, outcome.is_error};
}

ToolResult error_result(const ToolCall& call, std::string text) {
  return {call.id, std::move(text), std::nullopt, true};
}

// Runs `body` on the blocking pool and waits for it without a time limit. A body that throws
// gives "Task failed: {}" with the exception's description.
template <class T>
Result<T> run_blocking(App& app, std::function<T()> body) {
  auto future = app.runtime().spawn_blocking(std::move(body));
  try {
    // get() blocks until the body is done and rethrows on this thread whatever the body threw,
    // which is why the try block surrounds it.
    return future.get();
  } catch (const std::exception& e) {
    return fail(std::string("Task failed: ") + e.what());
  } catch (...) {
    return fail("Task failed: unknown error");
  }
}

// The program's own configuration, out of the file tools' reach: the data folder (settings, the
// key file, the database), the log folder and the vault's installation text.
KeptOutPaths own_configuration(const App& app) {
  // Called while a closure's captures are being built, on the calling thread, so the job carries
  // finished lists and needs no access to App. Without a log folder, the data folder is the only
  // entry in folders.
  KeptOutPaths kept_out;
  kept_out.folders.push_back(app.data_dir());
  if (auto logs = app.log_dir()) kept_out.folders.push_back(*logs);
  kept_out.files = vault_text_files();
  return kept_out;
}

// Two kinds of failure meet here. A body that threw arrives as a failed Result and becomes an
// error result, while a body that reports its own failure arrives as an ordinary outcome whose
// is_error flag is passed on.
ToolResult blocking_outcome(App& app, const ToolCall& call, std::function<ToolOutcome()> body) {
  auto outcome = run_blocking<ToolOutcome>(app, std::move(body));
  if (!outcome) return error_result(call, outcome.error());
  return from_outcome(call, std::move(*outcome));
}

}  // namespace

// Nothing is converted: {"text": 5} gives none just as a missing key does, and the caller then
// answers "Missing required parameter: text". An empty string counts as present, so callers that
// need content test for that themselves.
std::optional<std::string> string_argument(const nlohmann::json& arguments, const char* key) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

namespace {

// The paste's target argument: a non-empty text, else none (the window the user was in).
std::optional<std::string> paste_target_name(const nlohmann::json& arguments) {
  auto target = string_argument(arguments, "target");
  if (target && target->empty()) target.reset();
  return target;
}

}  // namespace

// Leaves binding.file empty even for file calls, so a caller that showed the user a file has to
// set that field itself before execute_tool.
CallBinding bind_call(const ToolCall& call, Desktop* desktop) {
  CallBinding binding;
  if (call.name == "paste_to_window" && desktop)
    binding.paste_target = find_paste_target(*desktop, paste_target_name(call.arguments));
  if (call.name == "open_app" && desktop)
    if (auto name = string_argument(call.arguments, "app_name"); name && !name->empty())
      binding.launch = find_launch_target(*desktop, *name);
  return binding;
}

ToolResult execute_tool(App& app, const ToolCall& call, const CallBinding& binding) {
  const auto& name = call.name;
  const auto& args = call.arguments;
  std::shared_ptr<Desktop> desktop = app.desktop();
  const std::optional<FileTarget>& shown_file = binding.file;

  if (name == "read_clipboard") {
    if (!desktop) return error_result(call, kNoDesktop);
    return from_outcome(call, read_clipboard_body(*desktop));
  }
  if (name == "write_clipboard") {
    auto text = string_argument(args, "text");
    if (!text) return error_result(call, "Missing required parameter: text");
    if (!desktop) return error_result(call, kNoDesktop);
    return from_outcome(call, write_clipboard_body(*desktop, *text));
  }
  if (name == "paste_to_window") {
    // The text is checked before the desktop, so a call without it gets the argument error even
    // when there is no desktop.
    auto text = string_argument(args, "text");
    if (!text) return error_result(call, "Missing required parameter: text");
    if (text->empty()) return error_result(call, "Cannot paste empty text.");
    if (!desktop) return error_result(call, kNoDesktop);
    // With a bound window the target name in the arguments is not consulted again; without one the
    // body gets only the name, or none if it was absent or empty.
    if (binding.paste_target)
      return blocking_outcome(app, call, [desktop, text = *text, target = *binding.paste_target] {
        return paste_to_window_body(*desktop, text, target);
      });
    return blocking_outcome(app, call, [desktop, text = *text, target = paste_target_name(args)] {
      return paste_to_window_body(*desktop, text, target);
    });
  }
  if (name == "open_app") {
    // The launcher checks its own argument and runs its job on the blocking pool.
    try {
      return from_outcome(call,
                          open_app_tool(app, args, binding.launch ? &*binding.launch : nullptr));
    } catch (const std::exception& e) {
      return error_result(call, std::string("Task failed: ") + e.what());
    }
  }
  if (name == "save_file") {
    auto content = string_argument(args, "content");
    if (!content) return error_result(call, "Missing required parameter: content");
    auto filename = string_argument(args, "filename");
    if (!filename) return error_result(call, "Missing required parameter: filename");
    if (filename->empty()) return error_result(call, "Filename cannot be empty.");
    // Absent or empty, the directory is the desktop folder (save_file_folder).
    std::string dir = string_argument(args, "directory").value_or("");
    // shown_file is a reference, but capturing it copies the optional, so the pointer passed to
    // the body refers to the closure's own copy. The desktop may be null here: unlike a paste, a
    // save is not refused for lack of one.
    return blocking_outcome(app, call,
                            [content = *content, filename = *filename, dir = std::move(dir),
                             kept_out = own_configuration(app), desktop, shown_file] {
                              return save_file_body(content, filename, dir, kept_out, desktop.get(),
                                                    shown_file ? &*shown_file : nullptr);
                            });
  }
  if (name == "read_file") {
    auto path = string_argument(args, "path");
    if (!path) return error_result(call, "Missing required parameter: path");
    if (path->empty()) return error_result(call, "Path cannot be empty.");
    return blocking_outcome(
        app, call, [path = *path, kept_out = own_configuration(app), desktop, shown_file] {
          return read_file_body(path, kept_out, desktop.get(), shown_file ? &*shown_file : nullptr);
        });
  }
  if (name == "capture_screenshot") {
    if (!desktop) return error_result(call, kNoDesktop);
    auto capture = run_blocking<Result<ScreenshotCapture>>(
        app, [desktop] { return take_screenshot(*desktop); });
    // The Result is nested: the outer one fails when the job threw, the inner one when the capture
    // itself reported an error. Both must be checked before the capture is read.
    if (!capture) return error_result(call, capture.error());
    if (!*capture) return error_result(call, capture->error());
    return {call.id, std::move((*capture)->summary), std::move((*capture)->jpeg_base64), false};
  }
  if (name == "get_active_window") {
    if (!desktop) return error_result(call, kNoDesktop);
    return {call.id, get_active_window_body(*desktop), std::nullopt, false};
  }
  if (name == "get_system_info") {
    return {call.id, get_system_info(), std::nullopt, false};
  }
  // Names are compared exactly, so "Read_File" ends up here too.
  return error_result(call, "Unknown tool: " + name);
}

}  // namespace pv
