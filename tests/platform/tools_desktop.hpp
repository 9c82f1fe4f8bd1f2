#pragma once
// What the tools' desktop tests share: the real X11 desktop, a process that passes for our own
// program (a copy of sleep named like our executable) whose id a test window can carry, and the
// clipboard as xclip sees it.
// gtest first: Xlib's macros (None, Bool, ...) would break its templates.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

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
    if (own_pid_ > 0) {
      kill(own_pid_, SIGKILL);
      waitpid(own_pid_, nullptr, 0);
    }
  }

  // A process whose executable file has our own program's name.
  pid_t own_process() {
    if (own_pid_ > 0) return own_pid_;
    const auto copy = tmp / std::string(platform_info::kOwnExecutable);
    std::filesystem::copy_file("/bin/sleep", copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    std::string program = copy.string(), seconds = "120";
    char* argv[] = {program.data(), seconds.data(), nullptr};
    if (posix_spawn(&own_pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) own_pid_ = 0;
    return own_pid_;
  }

  // Makes `window` belong to the process that passes for our program.
  void make_own(const TestWindow& window) {
    const long pid = own_process();
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XChangeProperty(d, window.id(), XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    XSync(d, False);
    XCloseDisplay(d);
  }

  bool activate(const TestWindow& w) {
    return eventually([&] {
      desktop->set_foreground(w.id());
      desktop->bring_to_top(w.id());
      return desktop->foreground_window() == w.id() && desktop->top_window() == w.id();
    });
  }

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
  pid_t own_pid_ = 0;
};

}  // namespace pv::test
