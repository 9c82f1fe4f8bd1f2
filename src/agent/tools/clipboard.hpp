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

// The window a paste goes into: found when the user is asked, named to them, and held to when
// the paste runs.
struct PasteTarget {
  enum class Kind {
    window,         // `window`
    no_match,       // no window matches the name
    wayland_only,   // the name matches only programs out of sight (Wayland programs): `program`
    no_app_window,  // the user was on the desktop or a panel, in no application's window
    out_of_sight,   // the window the user was in is a Wayland program's
    none,           // no window to paste into
  };
  Kind kind = Kind::none;
  std::optional<std::string> name;  // the target as the model named it
  WindowHandle window = kNoWindow;
  ProcessId pid = 0;  // the window's process: a window id taken over by another is not the window
  std::string title;
  // The application's name, else the process's file name, both by the process the display
  // server names; empty when that is unknown.
  std::string program;
};

// `name` is a non-empty window name, or none for the window the user was in. Nothing on the
// desktop changes (a minimised window is restored only by the paste).
PasteTarget find_paste_target(Desktop& desktop, const std::optional<std::string>& name);
// How the user is told where the text goes ("the window \"T\" (Konsole)"), the title and the
// program shortened and escaped so that neither can pass for the other; empty when there is no
// window to paste into.
std::string paste_target_words(const PasteTarget& target);
// The first line of the consent box for a paste of `chars` characters.
std::string paste_preview_line(std::size_t chars, const PasteTarget& target);
// Pastes into exactly `target`: a window that is gone since gets nothing.
ToolOutcome paste_to_window_body(Desktop& desktop, const std::string& text,
                                 const PasteTarget& target);
// Finds the target, then pastes into it.
ToolOutcome paste_to_window_body(Desktop& desktop, const std::string& text,
                                 const std::optional<std::string>& target);

// ---- parts of the paste tool, exposed for tests ------------------------------------------------

// The search terms for a target name, in the order they are tried.
std::vector<std::string> window_search_terms(std::string_view name);

}  // namespace pv
