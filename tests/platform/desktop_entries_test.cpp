// The desktop-entry search that stands in for the Start menu's application list.
#include "platform/linux/posix/desktop_entries.hpp"

#include <fstream>
#include <tuple>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace pv {
namespace {

namespace fs = std::filesystem;

using test::ScopedEnv;

TEST(DesktopEntries, ApplicationFoldersComeFromTheXdgVariables) {
  {
    ScopedEnv home("XDG_DATA_HOME", "/data/home");
    ScopedEnv dirs("XDG_DATA_DIRS", "/one:relative::/two/");
    EXPECT_EQ(xdg::application_dirs(),
              (std::vector<fs::path>{"/data/home/applications", "/one/applications",
                                     "/two/applications"}));
  }
  ScopedEnv home("XDG_DATA_HOME", "not/absolute");
  ScopedEnv dirs("XDG_DATA_DIRS", nullptr);
  ScopedEnv user("HOME", "/home/u");
  EXPECT_EQ(xdg::application_dirs(),
            (std::vector<fs::path>{"/home/u/.local/share/applications",
                                   "/usr/local/share/applications", "/usr/share/applications"}));
}

class DesktopEntrySearch : public ::testing::Test {
 protected:
  void SetUp() override {
    entry(first, "gadget.desktop", "Name=PimVorra Test Gadget\nName[de]=Dings\n");
    entry(first, "sub/tool.desktop", "Name=Ünïcode Tool\n");
    entry(first, "hidden.desktop", "Name=Hidden Gadget\nHidden=true\n");
    entry(first, "quiet.desktop", "Name=Quiet Gadget\nNoDisplay=true\n");
    entry(first, "link.desktop", "Name=Link Gadget\n", "Link");
    entry(first, "actions.desktop",
          "Name=Editor\n\n[Desktop Action new]\nName=New Window Gadget\n");
    entry(second, "gadget.desktop", "Name=Shadowed Other\n");
    entry(second, "hidden.desktop", "Name=Revealed Gadget\n");
    entry(second, "zzz.desktop", "Name=Gadget Z\n");
    std::ofstream(first / "notes.txt") << "Name=Gadget Notes\n";
  }

  void entry(const fs::path& root, const std::string& rel, const std::string& keys,
             const std::string& type = "Application") {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << "# comment\n[Desktop Entry]\nType=" << type << "\n" << keys;
  }

  std::optional<std::string> find(const std::string& name) {
    auto e = xdg::find_application_by_name({first, second, missing}, name);
    if (!e) return std::nullopt;
    return e->id;
  }

  test::TempDir tmp;
  fs::path first = tmp / "first", second = tmp / "second", missing = tmp / "missing";
};

TEST_F(DesktopEntrySearch, FirstShownEntryWhoseNameContainsTheText) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"gadget", "gadget.desktop"},          // several match: the first folder, first id
      {"test gadget", "gadget.desktop"},     // case is ignored
      {"ünïcode tool", "sub-tool.desktop"},  // beyond ASCII; a subfolder joins the id
      {"gadget z", "zzz.desktop"},           // the second folder
      {"revealed", std::nullopt},            // hidden by a Hidden=true entry of the same id
      {"shadowed", std::nullopt},            // an earlier folder's entry of the same id wins
      {"quiet", std::nullopt},               // NoDisplay
      {"link", std::nullopt},                // not an application
      {"dings", std::nullopt},               // localised names are not searched
      {"new window", std::nullopt},          // nor the names of actions
      {"notes", std::nullopt},               // nor other files
      {"editor", "actions.desktop"},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(find(name), id) << name;
}

TEST_F(DesktopEntrySearch, LookUpById) {
  auto e = xdg::find_application_by_id({first, second}, "sub-tool.desktop");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->file, first / "sub/tool.desktop");
  EXPECT_FALSE(xdg::find_application_by_id({first, second}, "hidden.desktop"));
  EXPECT_EQ(xdg::list_applications({first, second}).size(), 4u);
}

// OnlyShowIn and NotShowIn against XDG_CURRENT_DESKTOP (a colon-separated list, most specific
// first): the first of its names that a list holds decides, and an entry limited by OnlyShowIn
// is for other desktops when none is named. The name search, the listing and the menu's offer
// (the shortcut search) all leave such entries out.
TEST_F(DesktopEntrySearch, EntriesForOtherDesktopsAreLeftOut) {
  entry(first, "kde-only.desktop", "Name=Kde Only Probe\nOnlyShowIn=KDE;\n");
  entry(first, "not-xfce.desktop", "Name=Not Xfce Probe\nNotShowIn=XFCE;GNOME;\n");
  entry(first, "both.desktop", "Name=Both Lists Probe\nOnlyShowIn=X-Cinnamon;\nNotShowIn=XFCE;\n");
  struct Case {
    const char* current;  // XDG_CURRENT_DESKTOP; null: unset
    bool kde_only, not_xfce, both;
  };
  const Case cases[] = {
      {"XFCE", false, false, false},
      {"KDE", true, true, false},
      {"ubuntu:GNOME", false, false, false},
      {"X-Cinnamon:XFCE", false, false, true},  // the first name listed decides
      {"XFCE:X-Cinnamon", false, false, false},
      {"xfce", false, true, false},  // names are compared exactly
      {"", false, true, false},
      {nullptr, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current ? c.current : "(unset)");
    ScopedEnv current("XDG_CURRENT_DESKTOP", c.current);
    const std::tuple<std::string, const char*, bool> probes[] = {
        {"kde-only.desktop", "kde only probe", c.kde_only},
        {"not-xfce.desktop", "not xfce probe", c.not_xfce},
        {"both.desktop", "both lists probe", c.both}};
    for (const auto& [id, name, shown] : probes) {
      EXPECT_EQ(find(name), shown ? std::optional<std::string>(id) : std::nullopt) << id;
      EXPECT_EQ(xdg::offers_entry({first, second}, first / id), shown) << id;
      EXPECT_EQ(xdg::find_application_by_id({first, second}, id).has_value(), shown) << id;
    }
  }
}

// A program's settings entry (Settings category, or a command asking for its preferences) gives
// way to the program's own entry wherever they come in the folders; alone, it is still found.
TEST_F(DesktopEntrySearch, AnApplicationsMainEntryWinsOverItsSettings) {
  entry(first, "a-term-settings.desktop",
        "Name=Term Probe Settings\nExec=term-probe --preferences\nCategories=GTK;Settings;\n");
  entry(first, "b-term-prefs.desktop",
        "Name=Term Probe Preferences\nExec=term-probe --preferences\n");
  entry(second, "term.desktop",
        "Name=Term Probe\nExec=term-probe\nCategories=GTK;System;TerminalEmulator;\n");
  entry(first, "only-settings.desktop",
        "Name=Lonely Probe Settings\nExec=lonely --settings\nCategories=Settings;\n");
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"term probe", "term.desktop"},
      {"probe settings", "a-term-settings.desktop"},  // named so, nothing else matches
      {"lonely probe", "only-settings.desktop"},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(find(name), id) << name;
  const std::pair<const char*, bool> files[] = {
      {"a-term-settings.desktop", true},
      {"b-term-prefs.desktop", true},
      {"only-settings.desktop", true},
      {"gadget.desktop", false},
  };
  for (const auto& [file, settings] : files)
    EXPECT_EQ(xdg::is_settings_entry(first / file), settings) << file;
  EXPECT_FALSE(xdg::is_settings_entry(second / "term.desktop"));
}

TEST_F(DesktopEntrySearch, TheTerminalIsAnEntryOfTheTerminalEmulatorCategory) {
  EXPECT_FALSE(xdg::find_terminal_emulator({first, second}));
  entry(first, "console-settings.desktop",
        "Name=Console Settings\nCategories=Settings;TerminalEmulator;\n");
  entry(first, "console-hidden.desktop",
        "Name=Hidden Console\nCategories=TerminalEmulator;\nNoDisplay=true\n");
  ASSERT_TRUE(xdg::find_terminal_emulator({first, second}));
  EXPECT_EQ(xdg::find_terminal_emulator({first, second})->id, "console-settings.desktop");
  entry(second, "xterm-probe.desktop", "Name=XTerm Probe\nCategories=System;TerminalEmulator;\n");
  ASSERT_TRUE(xdg::find_terminal_emulator({first, second}));
  EXPECT_EQ(xdg::find_terminal_emulator({first, second})->id, "xterm-probe.desktop");
}

TEST(UnicodeLower, LowersBeyondAsciiAndKeepsBadBytes) {
  EXPECT_EQ(xdg::unicode_lower("ÀÉÎ Straße ДОМ ΣΑ"), "àéî straße дом σα");
  EXPECT_EQ(xdg::unicode_lower("A\xFF"
                               "B"),
            "a\xFF"
            "b");
}

}  // namespace
}  // namespace pv
