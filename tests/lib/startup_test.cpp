// The set-up hook against recording windows, a fake shortcut facility and a loopback provider.
#include "lib/startup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands/database.hpp"
#include "lib/states.hpp"
#include "providers/http_client.hpp"
#include "support/recording_server.hpp"
#include "support/recording_window.hpp"
#include "support/scripted_window.hpp"
#include "support/temp_dir.hpp"

namespace pv {
namespace {

class NullTable : public AssetTable {
 public:
  std::optional<std::string> get(std::string_view) const override { return std::nullopt; }
};

// One App with its windows, shortcuts and tray; a case that needs a fresh App makes its own.
struct SetupRig {
  SetupRig() : manifest_(build_app_manifest(table_)) {
    AppConfig config;
    config.data_dir = dir_ / "data";
    app_ = std::make_unique<App>(config);
    windows_ = std::make_shared<test::RecordingWindows>();
    main_ = windows_->map["main"] = std::make_shared<test::RecordingWindow>("main");
    overlay_ = windows_->map["overlay"] = std::make_shared<test::RecordingWindow>("overlay");
    app_->set_windows(windows_);
    journal_ = std::make_shared<test::Journal>();
    shortcuts_ = std::make_shared<test::FakeShortcuts>(journal_);
    app_->set_shortcuts(shortcuts_);
    platform_.build_tray = [this](App&, const AppManifest&) -> Result<void> {
      journal_->add("tray");
      return {};
    };
    platform_.register_fallback_hotkey = [this](App&, const std::string& text, const std::string&) {
      journal_->add("fallback " + text);
    };
  }

  // Settings with the loopback server as the default (custom) provider, plus `extra`.
  void store_settings(nlohmann::json extra) {
    extra["default_provider"] = "loopback";
    auto store = *app_->store("settings.json");
    store->set("app_settings", extra);
    (*app_->store("custom_providers.json"))
        ->set("providers", nlohmann::json::array({{{"id", "loopback"},
                                                   {"name", "L"},
                                                   {"base_url", server_.url() + "/v1"},
                                                   {"requires_key", false}}}));
  }

  test::TempDir dir_;
  NullTable table_;
  AppManifest manifest_;
  std::unique_ptr<App> app_;
  std::shared_ptr<test::RecordingWindows> windows_;
  std::shared_ptr<test::RecordingWindow> main_, overlay_;
  std::shared_ptr<test::Journal> journal_;
  std::shared_ptr<test::FakeShortcuts> shortcuts_;
  SetupPlatform platform_;
  test::RecordingServer server_;
};

class SetupTest : public ::testing::Test, public SetupRig {};

TEST_F(SetupTest, RegistersEveryStateBuildsTheTrayAndWarmsTheDefaultProvider) {
  store_settings({});
  ASSERT_TRUE(setup(*app_, manifest_, platform_));
  EXPECT_TRUE(app_->state<DbState>());
  EXPECT_TRUE(app_->state<HttpClient>());
  EXPECT_TRUE(app_->state<PreviewMode>());
  EXPECT_TRUE(app_->state<ExpandData>());
  EXPECT_TRUE(app_->state<CancelState>());
  EXPECT_TRUE(app_->state<ToolConsentState>());
  EXPECT_EQ(journal_->take(), (std::vector<std::string>{"tray", "register Alt+Space"}));
  EXPECT_EQ(main_->handlers.size(), 1u);
  EXPECT_EQ(overlay_->handlers.size(), 1u);
  bool warmed = false;
  for (int i = 0; i < 200 && !warmed; ++i) {
    for (const auto& r : server_.requests()) warmed = warmed || (r.method == "HEAD" && r.target == "/v1");
    if (!warmed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(warmed);
}

TEST_F(SetupTest, GivesTheWindowsTheirFirstLooks) {
  struct Case {
    nlohmann::json settings;
    const char* main_background;
    const char* overlay_background;
  } cases[] = {
      {nlohmann::json::object(), "background 10,10,10,255", "background 10,10,10,255"},
      {{{"theme", "transparent"}}, "background 0,0,0,0", "background 10,10,10,255"},
      {{{"theme", "Transparent"}}, "background 10,10,10,255", "background 10,10,10,255"},
      {{{"theme", "light"}, {"overlay_theme", "light"}}, "background 10,10,10,255",
       "background 245,245,247,255"},
      {{{"overlay_theme", "transparent"}}, "background 10,10,10,255", "background 0,0,0,0"},
      {{{"overlay_theme", "sepia"}}, "background 10,10,10,255", "background 10,10,10,255"},
      {{{"theme", 5}, {"overlay_theme", nullptr}}, "background 10,10,10,255",
       "background 10,10,10,255"},
  };
  for (const auto& c : cases) {
    SetupRig fresh;  // one App per case: states are registered once
    fresh.store_settings(c.settings);
    ASSERT_TRUE(setup(*fresh.app_, fresh.manifest_, fresh.platform_)) << c.settings.dump();
    auto has = [](const std::vector<std::string>& calls, const char* call) {
      return std::find(calls.begin(), calls.end(), call) != calls.end();
    };
    EXPECT_TRUE(has(fresh.main_->calls, c.main_background)) << c.settings.dump();
    EXPECT_TRUE(has(fresh.overlay_->calls, c.overlay_background)) << c.settings.dump();
  }
}

TEST_F(SetupTest, HotkeyFromSettingsWithFallback) {
  struct Case {
    nlohmann::json hotkey;
    std::vector<std::string> journal;
  } cases[] = {
      {"Ctrl+Shift+K", {"tray", "register Ctrl+Shift+K"}},
      {42, {"tray", "register Alt+Space"}},
      {nullptr, {"tray", "register Alt+Space"}},
      {"Alt+NoSuchKey", {"tray", "register Alt+NoSuchKey", "fallback Alt+NoSuchKey"}},
  };
  for (const auto& c : cases) {
    SetupRig fresh;
    fresh.store_settings({{"hotkey", c.hotkey}});
    ASSERT_TRUE(setup(*fresh.app_, fresh.manifest_, fresh.platform_));
    EXPECT_EQ(fresh.journal_->take(), c.journal) << c.hotkey.dump();
  }
}

TEST_F(SetupTest, FatalFailuresStopBeforeAnyStateOrWindowIsTouched) {
  std::filesystem::create_directories(dir_ / "data" / "pimvorra.db");
  auto result = setup(*app_, manifest_, platform_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().rfind("Failed to open database: ", 0), 0u) << result.error();
  EXPECT_FALSE(app_->state<DbState>());
  EXPECT_TRUE(main_->calls.empty());
  EXPECT_TRUE(journal_->take().empty());
}

TEST_F(SetupTest, TrayFailureEndsSetUp) {
  store_settings({});
  platform_.build_tray = [](App&, const AppManifest&) -> Result<void> { return fail("no tray"); };
  EXPECT_EQ(setup(*app_, manifest_, platform_).error(), "no tray");
  EXPECT_FALSE(app_->state<PreviewMode>());
}

TEST(StartupReaders, ReadSingleSettings) {
  EXPECT_EQ(read_hotkey_setting({{"hotkey", 5}}), nlohmann::json(5));
  EXPECT_FALSE(read_hotkey_setting(nlohmann::json::array()));
  EXPECT_FALSE(read_hotkey_setting({{"theme", "x"}}));
  EXPECT_EQ(json_value_into_string("a"), "a");
  EXPECT_FALSE(json_value_into_string(1));
  EXPECT_EQ(read_theme_setting({{"theme", "light"}}), nlohmann::json("light"));
  EXPECT_FALSE(read_theme_setting({{"theme", true}}));
  EXPECT_FALSE(read_overlay_theme_setting("dark"));
  EXPECT_EQ(initial_main_theme("transparent"), "transparent");
  for (const char* t : {"light", "system", "TRANSPARENT", "", "dark"}) EXPECT_EQ(initial_main_theme(t), "dark");
}

}  // namespace
}  // namespace pv
