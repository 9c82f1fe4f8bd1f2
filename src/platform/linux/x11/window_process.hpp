#pragma once
// The process behind a window as the X server knows it: the X-Resource extension (1.2 and
// later) names the process id of each local client, which no client can fake, where the
// _NET_WM_PID property is what the client chose to write (or nothing: plain Xlib and Tk windows
// and some toolkits do not set it).
#include <X11/Xlib.h>

#include "framework/desktop.hpp"

namespace pv::x11 {

class ClientProcesses {
 public:
  // Checks once whether the server offers the extension's client ids.
  explicit ClientProcesses(Display* d);
  // The id of the process whose connection created `window`, or 0 when the server cannot tell
  // (no extension, a remote client, a window that has gone).
  ProcessId of_window(Window window) const;

 private:
  Display* d_;
  bool available_ = false;
};

}  // namespace pv::x11
