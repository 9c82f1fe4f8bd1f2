#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/app_manifest.hpp"
#include "lib/tray_handlers.hpp"
#include "support/scripted_window.hpp"
#include "support/temp_dir.hpp"

namespace pv {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Ev = TrayIconEvent;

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
    app->set_exit_handler([this](int code) { journal->add("exit " + std::to_string(code)); });
  }

  test::TempDir dir;
  std::shared_ptr<test::Journal> journal = std::make_shared<test::Journal>();
  std::shared_ptr<test::ScriptedWindows> windows = std::make_shared<test::ScriptedWindows>();
  std::shared_ptr<test::ScriptedWindow> main;
  std::unique_ptr<App> app;
};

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
    const auto lines = journal->take();
    if (c.shows) {
      EXPECT_THAT(lines, ElementsAre("emit main:show null", "main.show", "main.set_focus"));
    } else {
      EXPECT_THAT(lines, IsEmpty())
          << static_cast<int>(c.event.kind) << " " << static_cast<int>(c.event.button);
    }
  }
}

TEST_F(TrayHandlers, MenuItems) {
  on_tray_menu_event(*app, {"settings"});
  EXPECT_THAT(journal->take(), ElementsAre("emit main:show null", "main.show", "main.set_focus"));

  // Focus is asked for even when showing failed.
  main->failing = {"show"};
  on_tray_menu_event(*app, {"settings"});
  EXPECT_THAT(journal->take(), ElementsAre("emit main:show null", "main.show", "main.set_focus"));

  on_tray_menu_event(*app, {"quit"});
  EXPECT_THAT(journal->take(), ElementsAre("exit 0"));

  // Ids are compared exactly.
  on_tray_menu_event(*app, {"Quit"});
  on_tray_menu_event(*app, {"other"});
  EXPECT_THAT(journal->take(), IsEmpty());

  windows->windows.clear();
  on_tray_menu_event(*app, {"settings"});
  EXPECT_THAT(journal->take(), IsEmpty());
}

TEST_F(TrayHandlers, BuildsTheProgramsTray) {
  static const WindowIcon icon{};
  AppManifest manifest;
  manifest.default_window_icon = &icon;
  TrayConfig seen;
  auto tray =
      build_app_tray(*app, manifest, [&](TrayConfig config) -> Result<std::unique_ptr<Tray>> {
        seen = std::move(config);
        return std::unique_ptr<Tray>{};
      });
  ASSERT_TRUE(tray);
  EXPECT_EQ(seen.tooltip, "PimVorra \u2014 Alt+Space to search");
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
  EXPECT_THAT(journal->take(),
              ElementsAre("exit 0", "emit main:show null", "main.show", "main.set_focus"));

  manifest.default_window_icon = nullptr;
  EXPECT_FALSE(build_app_tray(*app, manifest, [](TrayConfig) -> Result<std::unique_ptr<Tray>> {
    return std::unique_ptr<Tray>{};
  }));
}

}  // namespace
}  // namespace pv
