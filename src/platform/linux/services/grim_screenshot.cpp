/*
 * Takes a monitor's picture by running grim as a child process and decoding the PNG from its
 * output pipe. The decoded picture covers all monitors, and the wanted part is cut out last.
 */
#include "platform/linux/services/grim_screenshot.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "platform/linux/posix/desktop_session.hpp"
#include "platform/linux/posix/posix_process.hpp"
#include "platform/linux/services/png_picture.hpp"
#include "platform/linux/x11/x11_capture.hpp"

namespace pv::gtk {

bool wlroots_desktop(const std::vector<std::string>& desktops) {
  // xdg-desktop-portal-wlr's UseIn list.
  constexpr std::array<std::string_view, 6> kServed{"wlroots", "sway",  "Wayfire",
                                                    "river",   "phosh", "Hyprland"};
  return std::any_of(kServed.begin(), kServed.end(),
                     [&](std::string_view name) { return posix::has_desktop(desktops, name); });
}

Result<RgbaImage> grim_screenshot(const MonitorInfo& monitor,
                                  const std::vector<MonitorInfo>& monitors,
                                  std::chrono::milliseconds limit) {
  // Fixed before grim starts, so its starting time counts towards the limit too.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // "-" is standard output; a light compression, as the picture only crosses a pipe.
  auto grim = posix::OutputChild::start({"grim", "-t", "png", "-l", "1", "-"});
  if (!grim)
    return fail(fmt::format("grim, which takes the picture here, cannot start: {}", grim.error()));
  // Read to the end before waiting for the exit: a picture larger than the pipe's buffer would
  // block grim, and it would never exit.
  auto image = decode_png(grim->output(), deadline);
  // grim, if still running, is ended with `grim`.
  if (!image) return fail(fmt::format("grim gave no picture: {}", image.error()));
  // A complete picture is still refused when grim reports a failure.
  if (const int status = grim->wait(); status != 0)
    return fail(fmt::format("grim could not take the picture (exit status {})", status));
  return x11::monitor_part(std::move(*image), monitor, monitors);
}

}  // namespace pv::gtk
