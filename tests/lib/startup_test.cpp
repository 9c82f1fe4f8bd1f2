// The set-up hook against recording windows, a fake shortcut facility and a loopback provider.
#include "lib/startup.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/database.hpp"
#include "commands/provider_catalogue.hpp"
#include "commands/settings.hpp"
#include "lib/app_manifest.hpp"
#include "lib/states.hpp"
#include "lib/tray_handlers.hpp"
#include "providers/http_client.hpp"
#include "support/recording_server.hpp"
#include "support/recording_window.hpp"
#include "support/scripted_window.hpp"
#include "support/temp_dir.hpp"

namespace pv {
namespace {

// Satisfies the table parameter of build_app_manifest; these tests look at the manifest's settings
// and never ask for a page.
class NullTable : public AssetTable {
 public:
  std::optional<std::string> get(std::string_view) const override { return std::nullopt; }
};

// One App with its windows, shortcuts and tray; a case that needs a fresh App makes its own.
struct SetupRig {
  // manifest_ is built from table_ in the initialiser list, which works because table_ is declared
  // before manifest_; members are initialised in order of declaration.
  SetupRig() : manifest_(build_app_manifest(table_)) {
    AppConfig config;
    config.data_dir = dir_ / "data";
    app_ = std::make_unique<App>(config);
    windows_ = std::make_shared<test::RecordingWindows>();
    // The same window object goes into the map that the App sees and into a typed member, so a
    // test can read the calls and handlers recorded on it.
    main_ = windows_->map["main"] = std::make_shared<test::RecordingWindow>("main");
    overlay_ = windows_->map["overlay"] = std::make_shared<test::RecordingWindow>("overlay");
    app_->set_windows(windows_);
    // One journal is shared by the fake shortcuts and both platform hooks below, which is what
    // makes the order between tray, registration and fallback testable.
    journal_ = std::make_shared<test::Journal>();
    shortcuts_ = std::make_shared<test::FakeShortcuts>(journal_);
    app_->set_shortcuts(shortcuts_);
    // Both hooks capture this rig by pointer, so a rig must stay where it was constructed for as
    // long as its platform_ is used.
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
    // Written after the caller's values, so the loopback server is the default provider whatever
    // `extra` holds. A test therefore warms up against this server and not against a real
    // provider.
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

// Gives a test one ready rig through inheritance; the table-driven tests below construct further
// rigs inside their loops.
class SetupTest : public ::testing::Test, public SetupRig {};

TEST_F(SetupTest, RegistersEveryStateBuildsTheTrayAndWarmsTheDefaultProvider) {
  // No hotkey is stored, which is why the journal below shows the default, Alt+Space.
  store_settings({});
  ASSERT_TRUE(setup(*app_, manifest_, platform_));
  EXPECT_TRUE(app_->state<DbState>());
  EXPECT_TRUE(app_->state<HttpClient>());
  EXPECT_TRUE(app_->state<PreviewMode>());
  EXPECT_TRUE(app_->state<ExpandData>());
  EXPECT_TRUE(app_->state<CancelState>());
  EXPECT_TRUE(app_->state<ToolConsentState>());
  // The comparison is exact, so it also shows that the fallback hook was not called after a
  // successful registration.
  EXPECT_EQ(journal_->take(), (std::vector<std::string>{"tray", "register Alt+Space"}));
  EXPECT_EQ(main_->handlers.size(), 1u);
  EXPECT_EQ(overlay_->handlers.size(), 1u);
  bool warmed = false;
  // The warm-up request arrives some time after setup() has returned, so the server's log is
  // polled, for at most 200 rounds of 20 ms, about 4 seconds. The loop ends as soon as the HEAD
  // request is seen.
  for (int i = 0; i < 200 && !warmed; ++i) {
    for (const auto& r : server_.requests())
      warmed = warmed || (r.method == "HEAD" && r.target == "/v1");
    if (!warmed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(warmed);
}

TEST_F(SetupTest, GivesTheWindowsTheirFirstLooks) {
  // The main window knows two looks, transparent and dark, so "light" leaves it at 10,10,10; the
  // overlay has a light one as well, 245,245,247. Names are compared exactly, and an unknown name
  // or a value of another type gives the dark default without failing setup().
  struct Case {
    nlohmann::json settings;
    const char* main_background;
    const char* overlay_background;
  } cases[] = {
      {nlohmann::json::object(), "background 10,10,10,255", "background 10,10,10,255"},
      {{{"theme", "transparent"}}, "background 0,0,0,0", "background 10,10,10,255"},
      {{{"theme", "Transparent"}}, "background 10,10,10,255", "background 10,10,10,255"},
      {{{"theme", "light"}, {"overlay_theme", "light"}},
       "background 10,10,10,255",
       "background 245,245,247,255"},
      {{{"overlay_theme", "transparent"}}, "background 10,10,10,255", "background 0,0,0,0"},
      {{{"overlay_theme", "sepia"}}, "background 10,10,10,255", "background 10,10,10,255"},
      {{{"theme", 5}, {"overlay_theme", nullptr}},
       "background 10,10,10,255",
       "background 10,10,10,255"},
  };
  for (const auto& c : cases) {
    SetupRig fresh;  // one App per case: states are registered once
    fresh.store_settings(c.settings);
    ASSERT_TRUE(setup(*fresh.app_, fresh.manifest_, fresh.platform_)) << c.settings.dump();
    // Searches all recorded calls instead of comparing the list, because setup() may make other
    // calls on the windows; neither their order nor their number is checked here.
    auto has = [](const std::vector<std::string>& calls, const char* call) {
      return std::find(calls.begin(), calls.end(), call) != calls.end();
    };
    EXPECT_TRUE(has(fresh.main_->calls, c.main_background)) << c.settings.dump();
    EXPECT_TRUE(has(fresh.overlay_->calls, c.overlay_background)) << c.settings.dump();
  }
}

// The tray is built before the hotkey is registered; its tooltip then names the one in force.
TEST_F(SetupTest, HotkeyFromSettingsWithFallback) {
  // A stored hotkey that is not a text, such as 42 or null, counts as absent and gives Alt+Space.
  // A text is tried as it stands: "Alt+NoSuchKey" fails to register, so the fallback hook receives
  // that same text and the tooltip names no key.
  struct Case {
    nlohmann::json hotkey;
    std::vector<std::string> journal;
    const char* tooltip;
  } cases[] = {
      {"Ctrl+Shift+K", {"tray", "register Ctrl+Shift+K"}, "PimVorra \u2014 Ctrl+Shift+K to search"},
      {42, {"tray", "register Alt+Space"}, "PimVorra \u2014 Alt+Space to search"},
      {nullptr, {"tray", "register Alt+Space"}, "PimVorra \u2014 Alt+Space to search"},
      {"Alt+NoSuchKey",
       {"tray", "register Alt+NoSuchKey", "fallback Alt+NoSuchKey"},
       "PimVorra \u2014 no hotkey registered"},
  };
  for (const auto& c : cases) {
    SetupRig fresh;
    fresh.store_settings({{"hotkey", c.hotkey}});
    std::vector<std::string> tooltips;
    // The rig's tray hook only writes to the journal and makes no tooltip, so the test registers
    // its own before setup() runs.
    fresh.app_->manage(std::make_shared<TrayTooltip>(
        TrayTooltip{[&](const std::string& text) { tooltips.push_back(text); }}));
    ASSERT_TRUE(setup(*fresh.app_, fresh.manifest_, fresh.platform_));
    EXPECT_EQ(fresh.journal_->take(), c.journal) << c.hotkey.dump();
    // Exactly one text is expected: the tooltip is set once, after the attempt to register, and
    // not with a provisional value first.
    EXPECT_EQ(tooltips, std::vector<std::string>{c.tooltip}) << c.hotkey.dump();
  }
}

// The conversations are the user's alone: the data folder is 0700 and the database with its
// journal files 0600 whatever the umask, and a folder or database an earlier version made
// readable is narrowed.
TEST_F(SetupTest, DataFolderAndDatabaseAreTheUsersAlone) {
  // Under 022 newly made folders would usually get 0755 and files 0644, so the narrower modes
  // found below cannot be an effect of the umask. The umask belongs to the whole process, hence
  // the saved value.
  const mode_t old_umask = ::umask(022);
  const auto mode = [](const std::filesystem::path& p) {
    struct stat info {};
    EXPECT_EQ(::stat(p.c_str(), &info), 0) << p;
    // The mask drops the file type bits that st_mode also carries and leaves the permission bits.
    return info.st_mode & 0777;
  };
  for (bool earlier_version : {false, true}) {
    SCOPED_TRACE(earlier_version ? "narrowed" : "created");
    SetupRig fresh;
    const auto data = fresh.dir_ / "data";
    if (earlier_version) {
      std::filesystem::create_directories(data);
      ::chmod(data.c_str(), 0755);
      // An empty file is enough: SQLite accepts a file of zero length as a new database, so
      // setup() opens this one instead of creating its own.
      std::ofstream(data / "pimvorra.db").flush();
      ::chmod((data / "pimvorra.db").c_str(), 0644);
    }
    ASSERT_TRUE(setup(*fresh.app_, fresh.manifest_, fresh.platform_));
    // This reference is still held when the modes are read. SQLite normally deletes the -wal and
    // -shm files when the last connection closes, so they would be gone if the database were
    // closed first.
    auto db = fresh.app_->state<DbState>();
    ASSERT_TRUE(db);
    // A write makes SQLite create the write-ahead log and its index beside the database.
    {
      auto guard = db->lock();
      ASSERT_TRUE(
          guard->exec("CREATE TABLE IF NOT EXISTS probe (x); INSERT INTO probe VALUES (1);"));
    }
    EXPECT_EQ(mode(data), 0700u);
    for (const char* name : {"pimvorra.db", "pimvorra.db-wal", "pimvorra.db-shm"}) {
      EXPECT_EQ(mode(data / name), 0600u) << name;
    }
  }
  ::umask(old_umask);
}

TEST_F(SetupTest, FatalFailuresStopBeforeAnyStateOrWindowIsTouched) {
  // A folder in the place of the database file makes opening it fail, without depending on
  // permissions that a privileged user would bypass.
  std::filesystem::create_directories(dir_ / "data" / "pimvorra.db");
  auto result = setup(*app_, manifest_, platform_);
  ASSERT_FALSE(result);
  // rfind with position 0 can match only at the very start, so this is a prefix test; the rest of
  // the text comes from the cause and is left open.
  EXPECT_EQ(result.error().rfind("Failed to open database: ", 0), 0u) << result.error();
  EXPECT_FALSE(app_->state<DbState>());
  EXPECT_TRUE(main_->calls.empty());
  // An empty journal means that neither the tray hook nor a shortcut registration was reached, so
  // the database has to be opened before both.
  EXPECT_TRUE(journal_->take().empty());
}

TEST_F(SetupTest, TrayFailureEndsSetUp) {
  store_settings({});
  platform_.build_tray = [](App&, const AppManifest&) -> Result<void> { return fail("no tray"); };
  EXPECT_EQ(setup(*app_, manifest_, platform_).error(), "no tray");
  // PreviewMode is registered only after the tray has been built, so a failed tray leaves it
  // absent; the hook's own error text comes back unchanged.
  EXPECT_FALSE(app_->state<PreviewMode>());
}

// The overlay's first document gets what the commands would answer, each part left out when its
// command would fail (the page then asks and meets the error itself), as one script that no
// stored text can end early: a system prompt holding "</script>" stays inside the value.
TEST(OverlayStartScript, CarriesTheAnswersOrLeavesThemOut) {
  // The prefix and suffix fix the exact shape of the script, so that what lies between them can be
  // cut out and parsed as JSON.
  const std::string prefix = "Object.defineProperty(window,\"__PIMVORRA_START__\",{value:";
  const std::string suffix = "});";
  AppSettings custom;
  custom.default_provider = "loopback";
  custom.overlay_width = 880;
  // Holds what could break out of a script or a string: quotes, a line break, a closing tag, a
  // comment opener and U+2028, which older JavaScript treats as a line end inside a string
  // literal.
  custom.system_prompt = "say \"hi\"\n</script><!-- \u2028 ok";
  const nlohmann::ordered_json loopback = {{"id", "loopback"},
                                           {"name", "L"},
                                           {"base_url", "http://127.0.0.1:9/v1"},
                                           {"requires_key", true}};
  // The status expected when Alt+Space is registered and no other key was asked for; it is the one
  // part present in all three cases.
  const nlohmann::ordered_json active = {{"active", true}, {"hotkey", "Alt+Space"},
                                         {"taken", false}, {"error", ""},
                                         {"asked", ""},    {"set_in", ""}};
  struct Case {
    const char* name;
    std::optional<nlohmann::json> settings, providers;
    bool key;
    nlohmann::ordered_json handed;
  };
  // With nothing stored the defaults are handed over, with "openai" as the provider of the key
  // entry. In the last case the settings cannot be read, and the key entry goes missing with them,
  // since the provider it names comes from the settings; the hotkey status does not depend on any
  // record.
  const Case cases[] = {
      {"nothing stored",
       std::nullopt,
       std::nullopt,
       false,
       {{"settings", to_json(default_app_settings())},
        {"api_key", {{"provider", "openai"}, {"stored", false}}},
        {"hotkey_status", active},
        {"custom_providers", nlohmann::ordered_json::array()}}},
      {"whole records and a stored key",
       app_settings_to_value(custom),
       nlohmann::json::array({loopback}),
       true,
       {{"settings", to_json(custom)},
        {"api_key", {{"provider", "loopback"}, {"stored", true}}},
        {"hotkey_status", active},
        {"custom_providers", nlohmann::ordered_json::array({loopback})}}},
      {"records that cannot be read",
       nlohmann::json{{"default_provider", 5}},
       nlohmann::json(5),
       false,
       {{"hotkey_status", active}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupRig rig;
    // setup() is not run in this test, so the shortcut is registered directly on the fake to make
    // a hotkey active.
    ASSERT_TRUE(rig.shortcuts_->register_shortcut("Alt+Space"));
    if (c.settings) (*rig.app_->store("settings.json"))->set("app_settings", *c.settings);
    if (c.providers) (*rig.app_->store("custom_providers.json"))->set("providers", *c.providers);
    // Whether a key is stored is all that is read of it.
    if (c.key) (*rig.app_->store("api_keys.json"))->set("loopback", "sealed");
    const std::string script = overlay_start_script(*rig.app_);
    // No "<" may occur anywhere, which rules out a closing tag and a comment opener at once. The
    // parse below must still return the original prompt, so the character has to be escaped and
    // not removed.
    EXPECT_EQ(script.find('<'), std::string::npos) << script;
    ASSERT_TRUE(script.starts_with(prefix) && script.ends_with(suffix)) << script;
    const std::string value =
        script.substr(prefix.size(), script.size() - prefix.size() - suffix.size());
    // ordered_json compares members in sequence, so the order of the parts counts as well as their
    // values.
    EXPECT_EQ(nlohmann::ordered_json::parse(value), c.handed);
  }
}

// Only the exact word "transparent" is passed on; "light" and "system" give "dark" too, because
// the main window starts with one of these two looks.
TEST(StartupReaders, InitialMainTheme) {
  EXPECT_EQ(initial_main_theme("transparent"), "transparent");
  for (const char* t : {"light", "system", "TRANSPARENT", "", "dark"})
    EXPECT_EQ(initial_main_theme(t), "dark");
}

// The manifest carries a key of its own; the updater trusts only the build's, and a build
// without one accepts no update instead of falling back to the manifest's.
TEST(UpdaterSettings, OnlyTheBuildsKeyIsTrusted) {
  NullTable table;
  const AppManifest manifest = build_app_manifest(table);
  // Without a key in the manifest the empty result below would prove nothing.
  ASSERT_FALSE(manifest.updater.pubkey.empty());
  const UpdaterConfig keyless = updater_config(manifest, "");
  EXPECT_EQ(keyless.pubkey, "");
  EXPECT_EQ(keyless.endpoints, manifest.updater.endpoints);
  EXPECT_EQ(keyless.current_version, manifest.version);
  EXPECT_EQ(keyless.target, "linux");
  auto checked = Updater(keyless).check();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().rfind("no update is accepted", 0), 0u) << checked.error();
  EXPECT_EQ(updater_config(manifest, "RWQ-built").pubkey, "RWQ-built");
}

// The page may reach the catalogue's providers (each by its origin, without the path) and the
// update host, and nothing else.
TEST(PagePolicy, ConnectSourcesAreTheCataloguesOriginsAndTheUpdateHost) {
  NullTable table;
  const std::string csp = build_app_manifest(table).csp;
  const std::string directive = "connect-src ";
  const auto start = csp.find(directive);
  ASSERT_NE(start, std::string::npos) << csp;
  // If the directive were the last in the policy, end would be npos; the count computed below
  // would then exceed what is left, and substr would take everything up to the end.
  const auto end = csp.find(';', start);
  std::istringstream sources(csp.substr(start + directive.size(), end - start - directive.size()));
  std::vector<std::string> listed{std::istream_iterator<std::string>(sources), {}};

  std::vector<std::string> expected{"'self'"};
  for (const auto& provider : builtin_providers()) {
    const std::string& url = provider.base_url;
    // The search for the path starts three characters past the start of "://", so the scheme's own
    // slashes are skipped: with a five-letter scheme it begins at index 8. A URL without a path
    // gives npos, and the whole text is kept.
    expected.push_back(url.substr(0, url.find('/', url.find("://") + 3)));
  }
  expected.emplace_back(kUpdateOrigin);
  // Order and repetition count: the policy must follow the catalogue's order, with 'self' first
  // and the update host last, and two providers on one origin would be expected twice.
  EXPECT_EQ(listed, expected);
}

}  // namespace
}  // namespace pv
