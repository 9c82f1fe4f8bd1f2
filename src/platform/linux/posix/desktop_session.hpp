#pragma once
// Which desktop the session runs, from the variables the session sets (whether it is a Wayland
// session: wayland_session.hpp).
#include <string>
#include <string_view>
#include <vector>

namespace pv::posix {

// The names in XDG_CURRENT_DESKTOP ("ubuntu:GNOME" gives "ubuntu", "GNOME"), in its order.
std::vector<std::string> current_desktops(const char* current_desktop);
std::vector<std::string> current_desktops();

// Whether `desktops` holds `name`, without regard to case.
bool has_desktop(const std::vector<std::string>& desktops, std::string_view name);

}  // namespace pv::posix
