#pragma once
// The tool executor: runs one tool call of a model turn and turns its outcome into a ToolResult.
// It checks the call's arguments, runs the launching, file, paste and capture tools on the
// runtime's blocking pool and the other four inline, and never fails itself: every failure is a
// result with is_error set. It sends no event, asks no consent and reads no setting.
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "providers/chat_types.hpp"

namespace pv {

struct FileTarget;

// With `named`, the file a read_file or save_file call's consent box showed: the tool acts on
// that file or on none.
ToolResult execute_tool(App& app, const ToolCall& call, const FileTarget* named = nullptr);

// The text of a parameter that is present as a JSON string in an object of arguments.
std::optional<std::string> string_argument(const nlohmann::json& arguments, const char* key);

}  // namespace pv
