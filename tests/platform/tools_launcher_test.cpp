// The launcher end to end: a program from a temporary PATH, a desktop entry matched by its file
// name and one matched by its Name, from temporary XDG folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

#include "agent/tools/actions.hpp"
#include "support/scoped_env.hpp"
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
  // A program that leaves its number of arguments and its working folder in its marker.
  void program(const std::string& name) {
    const auto path = tmp / "bin" / name;
    std::ofstream(path) << "#!/bin/sh\necho \"$#\" > " << marker(name).string() << "\npwd >> "
                        << marker(name).string() << "\n";
    chmod(path.c_str(), 0755);
  }
  // An entry whose command writes its marker; `keys` are added lines, `argument` is passed on.
  void entry(const std::string& folder, const std::string& file, const std::string& name,
             const std::string& keys = "", const std::string& argument = "") {
    const auto path = tmp / folder / "applications" / file;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "[Desktop Entry]\nType=Application\nName=" << name << "\n"
                        << keys << "Exec=/bin/sh -c \"echo launched > " << marker(file).string()
                        << "\"" << (argument.empty() ? "" : " " + argument) << "\n";
  }
  static std::string posix_find(const char* program) {
    for (const char* dir : {"/usr/bin", "/bin"}) {
      const fs::path candidate = fs::path(dir) / program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
  }
  bool ran(const std::string& name) {
    return eventually([&] { return fs::exists(marker(name)); }, std::chrono::milliseconds(5000));
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

// It begins in the user's home folder, as the desktop's own launcher starts programs, not in the
// folder we were started from.
TEST_F(ToolsDesktopLauncher, ProgramOnPathIsStartedByItsName) {
  const auto user = fs::weakly_canonical(tmp / "user");
  fs::create_directories(user);
  test::ScopedEnv home("HOME", user.c_str());
  program("pv-tools-probe");
  EXPECT_FALSE(is_known_app(*desktop, "pv-tools-probe"));  // only the last way finds it
  const ToolOutcome outcome = open_app_body(*desktop, "pv-tools-probe");
  EXPECT_FALSE(outcome.is_error) << outcome.text;
  EXPECT_EQ(outcome.text, "Opened pv-tools-probe.");
  ASSERT_TRUE(ran("pv-tools-probe"));
  std::ifstream in(marker("pv-tools-probe"));
  std::string arguments, folder;
  std::getline(in, arguments);
  EXPECT_EQ(arguments, "0");  // started with no arguments
  EXPECT_TRUE(eventually([&] { return std::getline(in, folder) && !folder.empty(); }));
  EXPECT_EQ(folder, user.string());
}

TEST_F(ToolsDesktopLauncher, DesktopEntryMatchedByItsFileName) {
  entry("home", "pvgadget.desktop", "Something Else Entirely");
  EXPECT_TRUE(is_known_app(*desktop, "PvGadget"));
  const ToolOutcome outcome = open_app_body(*desktop, "PvGadget");
  EXPECT_EQ(outcome.text, "Opened PvGadget.");  // the name as asked, not the entry's Name
  EXPECT_TRUE(ran("pvgadget.desktop"));
}

TEST_F(ToolsDesktopLauncher, DesktopEntryMatchedByItsName) {
  entry("system", "org.pv.Widget.desktop", "Gizmo Maker Probe");
  EXPECT_TRUE(is_known_app(*desktop, "gizmo maker"));
  const ToolOutcome outcome = open_app_body(*desktop, "Gizmo Maker");
  EXPECT_EQ(outcome.text, "Opened Gizmo Maker.");
  EXPECT_TRUE(ran("org.pv.Widget.desktop"));
}

// "paint" is mspaint in the table; without one here the desktop entry of this desktop's paint
// program is opened instead.
TEST_F(ToolsDesktopLauncher, AMissingTableProgramGivesWayToTheDesktopEntries) {
  ASSERT_FALSE(desktop->has_program("mspaint"));
  entry("system", "org.pv.Painter.desktop", "Paint Probe");
  EXPECT_TRUE(is_known_app(*desktop, "paint"));
  const ToolOutcome outcome = open_app_body(*desktop, "paint");
  EXPECT_EQ(outcome.text, "Opened paint.");
  EXPECT_TRUE(ran("org.pv.Painter.desktop"));
}

// The names the table gives a terminal (Windows Terminal, the command prompt, PowerShell) open
// this desktop's terminal: Debian's x-terminal-emulator where it is installed, else an entry of
// the TerminalEmulator category, never a terminal's settings entry that matches the name.
TEST_F(ToolsDesktopLauncher, TerminalNamesOpenTheDesktopsTerminal) {
  test::ScopedEnv current("XDG_CURRENT_DESKTOP", "XFCE");  // no terminal setting of its own
  // PATH without the system's x-terminal-emulator: this folder and the two programs needed.
  fs::create_directories(tmp / "sysbin");
  for (const char* tool : {"gio", "sh"}) {
    const std::string found = posix_find(tool);
    ASSERT_FALSE(found.empty()) << tool;
    fs::create_symlink(found, tmp / "sysbin" / tool);
  }
  setenv("PATH", ((tmp / "bin").string() + ":" + (tmp / "sysbin").string()).c_str(), 1);
  entry("home", "pv-terminal-settings.desktop", "Terminal Probe Settings",
        "Categories=GTK;Settings;DesktopSettings;\n");
  entry("system", "pv-console.desktop", "Console Probe",
        "Categories=GTK;System;TerminalEmulator;\n");
  for (const char* name : {"terminal", "command prompt", "powershell"}) {
    SCOPED_TRACE(name);
    fs::remove(marker("pv-console.desktop"));
    EXPECT_TRUE(is_known_app(*desktop, name));
    EXPECT_EQ(open_app_body(*desktop, name).text, fmt::format("Opened {}.", name));
    EXPECT_TRUE(ran("pv-console.desktop"));
  }
  program("x-terminal-emulator");
  EXPECT_EQ(open_app_body(*desktop, "terminal").text, "Opened terminal.");
  EXPECT_TRUE(ran("x-terminal-emulator"));
  EXPECT_FALSE(fs::exists(marker("pv-terminal-settings.desktop")));
}

// For any name, a program's own entry wins over its settings entry (Settings category, or a
// command that opens its preferences), even when the settings entry is found first.
TEST_F(ToolsDesktopLauncher, AProgramsEntryWinsOverItsSettingsEntry) {
  entry("home", "org.pv.pvpad-settings.desktop", "Pad Settings", "Categories=Settings;\n");
  entry("home", "org.pv.pvpad-prefs.desktop", "Pad Preferences", "", "pvpad --preferences");
  entry("system", "org.pv.pvpad.desktop", "Pad Probe", "Categories=Utility;TextEditor;\n");
  EXPECT_EQ(open_app_body(*desktop, "pvpad").text, "Opened pvpad.");
  EXPECT_TRUE(ran("org.pv.pvpad.desktop"));
  EXPECT_EQ(open_app_body(*desktop, "pad").text, "Opened pad.");
  EXPECT_FALSE(fs::exists(marker("org.pv.pvpad-settings.desktop")));
  EXPECT_FALSE(fs::exists(marker("org.pv.pvpad-prefs.desktop")));
}

// An entry for another desktop (OnlyShowIn not naming the current one, NotShowIn naming it) is
// not launched by a launch by name, by its file name or by its Name; only the name its program
// goes by (its window class, as GNOME Terminal's Gnome-terminal) opens it.
TEST_F(ToolsDesktopLauncher, EntriesForAnotherDesktopAreNotLaunched) {
  test::ScopedEnv current("XDG_CURRENT_DESKTOP", "XFCE");
  entry("home", "pvkdeonly.desktop", "Kde Gadget Probe", "OnlyShowIn=KDE;\n");
  entry("system", "pvnotxfce.desktop", "Gnome Gadget Probe", "NotShowIn=XFCE;\n");
  entry("system", "pvxfceonly.desktop", "Xfce Gadget Probe", "OnlyShowIn=XFCE;\n");
  for (const char* name : {"pvkdeonly", "kde gadget", "pvnotxfce", "gnome gadget"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_known_app(*desktop, name));
    EXPECT_TRUE(open_app_body(*desktop, name).is_error);
  }
  EXPECT_EQ(open_app_body(*desktop, "xfce gadget").text, "Opened xfce gadget.");
  EXPECT_TRUE(ran("pvxfceonly.desktop"));
  entry("system", "org.pv.ClassyProbe.desktop", "Classy",
        "OnlyShowIn=GNOME;Unity;\nStartupWMClass=Pv-classy-probe\n");
  EXPECT_FALSE(is_known_app(*desktop, "classy"));
  EXPECT_TRUE(is_known_app(*desktop, "pv classy probe"));
  EXPECT_EQ(open_app_body(*desktop, "PV Classy Probe").text, "Opened PV Classy Probe.");
  EXPECT_TRUE(ran("org.pv.ClassyProbe.desktop"));
  EXPECT_FALSE(fs::exists(marker("pvkdeonly.desktop")));
  EXPECT_FALSE(fs::exists(marker("pvnotxfce.desktop")));
}

// "text editor" opens the desktop's editor, never the editor's settings entry that holds those
// words in its Name (Mousepad's "Text Editor Settings"), and names it; a folder opens with the
// handler shown on this desktop, not one kept for another.
TEST_F(ToolsDesktopLauncher, AJobOpensTheDesktopsOwnProgram) {
  test::ScopedEnv current("XDG_CURRENT_DESKTOP", "KDE");
  entry("system", "org.pv.mousepad-settings.desktop", "Text Editor Settings",
        "Categories=XFCE;GTK;Settings;DesktopSettings;\n", "--preferences");
  entry("system", "org.pv.mousepad.desktop", "Mousepad Probe",
        "GenericName=Text Editor\nCategories=Utility;TextEditor;GTK;\nMimeType=text/plain;\n");
  entry("system", "org.pv.kwrite.desktop", "KWrite Probe",
        "Categories=Qt;KDE;Utility;TextEditor;\nMimeType=text/plain;\n");
  entry("system", "a-pv-caja-folders.desktop", "Caja Probe",
        "NoDisplay=true\nMimeType=inode/directory;\nOnlyShowIn=MATE;\n", "%U");
  entry("system", "b-pv-dolphin.desktop", "Dolphin Probe",
        "Categories=Qt;KDE;System;FileManager;\nMimeType=inode/directory;\n", "%U");
  EXPECT_TRUE(is_known_app(*desktop, "text editor"));
  EXPECT_EQ(open_app_preview(desktop.get(), "text editor"), "Open KWrite Probe (text editor)");
  EXPECT_EQ(open_app_body(*desktop, "text editor").text, "Opened text editor.");
  EXPECT_TRUE(ran("org.pv.kwrite.desktop"));
  {
    test::ScopedEnv xfce("XDG_CURRENT_DESKTOP", "XFCE");
    EXPECT_EQ(open_app_body(*desktop, "Text Editor").text, "Opened Text Editor.");
    EXPECT_TRUE(ran("org.pv.mousepad.desktop"));
  }
  fs::create_directories(tmp / "folder");
  EXPECT_EQ(open_app_body(*desktop, (tmp / "folder").string()).text,
            fmt::format("Opened {}.", (tmp / "folder").string()));
  EXPECT_TRUE(ran("b-pv-dolphin.desktop"));
  EXPECT_FALSE(fs::exists(marker("a-pv-caja-folders.desktop")));
  EXPECT_FALSE(fs::exists(marker("org.pv.mousepad-settings.desktop")));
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
