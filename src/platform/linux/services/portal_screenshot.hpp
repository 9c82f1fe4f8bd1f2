#pragma once
// The screen's picture on a Wayland session: XWayland's root window holds only the X11 windows
// (the rest is black under KWin), so the picture comes from the desktop through
// org.freedesktop.portal.Screenshot, without a dialog (interactive false), on KDE and GNOME. The
// portal writes a PNG file where the desktop chooses (KDE into ~/Pictures, GNOME into the home
// folder); it is read safely and then removed (png_picture.hpp). The wlroots portal writes a
// fixed, world-readable file in the temporary folder instead, so wlroots compositors are not
// asked through it (grim_screenshot.hpp).
#include <chrono>
#include <vector>

#include "framework/desktop.hpp"
#include "framework/result.hpp"

namespace pv::gtk {

// GNOME asks the user the first time and gives up after 25 s itself; its refusal comes first.
inline constexpr std::chrono::seconds kPortalScreenshotLimit{30};

// The picture of `monitor`, cut out of the desktop's picture of all `monitors` (X coordinates).
// Fails with a readable text when there is no portal, it refuses, or it does not answer within
// `limit`; never with a black picture. Any thread.
Result<RgbaImage> portal_screenshot(const MonitorInfo& monitor,
                                    const std::vector<MonitorInfo>& monitors,
                                    std::chrono::milliseconds limit = kPortalScreenshotLimit);

}  // namespace pv::gtk
