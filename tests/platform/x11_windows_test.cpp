// The window operations against real windows under a window manager (scripts/desktop-session).
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "platform/linux/x11/x11_desktop.hpp"
#include "x11_desktop_test.hpp"
#include "x_test_window.hpp"

namespace pv {
namespace {

using test::eventually;
using test::TestWindow;

class X11Windows : public test::X11DesktopTest {
 protected:
  X11Windows() : X11DesktopTest(Needs::window_manager) {}

  bool activate(const TestWindow& w) {
    return eventually([&] {
      desktop->set_foreground(w.id());
      return desktop->foreground_window() == w.id();
    });
  }

  std::vector<WindowHandle> z_order() {
    std::vector<WindowHandle> out;
    for (WindowHandle w = desktop->top_window(); w != kNoWindow; w = desktop->window_below(w))
      out.push_back(w);
    return out;
  }

  std::string describe_z_order() {
    std::string out;
    for (auto w : z_order()) out += std::to_string(w) + " '" + desktop->window_title(w) + "'; ";
    return out;
  }
};

TEST_F(X11Windows, ForegroundAndZOrderFollowTheWindowManager) {
  TestWindow lower("pv lower window", "PvLower");
  TestWindow upper("pv upper window", "PvUpper");
  ASSERT_TRUE(lower.mapped() && upper.mapped());

  ASSERT_TRUE(activate(lower));
  ASSERT_TRUE(desktop->bring_to_top(lower.id()));
  ASSERT_TRUE(eventually([&] { return desktop->top_window() == lower.id(); }));
  auto order = z_order();
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], lower.id());
  EXPECT_EQ(desktop->window_below(lower.id()), upper.id());

  ASSERT_TRUE(activate(upper));
  ASSERT_TRUE(eventually([&] { return desktop->top_window() == upper.id(); }));
  EXPECT_EQ(desktop->window_below(upper.id()), lower.id());
  // The bottom of the list ends the walk; an unknown window has nothing below it.
  EXPECT_EQ(desktop->window_below(z_order().back()), kNoWindow);
  EXPECT_EQ(desktop->window_below(0x7FFFFFF), kNoWindow);
}

TEST_F(X11Windows, TitleClassAndProcessOfAWindow) {
  TestWindow w("pv — naïve title ✓", "PvClassy");
  ASSERT_TRUE(w.mapped());
  EXPECT_EQ(desktop->window_title(w.id()), "pv — naïve title ✓");
  EXPECT_EQ(desktop->window_class(w.id()), "PvClassy");
  EXPECT_EQ(desktop->window_process_id(w.id()), static_cast<ProcessId>(getpid()));
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  EXPECT_EQ(desktop->process_image_path(static_cast<ProcessId>(getpid())), std::string(self));

  // What cannot be found is empty, never an error that ends the program.
  const WindowHandle gone = 0x7FFFFFF;
  EXPECT_EQ(desktop->window_title(gone), "");
  EXPECT_EQ(desktop->window_class(gone), "");
  EXPECT_EQ(desktop->window_process_id(gone), 0u);
  EXPECT_FALSE(desktop->is_visible(gone));
  EXPECT_FALSE(desktop->is_minimised(gone));
  EXPECT_FALSE(desktop->set_foreground(gone));
  EXPECT_EQ(desktop->process_image_path(0), std::nullopt);
  EXPECT_EQ(desktop->process_image_path(0x7FFFFFF0), std::nullopt);
}

TEST_F(X11Windows, ProcessOfAnotherProgramsWindow) {
  // xterm sets _NET_WM_PID for its window; its image is the xterm program.
  auto started = desktop->spawn_detached(
      {"xterm", "-T", "pv xterm probe", "-class", "PvXterm", "-e", "sleep", "20"});
  ASSERT_TRUE(started) << started.error();
  WindowHandle found = kNoWindow;
  ASSERT_TRUE(eventually(
      [&] {
        for (auto w : z_order())
          if (desktop->window_title(w) == "pv xterm probe") found = w;
        return found != kNoWindow;
      },
      std::chrono::milliseconds(5000)));
  EXPECT_EQ(desktop->window_class(found), "PvXterm");
  const ProcessId pid = desktop->window_process_id(found);
  ASSERT_NE(pid, 0u);
  auto image = desktop->process_image_path(pid);
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->ends_with("/xterm")) << *image;
  kill(static_cast<pid_t>(pid), SIGTERM);
}

// The X server names the process of a window, whatever the window says of itself.
TEST_F(X11Windows, EveryWindowHasItsProcess) {
  struct Case {
    const char* what;
    std::optional<long> wm_pid;
  };
  const Case cases[] = {
      {"no _NET_WM_PID (plain Xlib, Tk)", std::nullopt},
      {"a _NET_WM_PID naming another process", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestWindow w("pv process window", "PvProcess");
    ASSERT_TRUE(w.mapped());
    w.set_wm_pid(c.wm_pid);
    EXPECT_EQ(desktop->window_process_id(w.id()), static_cast<ProcessId>(getpid()));
  }
}

TEST_F(X11Windows, HideShowMinimiseRestore) {
  TestWindow w("pv hide me", "PvHide");
  ASSERT_TRUE(w.mapped());
  EXPECT_TRUE(desktop->is_visible(w.id()));
  EXPECT_FALSE(desktop->is_minimised(w.id()));

  ASSERT_TRUE(desktop->hide_window(w.id()));
  ASSERT_TRUE(eventually([&] { return !desktop->is_visible(w.id()); }));
  ASSERT_TRUE(eventually([&] {
    auto order = z_order();
    return std::find(order.begin(), order.end(), w.id()) == order.end();
  })) << describe_z_order();
  ASSERT_TRUE(desktop->show_window(w.id()));
  ASSERT_TRUE(eventually([&] { return desktop->is_visible(w.id()); }));

  w.iconify();
  ASSERT_TRUE(eventually([&] { return desktop->is_minimised(w.id()); }));
  EXPECT_TRUE(desktop->is_visible(w.id())) << "a minimised window still counts as shown";
  ASSERT_TRUE(desktop->restore_window(w.id()));
  ASSERT_TRUE(eventually([&] { return !desktop->is_minimised(w.id()); }));
  EXPECT_TRUE(desktop->is_visible(w.id()));
}

// A hiding that began while a panel had the focus (a click on its tray) gives the focus back to
// the user's window, the one active before ours, not to the panel; and the window before ours is
// what it was when ours took the focus, whatever had the focus afterwards.
TEST_F(X11Windows, AfterAHidingAPanelsFocusGoesToTheWindowBeforeOurs) {
  TestWindow user("pv the user's window", "PvUser", 0xFFFFFF, 40, 40);
  TestWindow panel("pv a panel", "PvPanel", 0x202020, 400, 40);
  TestWindow own("pv our window", "PvOwn", 0x2040A0, 800, 40);
  ASSERT_TRUE(user.mapped() && panel.mapped() && own.mapped());
  for (const TestWindow* other : {&user, &panel}) {
    // Another program's windows: without our process id.
    auto removed = desktop->run_process(
        {"xprop", "-id", std::to_string(other->id()), "-remove", "_NET_WM_PID"});
    ASSERT_TRUE(removed && removed->exit_code == 0);
  }
  auto typed =
      desktop->run_process({"xprop", "-id", std::to_string(panel.id()), "-f", "_NET_WM_WINDOW_TYPE",
                            "32a", "-set", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DOCK"});
  ASSERT_TRUE(typed && typed->exit_code == 0);
  EXPECT_FALSE(desktop->is_work_window(panel.id()));
  EXPECT_TRUE(desktop->is_work_window(user.id()));

  ASSERT_TRUE(activate(user));
  desktop->remember_window_before_ours();
  ASSERT_TRUE(activate(own));
  desktop->remember_window_before_ours();  // ours is active: the user's window stays noted
  ASSERT_TRUE(activate(panel));
  EXPECT_EQ(desktop->window_before_ours(), user.id());

  ASSERT_TRUE(desktop->hide_window(own.id()));
  ASSERT_TRUE(desktop->show_window(own.id()));
  EXPECT_TRUE(eventually([&] { return desktop->foreground_window() == user.id(); }))
      << "the focus is on " << desktop->window_title(desktop->foreground_window());
}

TEST_F(X11Windows, AWindowOnAnotherWorkspaceStillCountsAsShown) {
  TestWindow w("pv elsewhere", "PvElsewhere");
  ASSERT_TRUE(w.mapped());
  auto moved =
      desktop->run_process({"xdotool", "set_desktop_for_window", std::to_string(w.id()), "1"});
  ASSERT_TRUE(moved && moved->exit_code == 0);
  // The manager unmaps it and marks it iconic, as it does minimised windows.
  ASSERT_TRUE(eventually([&] { return !w.mapped(); }));
  EXPECT_TRUE(desktop->is_visible(w.id()));
  EXPECT_FALSE(desktop->is_minimised(w.id()));
  auto order = z_order();
  EXPECT_NE(std::find(order.begin(), order.end(), w.id()), order.end());
}

TEST_F(X11Windows, CtrlVPastesTheClipboardIntoTheForegroundWindow) {
  TestWindow target("pv paste target", "PvPaste");
  TestWindow other("pv other window", "PvOther");
  ASSERT_TRUE(target.mapped() && other.mapped());
  ASSERT_TRUE(desktop->write_clipboard_text("pasted — ünïcode"));
  ASSERT_TRUE(desktop->bring_to_top(target.id()));
  ASSERT_TRUE(activate(target));
  ASSERT_EQ(desktop->send_paste(target.id(), "pasted — ünïcode"), PasteKeys::sent);
  EXPECT_TRUE(eventually([&] { return target.pasted() == "pasted — ünïcode"; }))
      << "got '" << target.pasted() << "'";
  EXPECT_EQ(other.pasted(), "");
}

// Terminal emulators pass Ctrl+V to the program in them: each gets the paste keys it takes,
// and the xterm family's Shift+Insert pastes the PRIMARY selection, which holds the text too.
TEST_F(X11Windows, EachWindowGetsThePasteKeysItTakes) {
  struct Case {
    const char* window_class;
    const char* keys;
  };
  const Case cases[] = {
      {"PvEditor", "ctrl+v"},
      {"XTerm", "shift+Insert"},
      {"UXTerm", "shift+Insert"},
      {"URxvt", "shift+Insert"},
      {"Gnome-terminal", "ctrl+shift+v"},
      {"konsole", "ctrl+shift+v"},
      {"kitty", "ctrl+shift+v"},
      {"St", "ctrl+shift+v"},
      {"org.wezfurlong.wezterm", "ctrl+shift+v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window_class);
    TestWindow w(std::string("pv keys ") + c.window_class, c.window_class);
    ASSERT_TRUE(w.mapped());
    ASSERT_TRUE(activate(w));
    const std::string text = std::string("for ") + c.window_class;
    ASSERT_TRUE(desktop->write_clipboard_text(text));
    ASSERT_EQ(desktop->send_paste(w.id(), text), PasteKeys::sent);
    ASSERT_TRUE(eventually([&] { return !w.keys().empty(); }));
    EXPECT_EQ(w.keys(), std::vector<std::string>{c.keys});
    if (std::string(c.keys) == "shift+Insert") {
      auto primary = desktop->run_process({"xclip", "-o", "-selection", "primary"});
      ASSERT_TRUE(primary);
      EXPECT_EQ(primary->standard_output, text);
    }
  }
}

TEST_F(X11Windows, NoPasteKeysForAWindowWithoutTheFocus) {
  TestWindow focused("pv keeps the focus", "PvFocused");
  auto gone = std::make_unique<TestWindow>("pv gone", "PvGone");
  TestWindow behind("pv behind", "PvBehind");
  ASSERT_TRUE(focused.mapped() && gone->mapped() && behind.mapped());
  const WindowHandle gone_id = gone->id();
  gone.reset();
  ASSERT_TRUE(activate(focused));
  EXPECT_EQ(desktop->send_paste(behind.id(), "x"), PasteKeys::not_foreground);
  EXPECT_EQ(desktop->send_paste(gone_id, "x"), PasteKeys::not_foreground);
  // The keys that did go out reach the focused window alone.
  ASSERT_EQ(desktop->send_paste(focused.id(), "x"), PasteKeys::sent);
  ASSERT_TRUE(eventually([&] { return !focused.keys().empty(); }));
  EXPECT_EQ(focused.keys(), std::vector<std::string>{"ctrl+v"});
  EXPECT_TRUE(behind.keys().empty());
}

}  // namespace
}  // namespace pv
