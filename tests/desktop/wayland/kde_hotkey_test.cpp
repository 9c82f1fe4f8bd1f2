// The hotkey on KDE Plasma's Wayland session: real KWin (kwin_wayland --virtual) with
// xdg-desktop-portal-kde, inside scripts/wayland-session kde. The program binds its hotkey through
// the global-shortcuts portal, so the key pressed through KWin's own input toggles the overlay
// while a native Wayland window, which no X grab hears, has the focus; and it reports the key the
// desktop keeps, not the one it asked for.
#include <gtest/gtest.h>

#include <string>

#include "desktop_harness.hpp"
#include "wayland/wayland_harness.hpp"

namespace pv::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class KdeHotkey : public ::testing::Test {
 protected:
  void SetUp() override {
    if (wayland_desktop() != "kde") GTEST_SKIP() << "runs inside scripts/wayland-session kde";
  }

  void start(const std::string& hotkey) {
    home_ = std::make_unique<TempHome>();
    home_->write_settings(complete_settings({{"hotkey", hotkey}}));
    program_ = Program::start(*home_, PIMVORRA_TEST_PROGRAM);
    ASSERT_TRUE(program_->wait_pages_loaded());
  }
  void stop() {
    program_.reset();
    home_.reset();
  }
  bool wait_overlay_visible(bool want, std::chrono::milliseconds limit = 10s) {
    return program_->wait_windows(
        [&](const json& w) { return w["overlay"].value("visible", !want) == want; }, limit);
  }
  json invoke(const std::string& command, const json& args = json::object()) {
    const std::string script = "try { return {ok: await pvTest.invoke(" + json(command).dump() +
                               ", " + args.dump() + ")}; } catch (e) { return {error: e}; }";
    return program_->eval("main", script).value_or(json{{"error", "no reply"}});
  }
  json status() { return invoke("get_hotkey_status").value("ok", json()); }

  std::unique_ptr<TempHome> home_;
  std::unique_ptr<Program> program_;
};

TEST_F(KdeHotkey, ThePortalsKeyTogglesTheOverlayWhileAWaylandWindowHasTheFocus) {
  start("Alt+Space");
  const json reported = status();
  EXPECT_EQ(reported.value("active", false), true) << reported.dump();
  EXPECT_EQ(reported.value("hotkey", ""), "Alt+Space") << reported.dump();
  // The windows are X11 windows on XWayland, where keep-above and the focus on show hold.
  EXPECT_NE(program_->windows()["overlay"].value("xid", 0UL), 0UL);

  WaylandWindow other("d01f2a");
  ASSERT_TRUE(other.wait_focused());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(other.wait_focused()) << "the Wayland window did not get the focus back";
    ASSERT_TRUE(send_keys("alt+space"));
    ASSERT_TRUE(wait_overlay_visible(true)) << program_->windows().dump();
    EXPECT_TRUE(program_->wait_windows([](const json& w) {
      return w["overlay"].value("focused", false);
    })) << program_->windows().dump();
    ASSERT_TRUE(send_keys("alt+space"));
    ASSERT_TRUE(wait_overlay_visible(false)) << program_->windows().dump();
  }
}

// KDE keeps a binding it stored (under the program's name, across restarts) over the key asked for
// later: the program says which key is in force and where it is changed, and a change through the
// settings is refused with that, leaving the desktop's key working.
TEST_F(KdeHotkey, TheKeyTheDesktopKeepsIsReportedAndStaysInForce) {
  start("Alt+Space");
  ASSERT_EQ(status().value("hotkey", ""), "Alt+Space");
  stop();

  start("Ctrl+Shift+K");
  json reported = status();
  EXPECT_EQ(reported.value("active", false), true) << reported.dump();
  EXPECT_EQ(reported.value("hotkey", ""), "Alt+Space") << reported.dump();
  EXPECT_EQ(reported.value("asked", ""), "Ctrl+Shift+K") << reported.dump();
  EXPECT_EQ(reported.value("set_in", ""), "System Settings > Shortcuts") << reported.dump();

  const json changed = invoke("change_hotkey", {{"newHotkey", "Ctrl+Alt+J"}});
  EXPECT_EQ(changed.value("error", ""),
            "Invalid hotkey 'Ctrl+Alt+J': the desktop keeps Alt+Space as PimVorra's hotkey; "
            "change it in System Settings > Shortcuts")
      << changed.dump();
  reported = status();
  EXPECT_EQ(reported.value("hotkey", ""), "Alt+Space") << reported.dump();

  WaylandWindow other("2a7fd0");
  ASSERT_TRUE(other.wait_focused());
  ASSERT_TRUE(send_keys("alt+space"));
  ASSERT_TRUE(wait_overlay_visible(true)) << "the desktop's key stays in force";
  ASSERT_TRUE(send_keys("alt+space"));
  ASSERT_TRUE(wait_overlay_visible(false));
}

// The first session reports a key that another program holds as bound although KDE stored
// nothing: the program reads the binding back before it reports a hotkey, so it says that none is
// active and where to set one. KDE then keeps "no key" for the shortcut, which a change through
// the program cannot undo: the change is refused with where to set it.
TEST_F(KdeHotkey, AKeyAnotherProgramHoldsIsNotReportedActive) {
  OtherProgramsShortcut other("otherprogram", "CTRL+ALT+j");
  ASSERT_EQ(other.outcome(), "Ctrl+Alt+J");
  ASSERT_TRUE(forget_kde_binding());

  start("Ctrl+Alt+J");
  json reported = status();
  EXPECT_EQ(reported.value("active", true), false) << reported.dump();
  EXPECT_EQ(reported.value("hotkey", ""), "Ctrl+Alt+J") << reported.dump();
  EXPECT_EQ(reported.value("taken", false), true) << reported.dump();
  EXPECT_EQ(reported.value("set_in", ""), "System Settings > Shortcuts") << reported.dump();

  WaylandWindow window("7a2ad0");
  ASSERT_TRUE(window.wait_focused());
  ASSERT_TRUE(send_keys("ctrl+alt+j"));
  EXPECT_FALSE(wait_overlay_visible(true, 1500ms)) << "the key is the other program's";

  const json changed = invoke("change_hotkey", {{"newHotkey", "Alt+Space"}});
  EXPECT_EQ(changed.value("error", ""),
            "Invalid hotkey 'Alt+Space': the desktop keeps no key for PimVorra's hotkey; set one "
            "in System Settings > Shortcuts")
      << changed.dump();
  reported = status();
  EXPECT_EQ(reported.value("active", true), false) << reported.dump();
}

}  // namespace
}  // namespace pv::desktop
