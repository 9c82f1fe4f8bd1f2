// The hotkey on KDE Plasma's Wayland session as its users have it: real KWin (kwin_wayland
// --virtual) with xdg-desktop-portal-kde, kglobalaccel and KRunner holding Alt+Space, inside
// scripts/wayland-session kde. The program binds its hotkey through the global-shortcuts portal,
// so the key pressed through KWin's own input toggles the overlay while a native Wayland window,
// which no X grab hears, has the focus; it reports the key the desktop keeps, binds a key chosen
// in its settings where the desktop keeps none, follows a key set in System Settings at once, and
// a start opens none of the desktop's windows.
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
    // Each test begins as the program's first start: whatever an earlier one left KDE keeping.
    ASSERT_TRUE(forget_kde_binding());
  }

  // With the test page, or (`interface`) with the real interface, whose overlay comes up once,
  // with the focus in its prompt, when it is ready.
  void start(const std::string& hotkey, bool interface = false) {
    home_ = std::make_unique<TempHome>();
    home_->write_settings(complete_settings({{"hotkey", hotkey}}));
    program_ = Program::start(*home_, interface ? PIMVORRA_UI_TEST_PROGRAM : PIMVORRA_TEST_PROGRAM);
    if (!interface) {
      ASSERT_TRUE(program_->wait_pages_loaded());
      return;
    }
    ASSERT_TRUE(program_->wait_windows(
        [](const json& w) {
          return w["overlay"].value("visible", false) && w["overlay"].value("focused", false);
        },
        30s))
        << program_->windows().dump();
    ASSERT_TRUE(program_->wait_page(
        "overlay", "document.activeElement?.getAttribute('aria-label') === 'Prompt'"));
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
    const std::string script = "try { return {ok: await window.__PIMVORRA__.invoke(" +
                               json(command).dump() + ", " + args.dump() +
                               ")}; } catch (e) { return {error: e}; }";
    return program_->eval("main", script).value_or(json{{"error", "no reply"}});
  }
  json status() { return invoke("get_hotkey_status").value("ok", json()); }
  bool wait_status(const std::string& hotkey, bool active) {
    return wait_until(
        [&] {
          const json now = status();
          return now.value("hotkey", "") == hotkey && now.value("active", !active) == active;
        },
        10s);
  }

  // `keys` toggle the overlay, shown and hidden again, while a Wayland window has the focus.
  void expect_toggles(const std::string& keys, int rounds = 1) {
    WaylandWindow other("d01f2a");
    ASSERT_TRUE(other.wait_focused());
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(keys + ", round " + std::to_string(round));
      ASSERT_TRUE(other.wait_focused()) << "the Wayland window did not get the focus back";
      ASSERT_TRUE(send_keys(keys));
      ASSERT_TRUE(wait_overlay_visible(true)) << program_->windows().dump();
      EXPECT_TRUE(program_->wait_windows([](const json& w) {
        return w["overlay"].value("focused", false);
      })) << program_->windows().dump();
      ASSERT_TRUE(send_keys(keys));
      ASSERT_TRUE(wait_overlay_visible(false)) << program_->windows().dump();
    }
  }
  // `keys` leave the overlay hidden (another program's, or nobody's).
  void expect_no_toggle(const std::string& keys) {
    WaylandWindow other("7a2ad0");
    ASSERT_TRUE(other.wait_focused());
    ASSERT_TRUE(send_keys(keys));
    EXPECT_FALSE(wait_overlay_visible(true, 1500ms)) << keys << " toggled the overlay";
  }

  std::unique_ptr<TempHome> home_;
  std::unique_ptr<Program> program_;
};

TEST_F(KdeHotkey, ThePortalsKeyTogglesTheOverlayWhileAWaylandWindowHasTheFocus) {
  start("Ctrl+Shift+K");
  const json reported = status();
  EXPECT_EQ(reported.value("active", false), true) << reported.dump();
  EXPECT_EQ(reported.value("hotkey", ""), "Ctrl+Shift+K") << reported.dump();
  EXPECT_EQ(kde_shortcut_owner_name(), "PimVorra") << "the name System Settings lists it under";
  // The windows are X11 windows on XWayland, where keep-above and the focus on show hold.
  EXPECT_NE(program_->windows()["overlay"].value("xid", 0UL), 0UL);
  expect_toggles("ctrl+shift+k", 3);
}

// The portal answers every BindShortcuts by opening KDE's shortcut settings, which take the focus
// from the overlay: three starts, the first one's binding included, open none, and what the user
// types goes into the overlay's prompt.
TEST_F(KdeHotkey, AStartOpensNoDesktopWindowAndTheOverlayKeepsTheKeys) {
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("start " + std::to_string(run));
    start("Ctrl+Shift+K", true);
    // The main page loads once it is first shown: the overlay's asks.
    const json reported =
        program_->page("overlay", "return await window.__PIMVORRA__.invoke('get_hotkey_status');");
    ASSERT_EQ(reported.value("hotkey", ""), "Ctrl+Shift+K") << reported.dump();
    // The settings module appears a second or two after a BindShortcuts.
    EXPECT_FALSE(wait_until(kde_shortcut_settings_open, 3s)) << "the desktop opened its settings";
    ASSERT_TRUE(send_keys("p"));
    ASSERT_TRUE(send_keys("v"));
    EXPECT_TRUE(program_->wait_page(
        "overlay", "document.querySelector('textarea[aria-label=Prompt]')?.value === 'pv'"))
        << program_->page("overlay", "return document.querySelector('textarea')?.value;");
    EXPECT_TRUE(program_->windows()["overlay"].value("focused", false))
        << program_->windows().dump();
    stop();
  }
}

// What the user types as soon as the hotkey has brought the overlay up is the prompt's, from the
// first key on, each time. The hotkey's modifiers reach the focused overlay before KDE takes the
// combination, and the hotkey hides the overlay while the page is still answering them: the
// first key typed after the next show was lost to them, most times.
TEST_F(KdeHotkey, KeysTypedRightAfterTheHotkeyAllReachThePrompt) {
  start("Ctrl+Shift+U", true);
  WaylandWindow other("2a6fd0");
  const std::string prompt = "document.querySelector('textarea[aria-label=Prompt]')";
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(other.wait_focused()) << "the Wayland window did not get the focus back";
    ASSERT_TRUE(wait_overlay_visible(false)) << program_->windows().dump();
    ASSERT_TRUE(send_keys("ctrl+shift+u"));
    ASSERT_TRUE(program_->wait_windows([](const json& w) {
      return w["overlay"].value("visible", false) && w["overlay"].value("focused", false);
    })) << program_->windows().dump();
    for (const char* key : {"a", "b", "c"}) ASSERT_TRUE(send_keys(key));
    EXPECT_TRUE(program_->wait_page("overlay", prompt + "?.value === 'abc'", 5s))
        << "the prompt holds '" << program_->page("overlay", "return " + prompt + "?.value;")
        << "'; the other window saw: " << other.keys();
    // Emptied, then hidden by the hotkey while the overlay has the focus.
    program_->page("overlay", "const el = " + prompt +
                                  "; el.focus(); el.select(); document.execCommand('delete'); "
                                  "return true;");
    ASSERT_TRUE(program_->wait_page("overlay", prompt + "?.value === ''"));
    ASSERT_TRUE(send_keys("ctrl+shift+u"));
  }
}

// KDE keeps a binding it stored (under the program's name, across restarts) over the key asked for
// at start-up: the program says which key is in force and where it is changed. A change through
// the settings replaces the key in force: the new one works at once, the old one no longer.
TEST_F(KdeHotkey, TheKeyTheDesktopKeepsIsReportedAndAChangeReplacesIt) {
  start("Ctrl+Shift+K");
  ASSERT_EQ(status().value("hotkey", ""), "Ctrl+Shift+K");
  stop();

  start("Ctrl+Alt+J");
  json reported = status();
  EXPECT_EQ(reported.value("active", false), true) << reported.dump();
  EXPECT_EQ(reported.value("hotkey", ""), "Ctrl+Shift+K") << reported.dump();
  EXPECT_EQ(reported.value("asked", ""), "Ctrl+Alt+J") << reported.dump();
  EXPECT_EQ(reported.value("set_in", ""), "System Settings > Shortcuts") << reported.dump();

  EXPECT_EQ(invoke("change_hotkey", {{"newHotkey", "Ctrl+Alt+J"}}), json({{"ok", nullptr}}));
  reported = status();
  EXPECT_EQ(reported.value("hotkey", ""), "Ctrl+Alt+J") << reported.dump();
  EXPECT_EQ(reported.value("asked", "-"), "") << reported.dump();
  expect_toggles("ctrl+alt+j");
  expect_no_toggle("ctrl+shift+k");
}

// KRunner holds Alt+Space, the default: KDE stores no key for the program. The program says that
// Alt+Space is KRunner's; a key chosen in the settings becomes the desktop's binding and works at
// once, and the next start finds it kept. A key another program holds is refused, naming it.
TEST_F(KdeHotkey, WithKRunnerHoldingAltSpaceAKeyChosenInTheSettingsWorksAtOnce) {
  start("Alt+Space");
  json reported = status();
  EXPECT_EQ(reported.value("active", true), false) << reported.dump();
  EXPECT_EQ(reported.value("hotkey", ""), "Alt+Space") << reported.dump();
  EXPECT_EQ(reported.value("taken", false), true) << reported.dump();
  EXPECT_EQ(reported.value("error", ""), "Alt+Space is already taken by another program (KRunner)")
      << reported.dump();

  const json refused = invoke("change_hotkey", {{"newHotkey", "alt+space"}});
  EXPECT_EQ(refused.value("error", ""),
            "Invalid hotkey 'alt+space': alt+space is already taken by another program (KRunner)")
      << refused.dump();
  EXPECT_EQ(invoke("change_hotkey", {{"newHotkey", "Ctrl+Shift+K"}}), json({{"ok", nullptr}}));
  reported = status();
  EXPECT_EQ(reported.value("active", false), true) << reported.dump();
  EXPECT_EQ(reported.value("hotkey", ""), "Ctrl+Shift+K") << reported.dump();
  expect_toggles("ctrl+shift+k");
  stop();

  start("Ctrl+Shift+K");
  reported = status();
  EXPECT_EQ(reported.value("active", false), true) << reported.dump();
  EXPECT_EQ(reported.value("asked", "-"), "") << reported.dump();
  expect_toggles("ctrl+shift+k");
}

// A key set in System Settings > Shortcuts while the program runs is in force at once: the status
// and the stored setting name it, and it toggles the overlay; a key taken away there leaves none.
TEST_F(KdeHotkey, AKeySetInSystemSettingsWorksAtOnceAndIsShown) {
  start("Alt+Space");
  ASSERT_EQ(status().value("active", true), false);

  ASSERT_TRUE(set_kde_key_as_system_settings("Ctrl+Alt+J"));
  ASSERT_TRUE(wait_status("Ctrl+Alt+J", true)) << status().dump();
  EXPECT_EQ(status().value("error", "-"), "");
  const json settings = invoke("get_settings").value("ok", json());
  EXPECT_EQ(settings.value("hotkey", ""), "Ctrl+Alt+J") << settings.dump();
  expect_toggles("ctrl+alt+j");

  ASSERT_TRUE(set_kde_key_as_system_settings(""));
  ASSERT_TRUE(wait_status("Ctrl+Alt+J", false)) << status().dump();
  expect_no_toggle("ctrl+alt+j");
}

// The first session reports a key that another program holds as bound although KDE stored
// nothing: the program asks KDE what it keeps before it reports a hotkey, so it says that none is
// active and which program holds the key.
TEST_F(KdeHotkey, AKeyAnotherProgramHoldsIsNotReportedActive) {
  OtherProgramsShortcut other("otherprogram", "CTRL+ALT+j");
  ASSERT_EQ(other.outcome(), "Ctrl+Alt+J");
  ASSERT_TRUE(forget_kde_binding());

  start("Ctrl+Alt+J");
  const json reported = status();
  EXPECT_EQ(reported.value("active", true), false) << reported.dump();
  EXPECT_EQ(reported.value("hotkey", ""), "Ctrl+Alt+J") << reported.dump();
  EXPECT_EQ(reported.value("taken", false), true) << reported.dump();
  EXPECT_EQ(reported.value("error", ""),
            "Ctrl+Alt+J is already taken by another program (otherprogram)")
      << reported.dump();
  EXPECT_EQ(reported.value("set_in", ""), "System Settings > Shortcuts") << reported.dump();
  expect_no_toggle("ctrl+alt+j");
}

}  // namespace
}  // namespace pv::desktop
