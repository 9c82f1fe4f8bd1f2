#pragma once
// Monitors of an X screen (XRandR 1.5 monitors, else the whole screen as one) and the capture
// of a screen area into RGBA pixels.
#include <X11/Xlib.h>

#include <vector>

#include "framework/desktop.hpp"

namespace pv::x11 {

Result<std::vector<MonitorInfo>> list_monitors(Display* display);

// The area of the root window as RGBA (alpha 255): through shared memory where the server
// offers it, else (or with `shared_memory` false) through the socket.
Result<RgbaImage> capture_area(Display* display, const MonitorInfo& area,
                               bool shared_memory = true);

// `monitor`'s part of a picture of the whole screen that another service took (a Wayland
// desktop's screenshot), where `monitors` are all the screen's monitors in X coordinates. The
// picture may be in other units than X's (a scaled output): the part is found in proportion to
// the monitors' bounding box. With one monitor, the whole picture.
RgbaImage monitor_part(RgbaImage screen, const MonitorInfo& monitor,
                       const std::vector<MonitorInfo>& monitors);

}  // namespace pv::x11
