#include "platform/linux/posix/wayland_session.hpp"

#include <cstdlib>

namespace pv::posix {

bool is_wayland_session(const char* session_type, const char* wayland_display) {
  const std::string_view type = session_type != nullptr ? session_type : "";
  if (type == "wayland") return true;
  if (type == "x11") return false;
  // "tty" and unset: a compositor started from a console (sway's usual way) leaves the type at
  // "tty" and sets WAYLAND_DISPLAY for what it starts.
  return wayland_display != nullptr && *wayland_display != '\0';
}

bool in_wayland_session() {
  return is_wayland_session(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY"));
}

}  // namespace pv::posix
