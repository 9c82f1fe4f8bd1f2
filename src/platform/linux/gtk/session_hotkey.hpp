#pragma once
// How the hotkey reaches the program in this session. On X11 it is the program's own grab. On a
// Wayland session a grab fires only while one of our (XWayland) windows has the focus, so there
// the desktop is asked instead: GNOME runs a custom keyboard shortcut of ours; on other
// compositors nothing is registered, and the pages show the line that binds the toggle command
// in the desktop's own configuration.
#include <filesystem>
#include <memory>
#include <string>

#include "framework/shortcut.hpp"
#include "lib/hotkey_commands.hpp"

namespace pv::gtk {

// The command a desktop runs to toggle the overlay: `program` (quoted for a shell when it needs
// it) with --toggle.
std::string toggle_command(const std::filesystem::path& program);

// The line that binds `hotkey` to `command` in the configuration of `desktop` ("sway",
// "Hyprland"), or empty when its form is not known (or the text names no key).
std::string desktop_bind_line(const std::string& desktop, const std::string& hotkey,
                              const std::string& command);

struct SessionHotkey {
  std::shared_ptr<ShortcutManager> shortcuts;  // null when none could be made (`failure` says why)
  std::string failure;
  std::shared_ptr<HotkeyWay> way;  // null on X11 (the grab)
};

// Must be called on the main thread once the default main context exists. `program` is the
// program's own file.
SessionHotkey session_hotkey(const std::filesystem::path& program);

}  // namespace pv::gtk
