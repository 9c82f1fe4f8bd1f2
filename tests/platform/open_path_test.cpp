// open_app of files named by their paths, through the desktop's own launcher (gio, the XDG
// entries of temporary folders) with real files in a temporary home folder.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "agent/executor.hpp"
#include "agent/tools/actions.hpp"
#include "platform/linux/x11/x11_desktop.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace pv {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using ::testing::HasSubstr;

// Files named by their paths in a temporary home folder, through the desktop's own launcher: the
// box says what will happen and that happens. A script and an entry file run (in the home
// folder) with a box that says they run; a text file and a folder ("~/Documents") open with the
// program this desktop shows for their type, and the box and the answer name it.
class OpenPath : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0')
      GTEST_SKIP() << "no DISPLAY; run under scripts/desktop-session";
    auto opened = X11Desktop::open();
    ASSERT_TRUE(opened) << opened.error();
    desktop = *opened;
    fs::create_directories(tmp / "bin");
    fs::create_directories(user / "Downloads");
    fs::create_directories(user / "Documents");
    // The program of text files and folders leaves the path it was given in its marker.
    write(tmp / "bin" / "pv-opener",
          "#!/bin/sh\necho \"$1\" > " + marker("pv-opener").string() + "\n", 0755);
    write(tmp / "system/applications/pv-opener.desktop",
          "[Desktop Entry]\nType=Application\nName=Opener Probe\nExec=" +
              (tmp / "bin" / "pv-opener").string() + " %f\nMimeType=text/plain;inode/directory;\n",
          0644);
    write(user / "Downloads/run.sh", "#!/bin/sh\npwd > " + marker("run.sh").string() + "\n", 0755);
    write(user / "Downloads/x.desktop",
          "[Desktop Entry]\nType=Application\nName=Entry Probe\nExec=" + entry_command + "\n",
          0644);
    write(user / "Downloads/notes.txt", "plain words\n", 0644);
  }
  fs::path marker(const std::string& name) const { return tmp / (name + ".ran"); }
  bool ran(const std::string& name) const {
    return eventually([&] { return fs::exists(marker(name)); }, std::chrono::milliseconds(5000));
  }
  static void write(const fs::path& file, const std::string& text, mode_t mode) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
    chmod(file.c_str(), mode);
  }
  std::string read_marker(const std::string& name) {
    std::string line;
    std::ifstream(marker(name)) >> line;
    return line;
  }
  // The box of an open_app call, found as the agent finds it.
  std::string box(const std::string& name) {
    return consent_preview({"c1", "open_app", {{"app_name", name}}}, desktop.get());
  }

  test::TempDir tmp;
  const fs::path user = fs::weakly_canonical(tmp / "user");
  const std::string entry_command = "/bin/sh -c \"pwd > " + marker("x.desktop").string() + "\"";
  test::ScopedEnv profile{"USERPROFILE", nullptr};
  test::ScopedEnv home{"HOME", user.c_str()};
  test::ScopedEnv data_home{"XDG_DATA_HOME", (tmp / "data").c_str()};
  test::ScopedEnv data_dirs{"XDG_DATA_DIRS", (tmp / "system").c_str()};
  test::ScopedEnv config_home{"XDG_CONFIG_HOME", (tmp / "config").c_str()};
  std::shared_ptr<X11Desktop> desktop;
};

TEST_F(OpenPath, EachFileDoesWhatItsBoxSays) {
  const std::string u = user.string();
  struct Case {
    std::string name;
    std::string box;
    std::string answer;
    std::string ran;    // the marker left
    std::string given;  // what it holds: the working folder, or the file the program was given
  };
  const Case cases[] = {
      {u + "/Downloads/run.sh", "Run the program " + u + "/Downloads/run.sh",
       "Opened " + u + "/Downloads/run.sh.", "run.sh", u},
      {"~/Downloads/x.desktop",
       "Run the program " + u + "/Downloads/x.desktop, which runs the command " + entry_command,
       "Opened ~/Downloads/x.desktop.", "x.desktop", u},
      {"~/Downloads/notes.txt", "Open " + u + "/Downloads/notes.txt with Opener Probe",
       "Opened ~/Downloads/notes.txt.", "pv-opener", u + "/Downloads/notes.txt"},
      {"~/Documents", "Open " + u + "/Documents with Opener Probe", "Opened ~/Documents.",
       "pv-opener", u + "/Documents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(marker(c.ran));
    EXPECT_EQ(box(c.name), c.box);
    EXPECT_EQ(open_app_body(*desktop, c.name).text, c.answer);
    ASSERT_TRUE(ran(c.ran));
    EXPECT_TRUE(eventually([&] { return read_marker(c.ran) == c.given; })) << read_marker(c.ran);
  }
}

// A text file made a script after its box said "Open" is opened with its program, never run; and
// a file swapped after the box starts nothing.
TEST_F(OpenPath, AScriptDoesNotRunWhenTheBoxSaidOpen) {
  const std::string notes = user.string() + "/Downloads/notes.txt";
  const ToolCall call{"c1", "open_app", {{"app_name", "~/Downloads/notes.txt"}}};
  const CallBinding binding = bind_call(call, desktop.get());
  ASSERT_EQ(consent_preview(call, desktop.get(), &binding), "Open " + notes + " with Opener Probe");
  ASSERT_TRUE(binding.launch);
  write(notes, "#!/bin/sh\necho ran > " + marker("notes.txt").string() + "\n", 0755);
  EXPECT_EQ(open_app_body(*desktop, "~/Downloads/notes.txt", &*binding.launch).text,
            "Opened ~/Downloads/notes.txt.");
  ASSERT_TRUE(ran("pv-opener"));
  EXPECT_TRUE(eventually([&] { return read_marker("pv-opener") == notes; }));
  // The launch pauses after its start, long enough for a started script to have left its mark.
  EXPECT_FALSE(fs::exists(marker("notes.txt"))) << "the script ran";

  const ToolCall script{"c2", "open_app", {{"app_name", "~/Downloads/run.sh"}}};
  const CallBinding shown = bind_call(script, desktop.get());
  write(user / "Downloads/other.sh", "#!/bin/sh\necho other > " + marker("other").string() + "\n",
        0755);
  fs::rename(user / "Downloads/other.sh", user / "Downloads/run.sh");
  const ToolOutcome refused = open_app_body(*desktop, "~/Downloads/run.sh", &*shown.launch);
  EXPECT_TRUE(refused.is_error);
  EXPECT_THAT(refused.text, HasSubstr("Nothing was started: the folder changed"));
  EXPECT_FALSE(fs::exists(marker("other")));
}

}  // namespace
}  // namespace pv
