#include "platform/linux/posix/wayland_session.hpp"

#include <gtest/gtest.h>

namespace {

TEST(WaylandSession, TheSessionTypeDecidesAndWaylandDisplayOnlyWithoutIt) {
  struct Case {
    const char* session_type;
    const char* wayland_display;
    bool wayland;
  };
  const Case cases[] = {
      {"wayland", "wayland-0", true},
      {"wayland", nullptr, true},
      // An X11 session with a nested compositor's socket in the environment stays X11.
      {"x11", "wayland-0", false},
      {"x11", nullptr, false},
      // sway started from a console: logind calls the session "tty".
      {"tty", "wayland-1", true},
      {"tty", nullptr, false},
      {nullptr, "wayland-0", true},
      {"", "wayland-1", true},
      {nullptr, nullptr, false},
      {nullptr, "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pv::posix::is_wayland_session(c.session_type, c.wayland_display), c.wayland)
        << (c.session_type ? c.session_type : "(unset)") << " / "
        << (c.wayland_display ? c.wayland_display : "(unset)");
  }
}

}  // namespace
