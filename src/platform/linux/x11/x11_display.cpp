/*
 * Routes each X error by the connection it arrived on: the innermost trap there records it, an
 * untrapped connection of ours drops it, and a foreign connection's error goes to the earlier
 * handler. XDisplay registers its connection in the shared maps and ErrorTrap stacks itself there,
 * under one mutex. Traps on one connection must end in reverse order of their start, and before
 * its XDisplay closes.
 */
#include "platform/linux/x11/x11_display.hpp"

#include <map>
#include <mutex>

namespace pv::x11 {

namespace {

std::mutex g_mutex;
std::map<Display*, ErrorTrap*> g_traps;  // the innermost trap of each of our connections
std::map<Display*, int> g_ours;          // our connections (count of XDisplay objects)
XErrorHandler g_previous = nullptr;

}  // namespace

int handle_x_error(Display* display, XErrorEvent* event) {
  std::unique_lock lock(g_mutex);
  if (auto it = g_traps.find(display); it != g_traps.end() && it->second) {
    ErrorTrap* trap = it->second;
    if (trap->code_ == 0) {
      trap->code_ = event->error_code;
      trap->request_ = event->request_code;
    }
    return 0;
  }
  if (g_ours.count(display)) return 0;  // an untrapped error of ours: ignore, never exit
  XErrorHandler previous = g_previous;
  lock.unlock();
  return previous ? previous(display, event) : 0;
}

Result<std::unique_ptr<XDisplay>> XDisplay::open(const char* name) {
  Display* d = XOpenDisplay(name);
  if (!d) return fail("cannot open the X display");
  std::lock_guard lock(g_mutex);
  static std::once_flag installed;
  // Installed once per process: a second install would get handle_x_error back as the previous
  // handler, and foreign errors would then recurse without end.
  std::call_once(installed, [] { g_previous = XSetErrorHandler(handle_x_error); });
  ++g_ours[d];
  return std::unique_ptr<XDisplay>(new XDisplay(d));
}

XDisplay::~XDisplay() {
  {
    std::lock_guard lock(g_mutex);
    g_ours.erase(display_);
    g_traps.erase(display_);
  }
  XCloseDisplay(display_);
}

Atom XDisplay::atom(const char* name) {
  return XInternAtom(display_, name, False);
}

ErrorTrap::ErrorTrap(Display* display) : display_(display) {
  XSync(display_, False);  // errors of earlier requests are not ours
  std::lock_guard lock(g_mutex);
  auto& slot = g_traps[display_];
  previous_ = slot;
  slot = this;
}

ErrorTrap::~ErrorTrap() {
  // Syncs before taking the lock: XSync can run handle_x_error on this thread, which locks g_mutex
  // itself and would deadlock.
  XSync(display_, False);
  std::lock_guard lock(g_mutex);
  g_traps[display_] = previous_;
}

bool ErrorTrap::ok() {
  XSync(display_, False);
  std::lock_guard lock(g_mutex);
  return code_ == 0;
}

std::string ErrorTrap::error_text() {
  if (ok()) return {};
  char text[256] = {};
  XGetErrorText(display_, code_, text, sizeof text);
  return std::string(text) + " (request " + std::to_string(request_) + ")";
}

}  // namespace pv::x11
