#pragma once
// What the model may learn about the machine: the date, time and platform, and the window the
// user was working in before our own window came up; plus the window helpers the paste and
// screenshot tools share.
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "framework/desktop.hpp"

namespace pv {

// {"arch","datetime","os","timezone"} as compact JSON; never fails and needs no desktop.
std::string get_system_info();
// {"pid","process","title"} of the active window (skipping our own), or the no-window object.
std::string get_active_window_body(Desktop& desktop);

// The window the user was working in, for the tools that act on it.
struct UsersWindow {
  WindowHandle window = kNoWindow;  // none found
  // None found because the desktop cannot see it: on a Wayland session the user's window
  // belongs to a Wayland program (only X11 windows are in sight).
  bool out_of_sight = false;
  // The window the user was in when our window came up is no application's: the desktop (a
  // click on the wallpaper), a panel or a dock. `window` is then only an older window of the
  // stacking order, which the user did not just work in.
  bool in_no_app = false;
};
// The foreground window when it is another program's work window; else the window that was
// active when our window took the focus, while it is there and a work window; else (on a desktop
// that sees every window) the topmost visible, titled work window that is not ours, with
// `in_no_app` set where the window active then was no application's. Minimised windows count
// only with `minimised_too`.
UsersWindow find_users_window(Desktop& desktop, bool minimised_too);

// Hides every visible top-level window whose title contains "PimVorra"; the hidden windows in
// order. With `kept`, a window whose hiding would rearrange the others stays, and its area goes
// into `kept` instead (to be left out of a capture).
std::vector<WindowHandle> hide_own_windows(Desktop& desktop,
                                           std::vector<ScreenArea>* kept = nullptr);
// The executable file name of the window's process, or "" when it cannot be found.
std::string window_process_name(Desktop& desktop, WindowHandle window);
// The executable file name of a process, or "" when it cannot be found (0 included).
std::string process_file_name(Desktop& desktop, ProcessId pid);
// True when `file_name` is our own executable's name (ASCII case ignored).
bool is_own_executable(std::string_view file_name);

// ---- parts of get_system_info, exposed for tests --------------------------------------------

// "%A, %B %d, %Y %I:%M:%S %p" with English names, whatever the process locale.
std::string format_datetime(const std::tm& local);
// The UTC offset as "+01:00" or "-05:00", with ":SS" only when it has seconds.
std::string format_utc_offset(long offset_seconds);

}  // namespace pv
