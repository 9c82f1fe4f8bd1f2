#pragma once
// The tool executor: runs one tool call of a model turn and turns its outcome into a ToolResult.
// It checks the call's arguments, runs the launching, file, paste and capture tools on the
// runtime's blocking pool and the other four inline, and never fails itself: every failure is a
// result with is_error set. It sends no event, asks no consent and reads no setting.
#include <optional>
#include <string>

#include "agent/tools/actions.hpp"
#include "agent/tools/clipboard.hpp"
#include "agent/tools/files.hpp"
#include "framework/app.hpp"
#include "providers/chat_types.hpp"

namespace pv {

// What a call is held to when it runs: what it was found to act on before it ran, and what the
// user was shown and allowed.
struct CallBinding {
  std::optional<PasteTarget> paste_target;  // the window a paste goes into
  // The file a read_file or save_file call's consent box showed: the tool acts on that file or
  // on none.
  std::optional<FileTarget> file;
  // What an open_app call's box named: the program, or the file and what opens or runs it.
  std::optional<LaunchTarget> launch;
};

// Finds what the call will act on, changing nothing: the paste's window, what open_app starts
// (none for other tools, or without a desktop).
CallBinding bind_call(const ToolCall& call, Desktop* desktop);

// Runs the call; a bound call acts on what it is bound to.
ToolResult execute_tool(App& app, const ToolCall& call, const CallBinding& binding = {});

// The text of a parameter that is present as a JSON string in an object of arguments.
std::optional<std::string> string_argument(const nlohmann::json& arguments, const char* key);

}  // namespace pv
