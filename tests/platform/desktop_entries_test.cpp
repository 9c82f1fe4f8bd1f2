// The desktop-entry search that stands in for the Start menu's application list.
#include "platform/linux/posix/desktop_entries.hpp"

#include <fstream>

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

TEST(UnicodeLower, LowersBeyondAsciiAndKeepsBadBytes) {
  EXPECT_EQ(xdg::unicode_lower("ÀÉÎ Straße ДОМ ΣΑ"), "àéî straße дом σα");
  EXPECT_EQ(xdg::unicode_lower("A\xFF"
                               "B"),
            "a\xFF"
            "b");
}

}  // namespace
}  // namespace pv
