// The launcher's platform means: a program on PATH, the default handler for anything else, and
// desktop entries found and opened through gio, with temporary PATH and XDG folders.
#include <sys/stat.h>

#include <fstream>
#include <tuple>

#include <gtest/gtest.h>

#include "agent/tools/actions.hpp"
#include "platform/linux/x11/x11_desktop.hpp"
#include "support/temp_dir.hpp"
#include "x11_desktop_test.hpp"
#include "x_test_window.hpp"

namespace pv {
namespace {

using test::eventually;

class X11Launcher : public test::X11DesktopTest {
 protected:
  void SetUp() override {
    test::X11DesktopTest::SetUp();
    if (!ready()) return;
    save("PATH");
    save("XDG_DATA_HOME");
    save("XDG_DATA_DIRS");
    setenv("PATH", ((tmp / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
    setenv("XDG_DATA_HOME", (tmp / "home").c_str(), 1);
    setenv("XDG_DATA_DIRS", (tmp / "system").c_str(), 1);
    std::filesystem::create_directories(tmp / "bin");
  }
  void TearDown() override {
    for (auto& [name, value] : saved)
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
  }
  void save(const char* name) {
    const char* v = std::getenv(name);
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }

  // A program or an entry that leaves a file named `marker` when it runs.
  std::filesystem::path marker(const std::string& name) { return tmp / (name + ".ran"); }
  void program(const std::string& name) {
    const auto path = tmp / "bin" / name;
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" > " << marker(name).string() << "\n";
    chmod(path.c_str(), 0755);
  }
  // The entry leaves the marker of `runs` (default: its id) when started.
  std::filesystem::path entry(const std::string& folder, const std::string& id,
                              const std::string& name, const std::string& more_keys = "",
                              const std::string& runs = "") {
    const auto path = tmp / folder / "applications" / id;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "[Desktop Entry]\nType=Application\nName=" << name
                        << "\nExec=/bin/sh -c \"echo launched > "
                        << marker(runs.empty() ? id : runs).string() << "\"\n"
                        << more_keys;
    return path;
  }

  test::TempDir tmp;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(X11Launcher, StartsAProgramFoundOnPath) {
  program("pv-probe-app");
  ASSERT_TRUE(desktop->start_by_name("pv-probe-app"));
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(marker("pv-probe-app")); }));
}

// A name that is no program on PATH reaches the default handler only as an address other than a
// file's, as one argument that no shell reads, and gio's answer is awaited: an address it cannot
// open is a failure, not a start. Anything else starts nothing: gio would take it as a file in
// our working folder (an entry file there went to Xfce's "add a launcher") and open it with a
// program of its own choice, which no consent box named.
TEST_F(X11Launcher, ANameThatIsNoProgramReachesTheDefaultHandlerOnlyAsAnAddress) {
  const auto trap = tmp / "shell-ran";
  // Our working folder holds an entry file for the length of the test.
  struct InFolder {
    std::filesystem::path before = std::filesystem::current_path();
    explicit InFolder(const std::filesystem::path& folder) {
      std::filesystem::current_path(folder);
    }
    ~InFolder() { std::filesystem::current_path(before); }
  } in_tmp(tmp.path());
  const std::string here = tmp / "pv-here.desktop";
  std::ofstream(here) << "[Desktop Entry]\nType=Application\nName=Here\nExec=/bin/sh -c \"touch "
                      << trap.string() << "\"\n";
  struct Case {
    std::string name;
    const char* error;
  };
  const Case cases[] = {
      {"$(touch " + trap.string() + ")", "No such file or directory"},
      {"x; touch " + trap.string(), "No such file or directory"},
      {"--help", "No such file or directory"},
      {"vs code", "No such file or directory"},
      {"pv-here.desktop", "No such file or directory"},
      {"./pv-here.desktop", "No such file or directory"},
      {"file://" + here, "No such file or directory"},
      {"pvprobe:touch " + trap.string(), "gio could not open it (exit status 2)"},
  };
  for (const auto& c : cases) {
    auto started = desktop->start_by_name(c.name);
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error(), c.error) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(trap));
  EXPECT_TRUE(desktop->has_program("sh"));
  EXPECT_FALSE(desktop->has_program("pv-no-such-program"));
}

TEST_F(X11Launcher, DesktopEntriesAreFoundAndOpened) {
  const auto roots = desktop->shortcut_roots();
  ASSERT_EQ(roots, (std::vector<std::filesystem::path>{tmp / "home/applications",
                                                       tmp / "system/applications"}));
  const auto shortcut = entry("home", "pv-shortcut.desktop", "Probe Shortcut");
  entry("system", "org.pv.Gadget.desktop", "PimVorra Gadget Probe");

  const auto found = desktop->find_start_app("gadget probe");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "org.pv.Gadget.desktop");
  EXPECT_EQ(found->name, "PimVorra Gadget Probe");
  EXPECT_FALSE(desktop->find_start_app("no such thing"));
  ASSERT_TRUE(desktop->open_start_app("org.pv.Gadget.desktop"));
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(marker("org.pv.Gadget.desktop")); },
                         std::chrono::milliseconds(5000)));

  ASSERT_TRUE(desktop->open_shortcut(shortcut));
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(marker("pv-shortcut.desktop")); },
                         std::chrono::milliseconds(5000)));

  EXPECT_FALSE(desktop->open_start_app("pv-missing.desktop"));
}

// The launcher's shortcut search takes only what the application menu offers: an entry the user
// deleted the XDG way (a Hidden copy in their own folder), one marked NoDisplay, or a system entry
// a user copy of the same id overrides is never started.
TEST_F(X11Launcher, TheShortcutSearchSkipsEntriesTheMenuDoesNotOffer) {
  struct Case {
    const char* what;
    std::vector<std::tuple<const char*, const char*, std::string, std::string>> entries;
    const char* name;
    const char* started;  // the marker expected, or null: nothing starts
  };
  const Case cases[] = {
      {"a user's Hidden copy deletes the system entry",
       {{"system", "pvslack.desktop", "", "system-pvslack"},
        {"home", "pvslack.desktop", "Hidden=true\n", "home-pvslack"}},
       "pvslack",
       nullptr},
      {"NoDisplay keeps it out of the menu",
       {{"system", "pvquiet.desktop", "NoDisplay=true\n", "pvquiet"}},
       "pvquiet",
       nullptr},
      {"Hidden on its own",
       {{"home", "sub/pvgone.desktop", "Hidden=true\n", "pvgone"}},
       "pvgone",
       nullptr},
      {"a visible user copy overrides the system entry",
       {{"system", "pvchat.desktop", "", "system-pvchat"},
        {"home", "pvchat.desktop", "", "home-pvchat"}},
       "pvchat",
       "home-pvchat"},
      {"a subfolder's id (pv-sub.desktop) is overridden by the plain file of that id",
       {{"system", "pv/sub.desktop", "", "system-pvsub"},
        {"home", "pv-sub.desktop", "Hidden=true\n", "x"}},
       "sub",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [folder, id, keys, runs] : c.entries)
      entry(folder, id, c.name + std::string(" app"), keys, runs);
    // The file name: the search ranks the file's stem, whatever the Name says.
    const ToolOutcome outcome = open_app_body(*desktop, c.name);
    if (c.started) {
      EXPECT_EQ(outcome.text, std::string("Opened ") + c.name + ".");
      EXPECT_TRUE(eventually([&] { return std::filesystem::exists(marker(c.started)); },
                             std::chrono::milliseconds(5000)));
    } else {
      EXPECT_TRUE(outcome.is_error) << outcome.text;
      EXPECT_FALSE(is_known_app(*desktop, c.name));
    }
    for (const auto& [folder, id, keys, runs] : c.entries) {
      if (!c.started || runs != c.started) {
        EXPECT_FALSE(std::filesystem::exists(marker(runs))) << runs << " was started";
      }
      std::filesystem::remove_all(tmp / folder / "applications");
    }
  }
}

}  // namespace
}  // namespace pv
