// Which application of the menu a process is, by its executable; a window's class only chooses
// among the entries of that program.
#include "platform/linux/posix/window_entry.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace pv {
namespace {

namespace fs = std::filesystem;

class WindowEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    entry(user, "org.kde.konsole.desktop",
          "Name=Konsole\nGenericName=Terminal\nExec=konsole\nStartupWMClass=konsole\n"
          "Categories=Qt;KDE;System;TerminalEmulator;\n");
    // Ids in byte order put the settings entry first.
    entry(user, "org.xfce.mousepad-settings.desktop",
          "Name=Mousepad Preferences\nExec=mousepad --preferences\nCategories=Settings;\n");
    entry(user, "org.xfce.mousepad.desktop",
          "Name=Mousepad\nGenericName=Text Editor\nExec=\"/opt/mouse pad/mousepad\" %U\n"
          "Categories=Utility;TextEditor;GTK;\n");
    // Two entries of one program: the window's class tells them apart.
    entry(user, "libreoffice-calc.desktop", "Name=LibreOffice Calc\nExec=soffice --calc\n");
    entry(user, "libreoffice-writer.desktop", "Name=LibreOffice Writer\nExec=soffice --writer\n");
    // An entry whose program is missing still names it (the launcher's reader keeps it too).
    entry(system, "debian-xterm.desktop",
          "Name=XTerm\nTryExec=/nowhere/xterm\nExec=xterm\nStartupWMClass=XTerm\n");
    entry(system, "org.kde.konsole.desktop", "Name=Shadowed\nExec=konsole\n");
    entry(system, "gone.desktop", "Name=Gone\nExec=gone\nStartupWMClass=Gone\nHidden=true\n");
    // A program that serves a D-Bus name; its entry starts another program, and is made for
    // another desktop.
    entry(system, "org.gnome.Terminal.desktop",
          "Name=Terminal\nExec=gnome-terminal\nStartupWMClass=Gnome-terminal\n"
          "OnlyShowIn=GNOME;Unity;\nCategories=GNOME;GTK;System;TerminalEmulator;\n");
    fs::create_directories(services);
    std::ofstream(services / "org.gnome.Terminal.service")
        << "[D-BUS Service]\nName=org.gnome.Terminal\nExec=/usr/libexec/gnome-terminal-server\n";
    std::ofstream(services / "org.example.Mail.service")
        << "[D-BUS Service]\nName=org.example.Mail\nExec=/usr/libexec/mail-service --bus\n";
    index = xdg::ApplicationIndex::load({user, system});
  }

  static void entry(const fs::path& root, const std::string& id, const std::string& keys) {
    fs::create_directories(root);
    std::ofstream(root / id) << "[Desktop Entry]\nType=Application\n" << keys;
  }

  static std::string id_of(const std::optional<DesktopApp>& app) { return app ? app->id : "-"; }

  test::TempDir dir;
  fs::path user = dir / "home/applications";
  fs::path system = dir / "share/applications";
  fs::path services = dir / "share/dbus-1/services";
  xdg::ApplicationIndex index;
};

TEST_F(WindowEntries, AProcessByItsExecutableItsClassOnlyChoosing) {
  struct Case {
    const char* image;
    const char* instance;
    const char* class_name;
    const char* id;
  };
  const Case cases[] = {
      {"/usr/bin/konsole", "konsole", "konsole", "org.kde.konsole.desktop"},
      {"/usr/bin/konsole", "", "", "org.kde.konsole.desktop"},
      // A process of another program that calls its window konsole is not Konsole.
      {"/usr/bin/python3.11", "konsole", "konsole", "-"},
      {"/home/user/.cache/x", "konsole", "Konsole", "-"},
      {"/usr/bin/xterm", "xterm", "XTerm", "debian-xterm.desktop"},
      // The program an entry's command starts (a quoted path), its main entry before settings.
      {"/opt/mouse pad/mousepad", "mousepad", "Mousepad", "org.xfce.mousepad.desktop"},
      // The id's last part names a program too.
      {"/usr/local/bin/mousepad", "", "", "org.xfce.mousepad.desktop"},
      {"/usr/lib/libreoffice/program/soffice", "libreoffice", "libreoffice-writer",
       "libreoffice-writer.desktop"},
      {"/usr/lib/libreoffice/program/soffice", "", "", "libreoffice-calc.desktop"},
      // By the D-Bus name its executable serves, also where the menu leaves the entry out.
      {"/usr/libexec/gnome-terminal-server", "gnome-terminal-server", "Gnome-terminal",
       "org.gnome.Terminal.desktop"},
      {"/opt/elsewhere/gnome-terminal-server", "gnome-terminal-server", "Gnome-terminal", "-"},
      {"/usr/libexec/mail-service", "", "", "-"},  // a service without an entry
      {"/usr/bin/gone", "gone", "Gone", "-"},      // a deleted entry is none
      {"/bin/bash", "", "", "-"},
      {"", "konsole", "konsole", "-"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(id_of(index.for_process(c.image, c.instance, c.class_name)), c.id)
        << c.image << " " << c.class_name;
}

TEST_F(WindowEntries, TheApplicationCarriesTheLaunchersNamesAndCategories) {
  const auto konsole = index.for_process("/usr/bin/konsole");
  ASSERT_TRUE(konsole);
  EXPECT_EQ(konsole->name, "Konsole");
  EXPECT_EQ(konsole->names, (std::vector<std::string>{"konsole", "terminal"}));
  EXPECT_EQ(konsole->categories,
            (std::vector<std::string>{"Qt", "KDE", "System", "TerminalEmulator"}));
  const auto terminal = index.for_process("/usr/libexec/gnome-terminal-server");
  ASSERT_TRUE(terminal);
  EXPECT_EQ(terminal->name, "Terminal");
  // The name its program goes by is one of its names, so a target "GNOME Terminal" meets it as a
  // whole before any word of it meets a category.
  EXPECT_EQ(terminal->names, (std::vector<std::string>{"terminal", "gnome terminal"}));
}

}  // namespace
}  // namespace pv
