#pragma once
// What the Wayland desktop tests share (they run inside scripts/wayland-session): key presses
// through the compositor's own input, and a native Wayland window to hold the focus.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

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

}  // namespace pv::desktop
