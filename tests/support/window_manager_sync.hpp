#pragma once
// Waits until the window manager has handled every request made of it so far: it answers a
// request for a new window's frame extents (_NET_REQUEST_FRAME_EXTENTS) only after the requests
// and notices that reached it before. Header-only, for the suites that link Xlib.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <thread>

namespace pv::test {

// False when no answer came within `limit` (no window manager, or a stuck one).
inline bool wait_for_window_manager(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  const Window root = DefaultRootWindow(d);
  const Atom extents = XInternAtom(d, "_NET_FRAME_EXTENTS", False);
  const Window probe = XCreateSimpleWindow(d, root, 0, 0, 10, 10, 0, 0, 0);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = probe;
  ev.xclient.message_type = XInternAtom(d, "_NET_REQUEST_FRAME_EXTENTS", False);
  ev.xclient.format = 32;
  XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XSync(d, False);
  bool answered = false;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!answered && std::chrono::steady_clock::now() < end) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, probe, extents, 0, 4, False, XA_CARDINAL, &type, &format, &count, &after,
                       &data);
    if (data) XFree(data);
    answered = count == 4;
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  XDestroyWindow(d, probe);
  XCloseDisplay(d);
  return answered;
}

}  // namespace pv::test
