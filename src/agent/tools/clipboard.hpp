#pragma once
// The clipboard tools and the paste tool, which types a text into another program's window by
// way of the clipboard and Ctrl+V, putting the user's clipboard text back afterwards.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/tool_outcome.hpp"
#include "framework/desktop.hpp"

namespace pv {

inline constexpr std::size_t kClipboardReadLimit = 2000;  // characters

ToolOutcome read_clipboard_body(Desktop& desktop);
ToolOutcome write_clipboard_body(Desktop& desktop, const std::string& text);
// `target` is a non-empty window name, or none for the window behind the program.
ToolOutcome paste_to_window_body(Desktop& desktop, const std::string& text,
                                 const std::optional<std::string>& target);

// ---- parts of the paste tool, exposed for tests ------------------------------------------------

// The search terms for a target name, in the order they are tried.
std::vector<std::string> window_search_terms(std::string_view name);
// The first window matching a term (restored when minimised), or 0.
WindowHandle find_window_by_name(Desktop& desktop, std::string_view name);

}  // namespace pv
