// The launcher's search over desktop entries like those the desktops install, read the way the
// X11 desktop reads them, with XDG_CURRENT_DESKTOP set per case.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "agent/tools/actions.hpp"
#include "platform/linux/posix/desktop_entries.hpp"
#include "support/fake_desktop.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace pv {
namespace {

namespace fs = std::filesystem;

// A scripted desktop whose application entries are real files, weighed by the X11 desktop's
// own means.
class EntriesDesktop : public test::FakeDesktop {
 public:
  std::optional<AppEntryFacts> shortcut_facts(const fs::path& shortcut) override {
    return xdg::launcher_facts(roots, shortcut);
  }
  std::optional<FoundApp> find_start_app(const std::string& lower_name) override {
    auto entry = xdg::find_application_by_name(roots, lower_name);
    if (!entry) return std::nullopt;
    return FoundApp{.id = entry->id, .program = {}, .name = entry->shown_name};
  }
  std::string shortcut_app_name(const fs::path& shortcut) override {
    auto entry = xdg::read_entry(shortcut);
    return entry ? entry->shown_name : std::string();
  }
};

class LauncherEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop.roots = {user / "applications", system / "applications"};
    desktop.missing_programs = {"calc", "wt"};  // the table's programs for two of the names
    // Xfce's: Mousepad and its settings entry, the terminal's preferences, two of its settings
    // dialogs (shown only on Xfce).
    add("org.xfce.mousepad.desktop",
        "Name=Mousepad\nGenericName=Text Editor\nExec=mousepad %U\n"
        "Categories=Utility;TextEditor;GTK;\n");
    add("org.xfce.mousepad-settings.desktop",
        "Name=Text Editor Settings\nExec=mousepad --preferences\n"
        "Categories=XFCE;GTK;Settings;DesktopSettings;\nNotShowIn=GNOME;\n");
    add("xfce4-terminal.desktop",
        "Name=Xfce Terminal\nExec=xfce4-terminal\nCategories=GTK;System;TerminalEmulator;\n");
    add("xfce4-terminal-settings.desktop",
        "Name=Xfce Terminal Settings\nExec=xfce4-terminal --preferences\n"
        "Categories=XFCE;GTK;Settings;DesktopSettings;\nNotShowIn=GNOME;\n");
    add("panel-preferences.desktop",
        "Name=Panel\nExec=xfce4-panel --preferences\nCategories=XFCE;GTK;Settings;\n"
        "Keywords=panels;settings;preferences;taskbar;\nOnlyShowIn=XFCE;\n");
    add("xfce-workspaces-settings.desktop",
        "Name=Workspaces\nExec=xfwm4-workspace-settings\nCategories=XFCE;GTK;Settings;\n"
        "OnlyShowIn=XFCE;\n");
    // MATE's control center dialogs.
    add("mate-appearance-properties.desktop",
        "Name=Appearance\nExec=mate-appearance-properties\nCategories=GTK;Settings;\n"
        "OnlyShowIn=MATE;\n");
    add("mate-settings-mouse.desktop",
        "Name=Mouse\nExec=mate-mouse-properties\nCategories=GTK;Settings;HardwareSettings;\n"
        "Keywords=mate-control-center;MATE;mouse;preferences;\nOnlyShowIn=MATE;\n");
    add("blueman-manager.desktop",
        "Name=Bluetooth Manager\nExec=blueman-manager\nCategories=GTK;GNOME;Settings;\n");
    // Cinnamon's System Settings and one of its modules.
    add("cinnamon-settings.desktop",
        "Name=System Settings\nExec=cinnamon-settings\nCategories=Settings;\n"
        "Keywords=Preferences;Settings;\nOnlyShowIn=X-Cinnamon;\n");
    add("cinnamon-settings-mouse.desktop",
        "Name=Mouse and Touchpad\nExec=cinnamon-settings mouse\nCategories=Settings;\n"
        "OnlyShowIn=X-Cinnamon;\n");
    // LXQt's Configuration Center and two of its modules whose Names hold "settings".
    add("lxqt-config.desktop",
        "Name=LXQt Configuration Center\nGenericName=System Settings\nExec=lxqt-config\n"
        "Categories=Settings;DesktopSettings;Qt;LXQt;\nOnlyShowIn=LXQt;\n");
    add("lxqt-config-monitor.desktop",
        "Name=Monitor settings\nGenericName=Monitor settings\nExec=lxqt-config-monitor\n"
        "Categories=Settings;DesktopSettings;Qt;LXQt;\nOnlyShowIn=LXQt;\n");
    add("lxqt-config-session.desktop",
        "Name=Session Settings\nGenericName=LXQt Session Settings\nExec=lxqt-config-session\n"
        "Categories=Settings;DesktopSettings;Qt;LXQt;\nOnlyShowIn=LXQt;\n");
    // GNOME Terminal, shown on GNOME only, and two calculators.
    add("org.gnome.Terminal.desktop",
        "Name=Terminal\nExec=gnome-terminal\nCategories=GNOME;GTK;System;TerminalEmulator;\n"
        "StartupWMClass=Gnome-terminal\nOnlyShowIn=GNOME;Unity;\n");
    add("a-calculator-plus.desktop", "Name=Calculator Plus\nExec=calcplus\n");
    add("org.gnome.Calculator.desktop", "Name=Calculator\nExec=gnome-calculator\n");
  }
  void add(const std::string& id, const std::string& keys, const fs::path& root = {}) {
    const fs::path dir = (root.empty() ? system.path() : root) / "applications";
    fs::create_directories(dir);
    std::ofstream(dir / id) << "[Desktop Entry]\nType=Application\n" << keys;
  }
  // The entry that a launch of the words opens, by its file name or its id.
  std::string opened(const std::string& words) {
    desktop.calls.clear();
    open_app_body(desktop, words);
    for (const std::string& call : desktop.calls) {
      if (call.starts_with("open_shortcut ")) return fs::path(call.substr(14)).filename();
      if (call.starts_with("open_start_app ")) return call.substr(15);
    }
    return "(none)";
  }

  test::TempDir user, system;
  EntriesDesktop desktop;
};

TEST_F(LauncherEntries, TheBestEntryForTheWordsOnEachDesktop) {
  struct Case {
    const char* current;  // XDG_CURRENT_DESKTOP
    const char* words;
    const char* id;
  };
  const Case cases[] = {
      // A settings entry comes after the program whose words it holds in its Name.
      {"XFCE", "text editor", "org.xfce.mousepad.desktop"},
      {"XFCE", "mousepad", "org.xfce.mousepad.desktop"},
      // Unless the words ask for settings ("preferences" finds "Settings" too).
      {"XFCE", "text editor settings", "org.xfce.mousepad-settings.desktop"},
      {"XFCE", "terminal preferences", "xfce4-terminal-settings.desktop"},
      // A settings dialog whose Name is the only one that holds the words opens.
      {"XFCE", "panel", "panel-preferences.desktop"},
      {"XFCE", "workspaces", "xfce-workspaces-settings.desktop"},
      {"MATE", "appearance", "mate-appearance-properties.desktop"},
      {"KDE", "bluetooth", "blueman-manager.desktop"},
      // The Name that is the words before the Name that holds them.
      {"MATE", "mouse", "mate-settings-mouse.desktop"},
      {"KDE", "calculator", "org.gnome.Calculator.desktop"},
      {"XFCE", "mouse", "org.xfce.mousepad.desktop"},  // MATE's Mouse is not shown here
      // This desktop's own entries first: its settings program, not Xfce Terminal's.
      {"X-Cinnamon", "settings", "cinnamon-settings.desktop"},
      {"LXQt", "settings", "lxqt-config.desktop"},
      {"X-Cinnamon", "mouse", "cinnamon-settings-mouse.desktop"},
      // A program known by its window class; on a desktop that does not show its entry only
      // that name as a whole finds it, and a shown entry goes first.
      {"GNOME", "gnome terminal", "org.gnome.Terminal.desktop"},
      {"X-Cinnamon", "gnome terminal", "org.gnome.Terminal.desktop"},
      {"X-Cinnamon", "terminal", "xfce4-terminal.desktop"},
      {"MATE", "panel", "(none)"},  // Xfce's Panel settings, whose Name this is, are not MATE's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.current) + ": " + c.words);
    test::ScopedEnv current("XDG_CURRENT_DESKTOP", c.current);
    EXPECT_EQ(opened(c.words), c.id);
  }
}

// Equal ranks go by the entries' ids, then the user's folder before the system's, whatever
// order the folders list their files in.
TEST_F(LauncherEntries, TiesGoByIdNotByTheFoldersListing) {
  test::ScopedEnv current("XDG_CURRENT_DESKTOP", "KDE");
  for (const char* id : {"probetool-7", "probetool-3", "probetool-5", "probetool-2", "probetool-8",
                         "probetool-4", "probetool-6"}) {
    add(std::string(id) + ".desktop", "Name=Probe Tool\n", user.path());
    add(std::string(id) + ".desktop", "Name=Probe Tool\n");
  }
  add("probetool-1.desktop", "Name=Probe Tool\nOnlyShowIn=GNOME;\n");  // not shown here
  add("probetool-2.desktop", "Name=Probe Tool\nNoDisplay=true\n", user.path());
  EXPECT_EQ(find_start_menu_shortcut(desktop, "probetool"),
            user / "applications/probetool-3.desktop");
}

// "open gnome terminal" is a quick launch, and the launch opens GNOME Terminal's entry; the box
// names the program, the answer keeps the words as asked.
TEST_F(LauncherEntries, GnomeTerminalByItsName) {
  test::ScopedEnv current("XDG_CURRENT_DESKTOP", "X-Cinnamon");
  const std::string file = (system / "applications/org.gnome.Terminal.desktop").string();
  EXPECT_TRUE(is_known_app(desktop, "gnome terminal"));
  EXPECT_EQ(open_app_preview(&desktop, "GNOME Terminal"), "Open Terminal (GNOME Terminal)");
  desktop.calls.clear();
  const ToolOutcome outcome = open_app_body(desktop, "GNOME Terminal");
  EXPECT_FALSE(outcome.is_error);
  EXPECT_EQ(outcome.text, "Opened GNOME Terminal.");
  EXPECT_EQ(desktop.calls.back(), "pause 1500");
  EXPECT_NE(std::find(desktop.calls.begin(), desktop.calls.end(), "open_shortcut " + file),
            desktop.calls.end());
}

}  // namespace
}  // namespace pv
