#pragma once
// The screen's picture on a Wayland session: XWayland's root window holds only the X11 windows
// (the rest is black under KWin), so the picture comes from the desktop through
// org.freedesktop.portal.Screenshot, without a dialog (interactive false). The portal writes a
// PNG file where the desktop chooses (KDE into ~/Pictures, GNOME into the home folder, the wlroots
// portal a fixed, world-readable file in the temporary folder); it is read and then removed.
#include <chrono>

#include "framework/desktop.hpp"
#include "framework/result.hpp"

namespace pv::gtk {

// GNOME asks the user the first time and gives up after 25 s itself; its refusal comes first.
inline constexpr std::chrono::seconds kPortalScreenshotLimit{30};

// The picture of `monitor` (cut out of the desktop's picture when that holds more monitors).
// Fails with a readable text when there is no portal, it refuses, or it does not answer within
// `limit`; never with a black picture. Any thread.
Result<RgbaImage> portal_screenshot(const MonitorInfo& monitor,
                                    std::chrono::milliseconds limit = kPortalScreenshotLimit);

}  // namespace pv::gtk
