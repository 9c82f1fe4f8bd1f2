/*
 * Checks how tray clicks, tray menu choices and hotkey changes turn into window calls, an exit
 * request and tooltip texts. The fixture's window, exit handler and fake shortcuts write into one
 * shared journal, and a test compares its lines after each action. Taking the lines also empties
 * the journal, so each comparison covers only what happened since the last one. Tooltip texts go
 * to a separate list through a callback that has to be registered with the App before the hotkey
 * changes.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/app_manifest.hpp"
#include "lib/hotkey_commands.hpp"
#include "lib/tray_handlers.hpp"
#include "support/scripted_window.hpp"
#include "support/temp_dir.hpp"

namespace pv {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Ev = TrayIconEvent;

// Builds a real App on a temporary folder with a single scripted window, "main", and one worker of
// each kind.
class TrayHandlers : public ::testing::Test {
 protected:
  TrayHandlers() {
    AppConfig config;
    config.data_dir = dir.path();
    config.log_dir = dir.path() / "logs";
    config.events = std::make_shared<test::JournalSink>(journal);
    config.workers = 1;
    config.blocking_workers = 1;
    app = std::make_unique<App>(std::move(config));
    main = std::make_shared<test::ScriptedWindow>("main", journal);
    windows->windows["main"] = main;
    app->set_windows(windows);
    // Records the exit code instead of ending the process, so the test can go on after "quit".
    app->set_exit_handler([this](int code) { journal->add("exit " + std::to_string(code)); });
  }

  // dir, journal and windows come before app in the class, so the constructor can use them and
  // they are destroyed only after the App that refers to them.
  test::TempDir dir;
  std::shared_ptr<test::Journal> journal = std::make_shared<test::Journal>();
  std::shared_ptr<test::ScriptedWindows> windows = std::make_shared<test::ScriptedWindows>();
  std::shared_ptr<test::ScriptedWindow> main;
  std::unique_ptr<App> app;
};

// Kind, button and state must all match. One physical click reports both Down and Up, so reacting
// to Up alone shows the window once, and a double click adds nothing of its own.
TEST_F(TrayHandlers, OnlyTheLeftButtonReleaseShowsTheMainWindow) {
  struct Case {
    Ev event;
    bool shows;
  };
  const Case cases[] = {
      {{Ev::Kind::Click, Ev::Button::Left, Ev::ButtonState::Up}, true},
      {{Ev::Kind::Click, Ev::Button::Left, Ev::ButtonState::Down}, false},
      {{Ev::Kind::Click, Ev::Button::Right, Ev::ButtonState::Up}, false},
      {{Ev::Kind::Click, Ev::Button::Middle, Ev::ButtonState::Up}, false},
      {{Ev::Kind::DoubleClick, Ev::Button::Left, Ev::ButtonState::Up}, false},
      {{Ev::Kind::Enter, Ev::Button::Left, Ev::ButtonState::Up}, false},
      {{Ev::Kind::Move, Ev::Button::Left, Ev::ButtonState::Up}, false},
      {{Ev::Kind::Leave, Ev::Button::Left, Ev::ButtonState::Up}, false},
  };
  for (const auto& c : cases) {
    on_tray_icon_event(*app, c.event);
    // Taken once for each event, so a line left over from one case cannot satisfy or spoil the
    // next.
    const auto lines = journal->take();
    if (c.shows) {
      EXPECT_THAT(lines, ElementsAre("main.show", "main.set_focus"));
    } else {
      EXPECT_THAT(lines, IsEmpty())
          << static_cast<int>(c.event.kind) << " " << static_cast<int>(c.event.button);
    }
  }
}

TEST_F(TrayHandlers, MenuItems) {
  on_tray_menu_event(*app, {"settings"});
  EXPECT_THAT(journal->take(), ElementsAre("main.show", "main.set_focus"));

  // Focus is asked for even when showing failed.
  main->failing = {"show"};
  on_tray_menu_event(*app, {"settings"});
  EXPECT_THAT(journal->take(), ElementsAre("main.show", "main.set_focus"));

  on_tray_menu_event(*app, {"quit"});
  EXPECT_THAT(journal->take(), ElementsAre("exit 0"));

  // Ids are compared exactly.
  on_tray_menu_event(*app, {"Quit"});
  // An unknown id is ignored without an error, just like "Quit", which differs from "quit" only in
  // case.
  on_tray_menu_event(*app, {"other"});
  EXPECT_THAT(journal->take(), IsEmpty());

  // With no main window left, "settings" must do nothing: no call is recorded and the handler
  // returns normally.
  windows->windows.clear();
  on_tray_menu_event(*app, {"settings"});
  EXPECT_THAT(journal->take(), IsEmpty());
}

TEST_F(TrayHandlers, BuildsTheProgramsTray) {
  // The manifest holds only a pointer to the icon, so the icon has to live at least as long as the
  // manifest; static storage ensures that.
  static const WindowIcon icon{};
  AppManifest manifest;
  manifest.default_window_icon = &icon;
  TrayConfig seen;
  auto tray =
      build_app_tray(*app, manifest, [&](TrayConfig config) -> Result<std::unique_ptr<Tray>> {
        // The factory keeps the configuration for the checks below and reports success with a null
        // tray, so no desktop tray is needed.
        seen = std::move(config);
        return std::unique_ptr<Tray>{};
      });
  ASSERT_TRUE(tray);
  // Built before any hotkey is registered.
  EXPECT_EQ(seen.tooltip, "PimVorra \u2014 no hotkey registered");
  // A left click must reach the icon handler, which shows the main window, instead of opening the
  // menu.
  EXPECT_FALSE(seen.menu_on_left_click);
  EXPECT_EQ(seen.icon_rgba.size(), 4096u);
  ASSERT_EQ(seen.menu.size(), 3u);
  EXPECT_EQ(seen.menu[0].id, "settings");
  EXPECT_EQ(seen.menu[0].text, "Open Settings");
  EXPECT_TRUE(seen.menu[0].enabled);
  EXPECT_EQ(seen.menu[1].kind, TrayMenuItem::Kind::Separator);
  EXPECT_EQ(seen.menu[2].id, "quit");
  EXPECT_EQ(seen.menu[2].text, "Quit PimVorra");

  // The handlers reach this App.
  seen.on_menu({"quit"});
  seen.on_icon({Ev::Kind::Click, Ev::Button::Left, Ev::ButtonState::Up});
  EXPECT_THAT(journal->take(), ElementsAre("exit 0", "main.show", "main.set_focus"));

  // The icon is required: the factory here would succeed, so the failure comes from build_app_tray
  // itself.
  manifest.default_window_icon = nullptr;
  EXPECT_FALSE(build_app_tray(*app, manifest, [](TrayConfig) -> Result<std::unique_ptr<Tray>> {
    return std::unique_ptr<Tray>{};
  }));
}

TEST(TrayTooltipText, NamesTheHotkeyInForceOrNone) {
  struct Case {
    HotkeyStatus status;
    const char* tooltip;
  };
  HotkeyStatus grabbed;
  grabbed.active = true;
  grabbed.hotkey = "Ctrl+Shift+K";
  HotkeyStatus kept = grabbed;  // the desktop keeps another key than the one asked for
  kept.hotkey = "Ctrl+Alt+J";
  kept.asked = "Alt+Space";
  // This status and the next carry a hotkey but leave `active` unset, so the tooltip names none;
  // the presence of a hotkey text is not enough.
  HotkeyStatus taken;
  taken.hotkey = "Alt+Space";
  taken.taken = true;
  HotkeyStatus unbound;  // nothing registered: the desktop's configuration is to bind it
  unbound.hotkey = "Ctrl+Shift+K";
  unbound.how = "command";
  const Case cases[] = {
      {grabbed, "PimVorra \u2014 Ctrl+Shift+K to search"},
      {kept, "PimVorra \u2014 Ctrl+Alt+J to search"},
      {taken, "PimVorra \u2014 no hotkey registered"},
      {unbound, "PimVorra \u2014 no hotkey registered"},
      {HotkeyStatus{}, "PimVorra \u2014 no hotkey registered"},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_tooltip(c.status), c.tooltip) << c.status.hotkey;
}

// Each change of the hotkey reaches the tooltip, a refused one too (the key in force stays).
TEST_F(TrayHandlers, TheTooltipFollowsTheHotkeyInForce) {
  auto shortcuts = std::make_shared<test::FakeShortcuts>(journal);
  app->set_shortcuts(shortcuts);
  std::vector<std::string> tooltips;
  app->manage(std::make_shared<TrayTooltip>(
      TrayTooltip{[&](const std::string& text) { tooltips.push_back(text); }}));
  ASSERT_TRUE(shortcuts->register_shortcut("Alt+Space"));
  show_hotkey_in_tray(*app);
  ASSERT_TRUE(change_hotkey(*app, "Ctrl+Shift+K"));
  // Makes the fake refuse this one key, so change_hotkey fails while Ctrl+Shift+K stays
  // registered.
  shortcuts->refused["Super+F5"] = "Super+F5 is already taken by another program";
  EXPECT_FALSE(change_hotkey(*app, "Super+F5"));
  // Three texts for three steps: the first display, the successful change and the refused one. The
  // last two are equal because the refusal writes the tooltip again with the key still in force.
  EXPECT_THAT(tooltips, ElementsAre("PimVorra \u2014 Alt+Space to search",
                                    "PimVorra \u2014 Ctrl+Shift+K to search",
                                    "PimVorra \u2014 Ctrl+Shift+K to search"));

  // Where the desktop's configuration binds the key, none is registered by the program.
  auto way = std::make_shared<HotkeyWay>();
  way->how = "command";
  app->manage(way);
  // The change succeeds although the program registers nothing, so success alone does not mean
  // that a key is in force; the tooltip has to say so.
  ASSERT_TRUE(change_hotkey(*app, "Ctrl+Alt+J"));
  EXPECT_EQ(tooltips.back(), "PimVorra \u2014 no hotkey registered");
}

}  // namespace
}  // namespace pv
