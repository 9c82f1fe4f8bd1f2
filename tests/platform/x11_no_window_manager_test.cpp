// Without a window manager the root's EWMH properties may be left over from one that has gone:
// they must not be trusted. A private Xvfb without a manager, with such stale properties.
// gtest first: Xlib defines None as a macro, which gtest uses as a name.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "platform/linux/x11/x11_desktop.hpp"
#include "x_test_window.hpp"

extern char** environ;

namespace pv {
namespace {

using test::eventually;

class X11NoWindowManager : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only in desktop runs: this starts an X server of its own (-noreset: it must not reset when
    // the readiness probe below disconnects as its last client).
    if (!test::have_display()) GTEST_SKIP() << "no DISPLAY; run under scripts/desktop-session";
    int n = 150;
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
           std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))
      ++n;
    name = ":" + std::to_string(n);
    std::vector<std::string> argv = {"Xvfb",       name,        "-screen", "0",
                                     "800x600x24", "-nolisten", "tcp",     "-noreset"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawnp(&server, "Xvfb", &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_TRUE(eventually([&] {
      Display* d = XOpenDisplay(name.c_str());
      if (d) XCloseDisplay(d);
      return d != nullptr;
    }));
  }
  void TearDown() override {
    desktop.reset();
    if (server > 0) {
      kill(server, SIGTERM);
      waitpid(server, nullptr, 0);
    }
  }

  // Root properties as a manager that has exited leaves them: its check window is gone, the
  // active window and the stacking list name `window`.
  void leave_stale_properties(unsigned long window) {
    Display* d = XOpenDisplay(name.c_str());
    const Window root = DefaultRootWindow(d);
    const Window check = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
    auto set = [&](Window on, const char* property, Window value) {
      XChangeProperty(d, on, XInternAtom(d, property, False), XA_WINDOW, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&value), 1);
    };
    set(root, "_NET_SUPPORTING_WM_CHECK", check);
    set(check, "_NET_SUPPORTING_WM_CHECK", check);
    set(root, "_NET_ACTIVE_WINDOW", window);
    set(root, "_NET_CLIENT_LIST_STACKING", window);
    XDestroyWindow(d, check);
    XCloseDisplay(d);
  }

  std::string name;
  pid_t server = 0;
  std::shared_ptr<X11Desktop> desktop;
};

TEST_F(X11NoWindowManager, StaleRootPropertiesAreIgnored) {
  test::TestWindow stale("pv stale", "PvStale", 0xFFFFFF, 10, 10, 100, 100, name.c_str());
  test::TestWindow a("pv first", "PvFirst", 0xFFFFFF, 10, 10, 100, 100, name.c_str());
  test::TestWindow b("pv second", "PvSecond", 0xFFFFFF, 200, 10, 100, 100, name.c_str());
  ASSERT_TRUE(stale.mapped() && a.mapped() && b.mapped());
  leave_stale_properties(stale.id());
  auto opened = X11Desktop::open(name.c_str());
  ASSERT_TRUE(opened) << opened.error();
  desktop = *opened;

  EXPECT_FALSE(desktop->window_manager_running());
  // The window tree gives the Z-order, unmapped windows included (as hidden ones): the last
  // created window is on top.
  auto shown = [&] {
    std::vector<WindowHandle> out;
    for (WindowHandle w = desktop->top_window(); w != kNoWindow; w = desktop->window_below(w))
      if (desktop->is_visible(w)) out.push_back(w);
    return out;
  };
  EXPECT_EQ(shown(), (std::vector<WindowHandle>{b.id(), a.id(), stale.id()}));

  // Focus is the server's input focus, not the stale _NET_ACTIVE_WINDOW.
  ASSERT_TRUE(desktop->set_foreground(a.id()));
  EXPECT_TRUE(eventually([&] { return desktop->foreground_window() == a.id(); }));
  EXPECT_EQ(shown(), (std::vector<WindowHandle>{a.id(), b.id(), stale.id()}));
  EXPECT_EQ(desktop->window_title(a.id()), "pv first");
  EXPECT_TRUE(desktop->is_visible(a.id()));
  EXPECT_FALSE(desktop->is_minimised(a.id()));
}

}  // namespace
}  // namespace pv
