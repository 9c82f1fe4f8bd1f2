#pragma once
// What the Wayland desktop tests share (they run inside scripts/wayland-session): key presses
// through the compositor's own input, and a native Wayland window to hold the focus.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace pv::desktop {

// The desktop the session runs ("kde", "gnome", "sway"), empty outside scripts/wayland-session.
std::string wayland_desktop();

// Presses `combination` ("alt+space", "ctrl+shift+k") through the compositor's input path.
bool send_keys(const std::string& combination);

// pimvorra_wayland_window: a native Wayland window filled with one colour, ended by its id.
class WaylandWindow {
 public:
  explicit WaylandWindow(const std::string& rrggbb);
  ~WaylandWindow();
  WaylandWindow(const WaylandWindow&) = delete;
  WaylandWindow& operator=(const WaylandWindow&) = delete;
  // Whether the window's last focus change gave it the focus (waits at most `limit`).
  bool wait_focused(std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  pid_t pid() const { return pid_; }

 private:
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

}  // namespace pv::desktop
