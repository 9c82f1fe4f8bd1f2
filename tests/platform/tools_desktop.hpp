#pragma once
// What the tools' desktop tests share: the real X11 desktop, programs started for a test (a
// window of a process that passes for our own program among them), and the clipboard as xclip
// sees it.
// gtest first: Xlib's macros (None, Bool, ...) would break its templates.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "framework/platform_info.hpp"
#include "platform/linux/x11/x11_desktop.hpp"
#include "support/temp_dir.hpp"
#include "x11_desktop_test.hpp"
#include "x_test_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace pv::test {

class ToolsDesktopTest : public X11DesktopTest {
 protected:
  ToolsDesktopTest() : X11DesktopTest(Needs::window_manager) {}

  void TearDown() override {
    for (pid_t pid : started_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // Starts a program (looked up on PATH) that the test ends.
  pid_t start(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return 0;
    started_.push_back(pid);
    return pid;
  }

  // The top-level window with this title, once it has appeared (0 when it does not).
  WindowHandle window_titled(const std::string& title) {
    WindowHandle found = kNoWindow;
    eventually(
        [&] {
          for (WindowHandle w = desktop->top_window(); w != kNoWindow; w = desktop->window_below(w))
            if (desktop->window_title(w) == title) found = w;
          return found != kNoWindow;
        },
        std::chrono::milliseconds(10000));
    return found;
  }

  // A window of a process that passes for our own program: an xterm run from a copy whose file
  // has our program's name. (The X server names the process of a window, so a window of the
  // test's own cannot pass for ours by its _NET_WM_PID.)
  WindowHandle own_window(const std::string& title) {
    const auto copy = tmp / std::string(platform_info::kOwnExecutable);
    if (!std::filesystem::exists(copy)) {
      std::filesystem::copy_file("/usr/bin/xterm", copy);
      std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    }
    if (start({copy.string(), "-title", title, "-e", "sleep", "120"}) == 0) return kNoWindow;
    return window_titled(title);
  }

  bool activate(WindowHandle w) {
    return eventually([&] {
      desktop->set_foreground(w);
      desktop->bring_to_top(w);
      return desktop->foreground_window() == w && desktop->top_window() == w;
    });
  }
  bool activate(const TestWindow& w) { return activate(w.id()); }

  // The CLIPBOARD text as another program reads it.
  std::string xclip_out() {
    auto out = desktop->run_process({"xclip", "-o", "-selection", "clipboard"});
    return out ? out->standard_output : "<xclip failed>";
  }

  // Another program takes the CLIPBOARD with `text` and serves it once.
  void xclip_in(const std::string& text) {
    const Window before = clipboard_owner();
    auto ran = desktop->run_process(
        {"sh", "-c", "printf %s \"$1\" | xclip -loops 1 -selection clipboard -i >/dev/null 2>&1",
         "sh", text});
    ASSERT_TRUE(ran && ran->exit_code == 0);
    ASSERT_TRUE(eventually([&] {
      const Window now = clipboard_owner();
      return now != None && now != before;
    }));
  }

  static Window clipboard_owner() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return None;
    const Window owner = XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False));
    XCloseDisplay(d);
    return owner;
  }

  TempDir tmp;

 private:
  std::vector<pid_t> started_;
};

}  // namespace pv::test
