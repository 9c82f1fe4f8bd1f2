#pragma once
// The fixture of the tests on the real X11 desktop: it opens the desktop on $DISPLAY and skips
// without a display, or without a window manager when the test needs one. A derived SetUp calls
// this one first and returns when it skipped or failed.
// gtest first: Xlib's macros (None, Bool, ...) would break its templates.
#include <gtest/gtest.h>

#include <memory>

#include "platform/linux/x11/x11_desktop.hpp"
#include "x_test_window.hpp"

namespace pv::test {

class X11DesktopTest : public ::testing::Test {
 protected:
  enum class Needs { display, window_manager };
  explicit X11DesktopTest(Needs needs = Needs::display) : needs_(needs) {}

  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no DISPLAY; run under scripts/desktop-session";
    auto d = X11Desktop::open();
    ASSERT_TRUE(d) << d.error();
    desktop = *d;
    if (needs_ == Needs::window_manager && !desktop->window_manager_running())
      GTEST_SKIP() << "no window manager on this display";
  }
  // True when SetUp went through (no skip, no failure).
  bool ready() const { return desktop && !IsSkipped() && !HasFatalFailure(); }

  std::shared_ptr<X11Desktop> desktop;

 private:
  Needs needs_;
};

}  // namespace pv::test
