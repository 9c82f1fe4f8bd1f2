// The start on login of the XDG desktops: where the entry goes, what it says, and its writing and
// removal.
#include "platform/linux/posix/xdg_autostart.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace pv {
namespace {

namespace fs = std::filesystem;

using test::ScopedEnv;

TEST(XdgAutostart, TheEntryGoesUnderTheConfigFolder) {
  {
    ScopedEnv config("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(xdg::autostart_entry_path().value(),
              fs::path("/cfg/autostart/com.pimvorra.app.desktop"));
  }
  ScopedEnv config("XDG_CONFIG_HOME", "relative");
  ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(xdg::autostart_entry_path().value(),
            fs::path("/home/u/.config/autostart/com.pimvorra.app.desktop"));
  ScopedEnv no_home("HOME", nullptr);
  EXPECT_FALSE(xdg::autostart_entry_path());
}

TEST(XdgAutostart, ExecNamesTheProgramAsOneQuotedArgument) {
  struct Case {
    const char* program;
    const char* exec;  // the line as written in the file
  };
  const Case cases[] = {
      {"/usr/bin/pimvorra", R"(Exec="/usr/bin/pimvorra")"},
      // Blanks are quoted; ", `, $ and \ take a backslash inside the quotes, which the string
      // escape of the file then doubles; a literal % is %%.
      {"/opt/my apps/pim\"v`o$1\\x%y", R"(Exec="/opt/my apps/pim\\"v\\`o\\$1\\\\x%%y")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto entry = xdg::autostart_entry(c.program);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->rfind("[Desktop Entry]\nType=Application\nName=PimVorra\n", 0), 0u) << *entry;
    EXPECT_NE(entry->find(std::string("\n") + c.exec + "\n"), std::string::npos) << *entry;
  }
  EXPECT_FALSE(xdg::autostart_entry("/tmp/new\nline"));
}

TEST(XdgAutostart, EnableWritesTheEntryAndDisableRemovesIt) {
  test::TempDir dir;
  const fs::path entry = dir.path() / "config" / "autostart" / "com.pimvorra.app.desktop";
  xdg::XdgAutostart autostart(entry, "/usr/bin/pimvorra");
  EXPECT_FALSE(autostart.enabled());
  ASSERT_TRUE(autostart.enable());  // the folders are made
  EXPECT_TRUE(autostart.enabled());
  std::ifstream in(entry);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(text, xdg::autostart_entry("/usr/bin/pimvorra").value());
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(autostart.enabled());
  EXPECT_TRUE(autostart.disable()) << "nothing to remove is no failure";

  // A folder the entry cannot be written into.
  xdg::XdgAutostart blocked(dir.path() / "file" / "autostart" / "x.desktop", "/usr/bin/pimvorra");
  std::ofstream(dir.path() / "file") << "not a folder";
  EXPECT_FALSE(blocked.enable());
}

}  // namespace
}  // namespace pv
