// "open terminal", "open text editor" and "open file manager" with the system's real desktop
// entries and programs: the quick launch through the bridge driver (the real dispatcher and X11
// desktop) opens the program that the named desktop uses for the job, names it in the consent
// box (the answer keeps the words asked for), and never opens a program's settings dialog
// (Mousepad's "Text Editor Settings", the terminal's preferences) that its settings entry starts.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop_harness.hpp"
#include "support/driver_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "wm/wm_desktop.hpp"

// Last: Xlib's macros (None, Success...) are names in the headers above.
#include "platform/linux/x11/x11_display.hpp"

namespace pv {
namespace {

using desktop::command_output;
using desktop::wait_until;
using nlohmann::json;
using namespace std::chrono_literals;

// The windows of a program by its window class. All of them, every time: a list cut short (as
// xdotool's search leaves it when a window goes while it looks) once counted the desktop's own
// window, which Caja draws, as a window a launch had opened.
std::set<std::string> windows_of(const std::string& window_class) {
  std::set<std::string> ids;
  for (const unsigned long window : desktop::managed_windows(window_class))
    ids.insert(std::to_string(window));
  return ids;
}

std::string window_name(const std::string& id) {
  std::string name = command_output("xdotool getwindowname " + id);
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// The processes running now.
std::set<int> running_processes() {
  std::set<int> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc"))
    if (const int pid = std::atoi(entry.path().filename().c_str()); pid > 0) pids.insert(pid);
  return pids;
}

// Asks the window manager to close `window` as a task bar's Close does (_NET_CLOSE_WINDOW): the
// manager sends the program its close request, wherever the keyboard focus is.
bool ask_manager_to_close(unsigned long window) {
  auto x = x11::XDisplay::open();
  if (!x) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = (*x)->atom("_NET_CLOSE_WINDOW");
  event.xclient.format = 32;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = 2;  // from a pager or task bar, on the user's behalf
  const bool sent = XSendEvent((*x)->get(), (*x)->root(), False,
                               SubstructureRedirectMask | SubstructureNotifyMask, &event) != 0;
  XSync((*x)->get(), False);
  return sent;
}

// Ends what a launch opened: a program started for it by its process id; a window that a program
// of the session opened for it (Caja's desktop process opens the folder windows on MATE) is
// closed through the window manager, as a user closes it, so the session's own program lives on.
// How soon that program closes its window is its own business: a window still open after a
// while is noted, not a failure (the session's end closes it).
void close_opened(const std::string& window, const std::string& window_class,
                  const std::set<int>& processes_before) {
  const int pid = std::atoi(command_output("xdotool getwindowpid " + window).c_str());
  if (pid > 1 && !processes_before.count(pid)) {
    ::kill(pid, SIGTERM);
    return;
  }
  ASSERT_TRUE(ask_manager_to_close(std::strtoul(window.c_str(), nullptr, 10)));
  if (!wait_until([&] { return !windows_of(window_class).count(window); }, 60s))
    std::printf("[   NOTE   ] the window %s of %s is still open a minute after its close request\n",
                window.c_str(), window_class.c_str());
}

struct JobLaunch {
  const char* words;         // what the user asks to open
  const char* window_class;  // the class of the program's windows
  const char* program;       // its entry's Name, as the consent box shows it
};

// Runs "open {words}" for each job in one program started with `desktop` as its session names it
// (XDG_CURRENT_DESKTOP; the MATE and KDE sessions set the same), and checks the program's window,
// the box and the answer.
void expect_jobs_open(const char* desktop, std::initializer_list<JobLaunch> jobs) {
  test::ScopedEnv current("XDG_CURRENT_DESKTOP", desktop);
  test::TempDir dir;
  test::DriverProcess driver(dir / "root", {"--consent-timeout-ms", "10000"});
  int id = 0;
  for (const JobLaunch& job : jobs) {
    SCOPED_TRACE(std::string(desktop) + ": open " + job.words);
    const std::set<std::string> before = windows_of(job.window_class);
    const std::set<int> processes_before = running_processes();
    const std::size_t seen_before = driver.seen().size();
    ++id;
    auto consent = driver.prompt_and_answer_consent(id, "job-" + std::to_string(id),
                                                    std::string("open ") + job.words);
    ASSERT_TRUE(consent) << "no consent request";
    EXPECT_EQ((*consent)["preview"], std::string("Open ") + job.program + " (" + job.words + ")");
    auto answer = driver.wait_answer(id, 20s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value("ok", json("missing")), nullptr);

    std::vector<std::string> opened;
    EXPECT_TRUE(wait_until(
        [&] {
          opened.clear();
          for (const auto& window : windows_of(job.window_class))
            if (!before.count(window)) opened.push_back(window);
          return !opened.empty();
        },
        20s))
        << "no window of " << job.window_class << " appeared";
    for (const auto& window : opened) {
      const std::string title = window_name(window);
      EXPECT_EQ(title.find("Preferences"), std::string::npos) << "a settings entry ran: " << title;
      EXPECT_EQ(title.find("Settings"), std::string::npos) << "a settings entry ran: " << title;
      close_opened(window, job.window_class, processes_before);
    }
    std::vector<std::string> done;
    const auto& seen = driver.seen();
    for (std::size_t i = seen_before; i < seen.size(); ++i)
      if (seen[i].value("event", "") == "chat:done")
        done.push_back(seen[i]["payload"]["full_content"]);
    EXPECT_EQ(done, std::vector<std::string>{std::string("Opened ") + job.words + "."});
    // The conversation keeps the answer as it was shown.
    auto messages = driver.call("get_messages", {{"conversationId", "job-" + std::to_string(id)}});
    ASSERT_TRUE(messages.contains("ok"));
    ASSERT_EQ(messages["ok"].size(), 2u);
    EXPECT_EQ(messages["ok"][1]["content"], std::string("Opened ") + job.words + ".");
  }
  EXPECT_EQ(driver.finish(), 0);
}

// Xfce has no terminal setting of its own: Debian's x-terminal-emulator (Xfce Terminal here).
// Mousepad is made for no desktop in particular, and Kate (KDE) and Pluma (MATE) give way to it.
TEST(XfceLauncher, OpenTerminalAndTextEditorOpenXfcesPrograms) {
  if (!desktop::have_display()) GTEST_SKIP() << "needs an X display";
  expect_jobs_open("XFCE", {{"terminal", "xfce4-terminal", "Xfce Terminal"},
                            {"text editor", "mousepad", "Mousepad"}});
}

// MATE's own programs: its terminal setting (MATE Terminal by default), Pluma (made for MATE),
// Caja's folder handler (shown only on MATE), though x-terminal-emulator, Kate and Dolphin are
// installed too.
TEST(MateLauncher, TheJobsOpenMatesPrograms) {
  if (!desktop::have_display()) GTEST_SKIP() << "needs an X display";
  expect_jobs_open("MATE", {{"terminal", "mate-terminal", "MATE Terminal"},
                            {"text editor", "pluma", "Pluma"},
                            {"file manager", "caja", "Caja"}});
}

// KDE's programs: Konsole (kdeglobals names none), Kate, Dolphin, not Caja's folder handler.
TEST(KdeX11Launcher, TheJobsOpenKdesPrograms) {
  if (!desktop::have_display()) GTEST_SKIP() << "needs an X display";
  expect_jobs_open("KDE", {{"terminal", "konsole", "Konsole"},
                           {"text editor", "kate", "Kate"},
                           {"file manager", "dolphin", "Dolphin"}});
}

}  // namespace
}  // namespace pv
