// The launcher end to end: a program from a temporary PATH, a desktop entry matched by its file
// name and one matched by its Name, from temporary XDG folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "agent/tools/actions.hpp"
#include "tools_desktop.hpp"

namespace pv {
namespace {

using test::eventually;
namespace fs = std::filesystem;

class ToolsDesktopLauncher : public test::ToolsDesktopTest {
 protected:
  void SetUp() override {
    test::ToolsDesktopTest::SetUp();
    if (IsSkipped()) return;
    for (const char* name : {"PATH", "XDG_DATA_HOME", "XDG_DATA_DIRS"}) {
      const char* v = std::getenv(name);
      saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    fs::create_directories(tmp / "bin");
    setenv("PATH", ((tmp / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
    setenv("XDG_DATA_HOME", (tmp / "home").c_str(), 1);
    setenv("XDG_DATA_DIRS", (tmp / "system").c_str(), 1);
  }
  void TearDown() override {
    for (auto& [name, value] : saved)
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    test::ToolsDesktopTest::TearDown();
  }

  fs::path marker(const std::string& name) { return tmp / (name + ".ran"); }
  void program(const std::string& name) {
    const auto path = tmp / "bin" / name;
    std::ofstream(path) << "#!/bin/sh\necho \"$#\" > " << marker(name).string() << "\n";
    chmod(path.c_str(), 0755);
  }
  void entry(const std::string& folder, const std::string& file, const std::string& name) {
    const auto path = tmp / folder / "applications" / file;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "[Desktop Entry]\nType=Application\nName=" << name
                        << "\nExec=/bin/sh -c \"echo launched > " << marker(file).string()
                        << "\"\n";
  }
  bool ran(const std::string& name) {
    return eventually([&] { return fs::exists(marker(name)); }, std::chrono::milliseconds(5000));
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(ToolsDesktopLauncher, ProgramOnPathIsStartedByItsName) {
  program("pv-tools-probe");
  EXPECT_FALSE(is_known_app(*desktop, "pv-tools-probe"));  // only the last way finds it
  const ToolOutcome outcome = open_app_body(*desktop, "pv-tools-probe");
  EXPECT_FALSE(outcome.is_error) << outcome.text;
  EXPECT_EQ(outcome.text, "Opened pv-tools-probe.");
  ASSERT_TRUE(ran("pv-tools-probe"));
  std::ifstream in(marker("pv-tools-probe"));
  std::string arguments;
  std::getline(in, arguments);
  EXPECT_EQ(arguments, "0");  // started with no arguments
}

TEST_F(ToolsDesktopLauncher, DesktopEntryMatchedByItsFileName) {
  entry("home", "pvgadget.desktop", "Something Else Entirely");
  EXPECT_TRUE(is_known_app(*desktop, "PvGadget"));
  const ToolOutcome outcome = open_app_body(*desktop, "PvGadget");
  EXPECT_EQ(outcome.text, "Opened PvGadget.");
  EXPECT_TRUE(ran("pvgadget.desktop"));
}

TEST_F(ToolsDesktopLauncher, DesktopEntryMatchedByItsName) {
  entry("system", "org.pv.Widget.desktop", "Gizmo Maker Probe");
  EXPECT_TRUE(is_known_app(*desktop, "gizmo maker"));
  const ToolOutcome outcome = open_app_body(*desktop, "Gizmo Maker");
  EXPECT_EQ(outcome.text, "Opened Gizmo Maker.");
  EXPECT_TRUE(ran("org.pv.Widget.desktop"));
}

// "terminal" is Windows Terminal (wt) in the table; without one here the desktop entry of this
// desktop's terminal is opened instead.
TEST_F(ToolsDesktopLauncher, AMissingTableProgramGivesWayToTheDesktopEntries) {
  ASSERT_FALSE(desktop->has_program("wt"));
  entry("system", "org.pv.Console.desktop", "Terminal Probe");
  EXPECT_TRUE(is_known_app(*desktop, "terminal"));
  const ToolOutcome outcome = open_app_body(*desktop, "terminal");
  EXPECT_EQ(outcome.text, "Opened terminal.");
  EXPECT_TRUE(ran("org.pv.Console.desktop"));
}

// What the desktop's handlers cannot open is reported as not opened, not as "Opened ...".
TEST_F(ToolsDesktopLauncher, ALaunchThatFailsIsAFailure) {
  struct Case {
    const char* name;
    const char* text;
  };
  const auto broken = tmp / "system" / "applications" / "pvbroken.desktop";
  fs::create_directories(broken.parent_path());
  std::ofstream(broken) << "[Desktop Entry]\nType=Application\nName=Broken\nExec="
                        << (tmp / "no-such-program").string() << "\n";
  const Case cases[] = {
      {"pv-nothing-is-called-this",
       "Could not find 'pv-nothing-is-called-this'. It may not be installed, or try using its "
       "full name."},
      {"pvbroken", "Failed to launch 'pvbroken': gio could not open it (exit status 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolOutcome outcome = open_app_body(*desktop, c.name);
    EXPECT_TRUE(outcome.is_error);
    EXPECT_EQ(outcome.text, c.text);
  }
}

TEST_F(ToolsDesktopLauncher, NameWithShellSyntaxRunsNoCommand) {
  const auto trap = tmp / "shell-ran";
  const std::string name = "x; touch " + trap.string() + " $(touch " + trap.string() + ")";
  EXPECT_FALSE(is_known_app(*desktop, name));
  open_app_body(*desktop, name);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(fs::exists(trap));
}

}  // namespace
}  // namespace pv
