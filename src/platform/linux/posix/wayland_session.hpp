#pragma once
// Whether the program runs in a Wayland session (its windows then go to XWayland, where X key
// grabs fire only while an X11 window has the focus and the screen image holds X11 windows only).
#include <string_view>

namespace pv::posix {

// XDG_SESSION_TYPE "wayland" or "x11" names the session; with any other type ("tty" for a
// compositor started from a console) or none, a WAYLAND_DISPLAY tells. Null means unset.
bool is_wayland_session(const char* session_type, const char* wayland_display);

// The same, from this process's environment.
bool in_wayland_session();

}  // namespace pv::posix
