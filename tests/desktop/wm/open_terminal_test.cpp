// "open terminal" on an Xfce desktop with its real desktop entries and programs: the quick
// launch through the bridge driver (the real dispatcher and X11 desktop) opens the desktop's
// terminal window, not the terminal's preferences dialog that its settings entry opens.
#include <signal.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop_harness.hpp"
#include "support/driver_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace pv {
namespace {

using desktop::command_output;
using desktop::wait_until;
using nlohmann::json;
using namespace std::chrono_literals;

// The visible windows of the Xfce terminal's program (its terminal windows and its dialogs).
std::set<std::string> terminal_windows() {
  std::set<std::string> ids;
  std::istringstream out(command_output("xdotool search --onlyvisible --class xfce4-terminal"));
  for (std::string id; out >> id;) ids.insert(id);
  return ids;
}

std::string window_name(const std::string& id) {
  std::string name = command_output("xdotool getwindowname " + id);
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

TEST(XfceLauncher, OpenTerminalOpensTheDesktopsTerminalWindow) {
  if (!desktop::have_display()) GTEST_SKIP() << "needs an X display";
  ASSERT_FALSE(command_output("command -v xfce4-terminal").empty());
  // As an Xfce session names its desktop; the entries are the system's own.
  test::ScopedEnv current("XDG_CURRENT_DESKTOP", "XFCE");
  const std::set<std::string> before = terminal_windows();

  test::TempDir dir;
  test::DriverProcess driver(dir / "root", {"--consent-timeout-ms", "10000"});
  auto consent = driver.prompt_and_answer_consent(1, "terminal-1", "open terminal");
  ASSERT_TRUE(consent) << "no consent request";
  EXPECT_EQ((*consent)["preview"], "Open terminal");
  auto answer = driver.wait_answer(1, 20s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value("ok", json("missing")), nullptr);

  std::vector<std::string> opened;
  EXPECT_TRUE(wait_until(
      [&] {
        opened.clear();
        for (const auto& id : terminal_windows())
          if (!before.count(id)) opened.push_back(id);
        return !opened.empty();
      },
      15s))
      << "no window of xfce4-terminal appeared";
  for (const auto& id : opened) {
    EXPECT_NE(window_name(id), "Terminal Preferences") << "the settings entry was launched";
    // The window's program was started for this test; end it by its process id.
    const std::string pid = command_output("xdotool getwindowpid " + id);
    if (const int n = std::atoi(pid.c_str()); n > 1) ::kill(n, SIGTERM);
  }
  std::vector<std::string> done;
  for (const auto& line : driver.seen())
    if (line.value("event", "") == "chat:done") done.push_back(line["payload"]["full_content"]);
  EXPECT_EQ(done, std::vector<std::string>{"Opened terminal."});
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace pv
