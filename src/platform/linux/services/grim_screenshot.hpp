#pragma once
// The screen's picture on a wlroots compositor (sway and its kin): their screenshot portal runs
// grim into a fixed file in the system's temporary folder, readable by every local user and open
// to one who plants a FIFO or a link there first. So the picture is taken as that portal takes
// it, by grim, but written to its standard output and read from a pipe: no picture of the screen
// stands in any folder.
#include <chrono>
#include <string>
#include <vector>

#include "framework/desktop.hpp"
#include "framework/result.hpp"

namespace pv::gtk {

inline constexpr std::chrono::seconds kGrimLimit{10};

// Whether the session's desktops (XDG_CURRENT_DESKTOP's names) are served by the wlroots portal:
// the names its portal file is used in.
bool wlroots_desktop(const std::vector<std::string>& desktops);

// The picture of `monitor`, cut out of grim's picture of all `monitors` (X coordinates). Fails
// with a readable text when grim is missing, fails, or gives no whole picture within `limit`
// (it is then ended).
Result<RgbaImage> grim_screenshot(const MonitorInfo& monitor,
                                  const std::vector<MonitorInfo>& monitors,
                                  std::chrono::milliseconds limit = kGrimLimit);

}  // namespace pv::gtk
