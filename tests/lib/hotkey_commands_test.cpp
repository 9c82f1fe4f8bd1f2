#include "lib/hotkey_commands.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/settings.hpp"
#include "framework/log.hpp"
#include "lib/app_windows.hpp"
#include "support/scripted_window.hpp"
#include "support/temp_dir.hpp"

namespace pv {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class HotkeyCommands : public ::testing::Test {
 protected:
  HotkeyCommands() {
    AppConfig config;
    config.data_dir = dir.path();
    config.log_dir = dir.path() / "logs";
    config.events = std::make_shared<test::JournalSink>(journal);
    config.workers = 1;
    config.blocking_workers = 1;
    app = std::make_unique<App>(std::move(config));
    overlay = std::make_shared<test::ScriptedWindow>("overlay", journal);
    windows->windows["overlay"] = overlay;
    app->set_windows(windows);
    app->set_shortcuts(shortcuts);
    shortcuts->set_handler(
        [this](const Shortcut& s, ShortcutState st) { on_global_shortcut(*app, s, st); });
  }

  test::TempDir dir;
  std::shared_ptr<test::Journal> journal = std::make_shared<test::Journal>();
  std::shared_ptr<test::ScriptedWindows> windows = std::make_shared<test::ScriptedWindows>();
  std::shared_ptr<test::ScriptedWindow> overlay;
  std::shared_ptr<test::FakeShortcuts> shortcuts = std::make_shared<test::FakeShortcuts>(journal);
  std::unique_ptr<App> app;
};

TEST_F(HotkeyCommands, PressShowsHiddenOverlayAfterTellingThePage) {
  ASSERT_TRUE(shortcuts->register_shortcut("Alt+Space"));
  journal->take();
  shortcuts->fire(ShortcutState::Pressed);
  EXPECT_THAT(journal->take(),
              ElementsAre("emit overlay:hotkey-show null", "overlay.show", "overlay.set_focus"));
  EXPECT_TRUE(overlay->visible);

  // A release does nothing; the next press hides the overlay without an event.
  shortcuts->fire(ShortcutState::Released);
  EXPECT_THAT(journal->take(), IsEmpty());
  shortcuts->fire(ShortcutState::Pressed);
  EXPECT_THAT(journal->take(), ElementsAre("overlay.hide"));
  EXPECT_FALSE(overlay->visible);
}

TEST_F(HotkeyCommands, FailuresDoNotStopLaterSteps) {
  struct Case {
    std::vector<std::string> failing;
    bool visible;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // A failed query counts as hidden.
      {{"is_visible"},
       true,
       {"emit overlay:hotkey-show null", "overlay.show", "overlay.set_focus"}},
      {{"show"}, false, {"emit overlay:hotkey-show null", "overlay.show", "overlay.set_focus"}},
      {{"show", "set_focus"},
       false,
       {"emit overlay:hotkey-show null", "overlay.show", "overlay.set_focus"}},
      {{"hide"}, true, {"overlay.hide"}},
  };
  for (const auto& c : cases) {
    overlay->failing = {c.failing.begin(), c.failing.end()};
    overlay->visible = c.visible;
    journal->take();
    toggle_overlay(*app);
    EXPECT_EQ(journal->take(), c.expected) << ::testing::PrintToString(c.failing);
  }
}

// A second start of the program brings the overlay up as the hotkey does, but never hides it.
TEST_F(HotkeyCommands, AnotherStartShowsTheOverlayOrFocusesIt) {
  for (bool visible : {false, true}) {
    overlay->visible = visible;
    journal->take();
    show_overlay_for_another_start(*app);
    const std::vector<std::string> hidden_steps = {"emit overlay:hotkey-show null", "overlay.show",
                                                   "overlay.set_focus"};
    const std::vector<std::string> shown_steps = {"overlay.set_focus"};
    EXPECT_EQ(journal->take(), visible ? shown_steps : hidden_steps);
    EXPECT_TRUE(overlay->visible);
  }
}

TEST_F(HotkeyCommands, NoOverlayMeansNothingHappens) {
  windows->windows.clear();
  toggle_overlay(*app);
  EXPECT_THAT(journal->take(), IsEmpty());
  app->set_windows(nullptr);
  toggle_overlay(*app);
  EXPECT_THAT(journal->take(), IsEmpty());
}

// Each change tells the pages where the hotkey stands.
constexpr const char* kActiveCtrlShiftK =
    R"(emit hotkey:status {"active":true,"hotkey":"Ctrl+Shift+K","taken":false,"error":"",)"
    R"("asked":"","set_in":""})";

TEST_F(HotkeyCommands, ChangeHotkeyReplacesTheRegisteredOne) {
  ASSERT_TRUE(shortcuts->register_shortcut("Alt+Space"));
  journal->take();
  ASSERT_TRUE(change_hotkey(*app, "Ctrl+Shift+K"));
  EXPECT_THAT(journal->take(),
              ElementsAre("unregister_all", "register Ctrl+Shift+K", kActiveCtrlShiftK));
  ASSERT_EQ(shortcuts->registered().size(), 1u);
  EXPECT_EQ(shortcuts->registered()[0].text, "Ctrl+Shift+K");

  // The same text again: released and registered again.
  ASSERT_TRUE(change_hotkey(*app, "Ctrl+Shift+K"));
  EXPECT_EQ(shortcuts->registered().size(), 1u);
}

TEST_F(HotkeyCommands, ARefusedChangeKeepsTheWorkingHotkey) {
  ASSERT_TRUE(shortcuts->register_shortcut("Ctrl+Shift+K"));
  journal->take();

  // A text that names no key is refused before anything is released; the text reaches the
  // parser untrimmed, and the rejection quotes it as received.
  auto bad = change_hotkey(*app, "Ctrl+NoSuchKey");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid hotkey 'Ctrl+NoSuchKey': unknown key name 'NoSuchKey'");
  EXPECT_THAT(journal->take(), ElementsAre(kActiveCtrlShiftK));

  // A combination the system refuses: the one in force before is registered again.
  shortcuts->refused["Alt+Space"] = "Alt+Space is already taken by another program (test)";
  bad = change_hotkey(*app, "Alt+Space");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "Invalid hotkey 'Alt+Space': Alt+Space is already taken by another "
            "program (test)");
  EXPECT_THAT(journal->take(), ElementsAre("unregister_all", "register Alt+Space",
                                           "register Ctrl+Shift+K", kActiveCtrlShiftK));
  EXPECT_EQ(hotkey_status(*app).hotkey, "Ctrl+Shift+K");

  // When the old one cannot be had again either, none is active, and the status names it.
  shortcuts->refused["Ctrl+Shift+K"] = "Ctrl+Shift+K is already taken by another program (test)";
  bad = change_hotkey(*app, "Alt+Space");
  ASSERT_FALSE(bad);
  const HotkeyStatus none = hotkey_status(*app);
  EXPECT_FALSE(none.active);
  EXPECT_EQ(none.hotkey, "Ctrl+Shift+K");
  EXPECT_TRUE(none.taken);

  shortcuts->unregister_error = "the X server went away";
  journal->take();
  bad = change_hotkey(*app, "Ctrl+K");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Failed to unregister shortcuts: the X server went away");
  EXPECT_EQ(journal->take().front(), "unregister_all") << "nothing is registered";
}

// A desktop's shortcut portal keeps the binding it stored over the key asked for: the status names
// the key in force with the one asked for, and a change to another key is refused with the key the
// desktop keeps and where the user changes it, which stays in force.
TEST_F(HotkeyCommands, TheKeyADesktopKeepsIsReportedAndAChangeItOverridesIsRefused) {
  shortcuts->kept = "Ctrl+Alt+J";
  shortcuts->place = "System Settings > Shortcuts";
  ASSERT_TRUE(shortcuts->register_shortcut("Alt+Space"));
  HotkeyStatus status = hotkey_status(*app);
  EXPECT_TRUE(status.active);
  EXPECT_EQ(status.hotkey, "Ctrl+Alt+J");
  EXPECT_EQ(status.asked, "Alt+Space");
  EXPECT_EQ(status.set_in, "System Settings > Shortcuts");
  journal->take();

  auto changed = change_hotkey(*app, "Ctrl+Shift+K");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(),
            "Invalid hotkey 'Ctrl+Shift+K': the desktop keeps Ctrl+Alt+J as PimVorra's hotkey; "
            "change it in System Settings > Shortcuts");
  status = hotkey_status(*app);
  EXPECT_TRUE(status.active);
  EXPECT_EQ(status.hotkey, "Ctrl+Alt+J");
  EXPECT_EQ(journal->take().back(),
            R"(emit hotkey:status {"active":true,"hotkey":"Ctrl+Alt+J","taken":false,"error":"",)"
            R"("asked":"Ctrl+Shift+K","set_in":"System Settings > Shortcuts"})");

  // Asking for the key the desktop keeps (in other words) is a change that holds.
  ASSERT_TRUE(change_hotkey(*app, "alt+ctrl+j"));
  status = hotkey_status(*app);
  EXPECT_EQ(status.hotkey, "alt+ctrl+j");
  EXPECT_EQ(status.asked, "");
}

// The user changes the key in the desktop's own settings while the program runs: the stored
// setting follows a key in force (so the settings page shows it and the next start asks for it),
// and the pages hear the new status; a key taken away leaves none active, naming the one set up.
TEST_F(HotkeyCommands, AKeyTheDesktopsSettingsChangeIsStoredAndReported) {
  shortcuts->place = "System Settings > Shortcuts";
  shortcuts->set_change_handler(
      [this](const std::string& why) { follow_desktop_hotkey(*app, why); });
  AppSettings settings = default_app_settings();
  settings.hotkey = "Alt+Space";
  settings.overlay_width = 640;
  ASSERT_TRUE(save_settings(*app, settings));
  ASSERT_TRUE(shortcuts->register_shortcut("Alt+Space"));
  journal->take();

  shortcuts->desktop_sets("Ctrl+Shift+K");
  auto stored = get_settings(*app);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->hotkey, "Ctrl+Shift+K");
  EXPECT_EQ(stored->overlay_width, 640u) << "the other settings stay";
  EXPECT_THAT(journal->take(),
              ElementsAre("emit settings:changed null",
                          R"(emit hotkey:status {"active":true,"hotkey":"Ctrl+Shift+K",)"
                          R"("taken":false,"error":"","asked":"",)"
                          R"("set_in":"System Settings > Shortcuts"})"));

  // The same key in other words is what is stored already: nothing is written.
  shortcuts->desktop_sets("shift+ctrl+k");
  EXPECT_EQ(get_settings(*app)->hotkey, "Ctrl+Shift+K");
  EXPECT_THAT(journal->take(), ElementsAre(::testing::StartsWith("emit hotkey:status")));

  shortcuts->desktop_sets("", "the desktop keeps no key for PimVorra's hotkey");
  const HotkeyStatus status = hotkey_status(*app);
  EXPECT_FALSE(status.active);
  EXPECT_EQ(status.hotkey, "Ctrl+Shift+K");
  EXPECT_EQ(status.error, "the desktop keeps no key for PimVorra's hotkey");
  EXPECT_EQ(get_settings(*app)->hotkey, "Ctrl+Shift+K") << "the setting still names it";
}

TEST_F(HotkeyCommands, FallbackRegistersAltSpaceAndSaysOnceWhenNoHotkeyIsActive) {
  struct Case {
    const char* refused;
    const char* error;
    bool alt_space_taken;
    std::vector<std::string> lines;  // the warnings, in order
    bool tried;                      // Alt+Space is tried
    bool registered;                 // and ends up registered
  };
  const Case cases[] = {
      {"Ctrl+NoSuchKey",
       "unknown key name 'NoSuchKey'",
       false,
       {"WARN pimvorra_lib Failed to register hotkey 'Ctrl+NoSuchKey': unknown key name "
        "'NoSuchKey'. Falling back to Alt+Space."},
       true,
       true},
      {"Ctrl+NoSuchKey",
       "unknown key name 'NoSuchKey'",
       true,
       {"WARN pimvorra_lib Failed to register hotkey 'Ctrl+NoSuchKey': unknown key name "
        "'NoSuchKey'. Falling back to Alt+Space.",
        "WARN pimvorra_lib Failed to register hotkey 'Alt+Space': taken. No hotkey is active; "
        "choose another one in the settings."},
       true,
       false},
      // The configured hotkey is the fallback itself (in any case): one warning, no second try.
      {"Alt+Space",
       "taken",
       true,
       {"WARN pimvorra_lib Failed to register hotkey 'Alt+Space': taken. No hotkey is active; "
        "choose another one in the settings."},
       false,
       false},
      {"alt+SPACE",
       "taken",
       true,
       {"WARN pimvorra_lib Failed to register hotkey 'alt+SPACE': taken. No hotkey is active; "
        "choose another one in the settings."},
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.refused) + (c.alt_space_taken ? " with Alt+Space taken" : ""));
    std::vector<std::string> lines;
    log::Config config;
    config.page_sink = [&](log::Level level, std::string_view target, std::string_view message) {
      lines.push_back(std::string(log::level_name(level)) + " " + std::string(target) + " " +
                      std::string(message));
    };
    log::init(std::move(config));
    shortcuts->unregister_all();
    shortcuts->refused.clear();
    if (c.alt_space_taken) shortcuts->refused["Alt+Space"] = "taken";
    journal->take();

    register_fallback_hotkey(*app, c.refused, c.error);
    log::shutdown();

    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(journal->take(), c.tried ? std::vector<std::string>{"register Alt+Space"}
                                       : std::vector<std::string>{});
    EXPECT_EQ(shortcuts->registered().size(), c.registered ? 1u : 0u);
    // What the windows are told: Alt+Space in force, or the configured hotkey and why not.
    const HotkeyStatus status = hotkey_status(*app);
    EXPECT_EQ(status.active, c.registered);
    EXPECT_EQ(status.hotkey, c.registered ? "Alt+Space" : c.refused);
    EXPECT_EQ(status.error, c.registered ? "" : c.error);
  }
}

TEST_F(HotkeyCommands, TheStatusSaysHowTheDesktopBringsTheHotkey) {
  auto way = std::make_shared<HotkeyWay>();
  way->command = "/opt/pv/pimvorra --toggle";
  way->desktop = "sway";
  way->bind_line = [](const std::string& hotkey) { return "bind " + hotkey + " to the command"; };
  app->manage(way);
  struct Case {
    const char* how;
    const char* refused;  // the desktop refuses this text (empty: none)
    bool active;
    const char* bind;
  };
  const Case cases[] = {
      // Nothing is registered with the desktop: never active, and the line to bind the key.
      {"command", "", false, "bind Ctrl+Shift+K to the command"},
      // A desktop shortcut of ours runs the command on the key.
      {"gnome", "", true, ""},
      // The desktop holds the key itself: none is active, and the old one cannot be had again.
      {"gnome", "Ctrl+Shift+K is already taken by another program (window menu)", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.how) + (c.refused[0] ? " refused" : ""));
    way->how = c.how;
    shortcuts->unregister_all();
    shortcuts->refused.clear();
    ASSERT_TRUE(shortcuts->register_shortcut("Alt+Space"));
    if (c.refused[0]) {
      shortcuts->refused["Ctrl+Shift+K"] = c.refused;
      shortcuts->refused["Alt+Space"] = c.refused;
    }
    journal->take();
    EXPECT_EQ(change_hotkey(*app, "Ctrl+Shift+K").has_value(), !c.refused[0]);
    nlohmann::ordered_json expected = {{"active", c.active},
                                       {"hotkey", c.refused[0] ? "Alt+Space" : "Ctrl+Shift+K"},
                                       {"taken", c.refused[0] != 0},
                                       {"error", c.refused[0] ? c.refused : ""},
                                       {"asked", ""},
                                       {"set_in", ""},
                                       {"how", c.how},
                                       {"command", "/opt/pv/pimvorra --toggle"},
                                       {"desktop", "sway"},
                                       {"bind", c.bind}};
    // Each change tells the pages, with the same record that the status command answers.
    const auto events = journal->take();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "emit hotkey:status " + expected.dump());
    nlohmann::ordered_json answered;
    to_json(answered, hotkey_status(*app));
    EXPECT_EQ(answered, expected);
  }
}

}  // namespace
}  // namespace pv
