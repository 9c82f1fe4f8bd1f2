// Which application of the menu a window (by its class) or a process (by its executable) is.
#include "platform/linux/posix/window_entry.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace pv {
namespace {

namespace fs = std::filesystem;

class WindowEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    // GIO knows an entry only while its program is there.
    fs::create_directories(bin);
    for (const char* program : {"konsole", "mousepad", "xterm", "gone"}) {
      std::ofstream(bin / program) << "#!/bin/sh\n";
      fs::permissions(bin / program, fs::perms::owner_all);
    }
    entry(user, "org.kde.konsole.desktop",
          "Name=Konsole\nGenericName=Terminal\nExec=konsole\nStartupWMClass=konsole\n"
          "Categories=Qt;KDE;System;TerminalEmulator;\n");
    // Ids in byte order put the settings entry first.
    entry(user, "org.xfce.mousepad-settings.desktop",
          "Name=Mousepad Preferences\nExec=mousepad --preferences\nCategories=Settings;\n");
    entry(user, "org.xfce.mousepad.desktop",
          "Name=Mousepad\nGenericName=Text Editor\nExec=" + (bin / "mousepad").string() +
              " %U\n"
              "Categories=Utility;TextEditor;GTK;\n");
    entry(system, "debian-xterm.desktop", "Name=XTerm\nExec=xterm\nStartupWMClass=XTerm\n");
    entry(system, "org.kde.konsole.desktop", "Name=Shadowed\nExec=konsole\n");
    entry(system, "gone.desktop", "Name=Gone\nExec=gone\nStartupWMClass=Gone\nHidden=true\n");
    test::ScopedEnv path("PATH", bin.c_str());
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
  fs::path bin = dir / "bin";
  xdg::ApplicationIndex index;
};

TEST_F(WindowEntries, AWindowByItsClass) {
  struct Case {
    const char* instance;
    const char* class_name;
    const char* id;
  };
  const Case cases[] = {
      {"konsole", "konsole", "org.kde.konsole.desktop"},        // StartupWMClass
      {"xterm", "XTerm", "debian-xterm.desktop"},               // StartupWMClass, the class part
      {"mousepad", "Mousepad", "org.xfce.mousepad.desktop"},    // the id's last part, not settings
      {"ORG.XFCE.MOUSEPAD", "x", "org.xfce.mousepad.desktop"},  // the whole id, case ignored
      {"gone", "Gone", "-"},                                    // a deleted entry is none
      {"pv", "Unknown", "-"},
      {"", "", "-"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(id_of(index.for_window_class(c.instance, c.class_name)), c.id) << c.class_name;
}

TEST_F(WindowEntries, AProcessByItsExecutable) {
  EXPECT_EQ(id_of(index.for_executable("mousepad")), "org.xfce.mousepad.desktop");
  EXPECT_EQ(id_of(index.for_executable("konsole")), "org.kde.konsole.desktop");
  EXPECT_EQ(id_of(index.for_executable("bash")), "-");
  EXPECT_EQ(id_of(index.for_executable("")), "-");
}

TEST_F(WindowEntries, TheApplicationCarriesItsNamesAndCategories) {
  const auto konsole = index.for_window_class("konsole", "konsole");
  ASSERT_TRUE(konsole);
  EXPECT_EQ(konsole->name, "Konsole");
  EXPECT_EQ(konsole->names, (std::vector<std::string>{"Konsole", "Terminal"}));
  EXPECT_EQ(konsole->categories,
            (std::vector<std::string>{"Qt", "KDE", "System", "TerminalEmulator"}));
}

}  // namespace
}  // namespace pv
