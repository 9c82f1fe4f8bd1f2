/*
 * Asks the X server through the X-Resource extension which process a window's client is. The
 * constructor settles whether the server can answer, and every lookup depends on that result,
 * giving 0 for each kind of failure.
 */
#include "platform/linux/x11/window_process.hpp"

#include <X11/extensions/XRes.h>

#include "platform/linux/x11/x11_display.hpp"

namespace pv::x11 {

ClientProcesses::ClientProcesses(Display* d) : d_(d) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  ErrorTrap trap(d_);
  available_ = XResQueryExtension(d_, &event_base, &error_base) &&
               XResQueryVersion(d_, &major, &minor) && (major > 1 || (major == 1 && minor >= 2)) &&
               trap.ok();
}

ProcessId ClientProcesses::of_window(Window window) const {
  if (!available_ || window == None) return 0;
  XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* ids = nullptr;
  ErrorTrap trap(d_);
  // The window may vanish before the server looks at it, so both the status and the trap are
  // checked, and a list that came back anyway is freed.
  if (XResQueryClientIds(d_, 1, &spec, &count, &ids) != Success || !trap.ok()) {
    if (ids) XResClientIdsDestroy(count, ids);
    return 0;
  }
  // Negative means not found yet: the loop stops at the first entry of the pid type.
  pid_t pid = -1;
  for (long i = 0; i < count && pid < 0; ++i) {
    if (XResGetClientIdType(&ids[i]) == XRES_CLIENT_ID_PID) pid = XResGetClientPid(&ids[i]);
  }
  if (ids) XResClientIdsDestroy(count, ids);
  return pid > 0 ? static_cast<ProcessId>(pid) : 0;
}

}  // namespace pv::x11
