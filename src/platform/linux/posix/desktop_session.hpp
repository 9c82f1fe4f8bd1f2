#pragma once
// What kind of desktop session the program runs in, from the variables the session sets.
#include <string>
#include <string_view>
#include <vector>

namespace pv::posix {

// A Wayland session: XDG_SESSION_TYPE says "wayland", or WAYLAND_DISPLAY names a compositor.
// The windows still go to XWayland there; what differs is how a hotkey reaches the program.
bool wayland_session(const char* session_type, const char* wayland_display);
bool wayland_session();

// The names in XDG_CURRENT_DESKTOP ("ubuntu:GNOME" gives "ubuntu", "GNOME"), in its order.
std::vector<std::string> current_desktops(const char* current_desktop);
std::vector<std::string> current_desktops();

// Whether `desktops` holds `name`, without regard to case.
bool has_desktop(const std::vector<std::string>& desktops, std::string_view name);

}  // namespace pv::posix
