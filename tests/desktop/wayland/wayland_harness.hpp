#pragma once
// What the Wayland desktop tests share (they run inside scripts/wayland-session): key presses
// through the compositor's own input, and a native Wayland window to hold the focus.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "framework/desktop.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace pv::desktop {

// The desktop the session runs ("kde", "gnome", "sway"), empty outside scripts/wayland-session.
std::string wayland_desktop();

// The share of the picture's pixels within `tolerance` of 0xRRGGBB in every channel.
double share_near(const RgbaImage& image, std::uint32_t rgb, int tolerance = 24);

// Presses `combination` ("alt+space", "ctrl+shift+k") through the compositor's input path.
bool send_keys(const std::string& combination);

// pimvorra_wayland_window: a native Wayland window filled with one colour, ended by its id.
class WaylandWindow {
 public:
  explicit WaylandWindow(const std::string& rrggbb, bool fullscreen = false);
  ~WaylandWindow();
  WaylandWindow(const WaylandWindow&) = delete;
  WaylandWindow& operator=(const WaylandWindow&) = delete;
  // Whether the window's last focus change gave it the focus (waits at most `limit`).
  bool wait_focused(std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  // Whether it is on the screen (waits at most `limit`).
  bool wait_mapped(std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  // The keys pressed in it so far, by name, each followed by a blank.
  std::string keys() const;
  pid_t pid() const { return pid_; }

 private:
  // The last of its output lines that is one of `lines`, empty when none is.
  std::string last_of(std::initializer_list<const char*> lines) const;
  pid_t pid_ = -1;
  std::filesystem::path out_;
};

// Another program's global shortcut, bound through the portal under `owner` (a session handle
// token, the name KDE files it under) for as long as this lives, on a bus connection of its own.
class OtherProgramsShortcut {
 public:
  OtherProgramsShortcut(const std::string& owner, const std::string& trigger);
  ~OtherProgramsShortcut();
  OtherProgramsShortcut(const OtherProgramsShortcut&) = delete;
  OtherProgramsShortcut& operator=(const OtherProgramsShortcut&) = delete;
  // The key the desktop reported bound ("" when none), or the failure.
  const std::string& outcome() const { return outcome_; }

 private:
  GDBusConnection* bus_ = nullptr;
  std::string outcome_;
};

// KDE only: forgets the binding KDE stored for the program (under its fixed owner name), so the
// next registration is the program's first.
bool forget_kde_binding();

// KDE only: sets the program's key as System Settings > Shortcuts does (kglobalaccel's
// setForeignShortcutKeys); an empty `hotkey` sets none.
bool set_kde_key_as_system_settings(const std::string& hotkey);

// KDE only: the name KDE's shortcut settings list the program under (its component's friendly
// name), empty when it has none.
std::string kde_shortcut_owner_name();

// KDE only: whether KDE's shortcut settings module (kcmshell5 kcm_keys, which the portal opens on
// BindShortcuts) is open.
bool kde_shortcut_settings_open();

}  // namespace pv::desktop
