// Real grabs on a real X server (run under scripts/desktop-session); skipped without a display.
#include <gtest/gtest.h>

#include "platform/linux/x11/hotkey_grab.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace pv {
namespace {

bool have_display() {
  return std::getenv("DISPLAY") && *std::getenv("DISPLAY");
}

// Presses keys through XTest on a connection of its own, as a user would.
class Keyboard {
 public:
  Keyboard() : display_(XOpenDisplay(nullptr)) {}
  ~Keyboard() {
    if (display_) XCloseDisplay(display_);
  }
  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), down ? True : False, 0);
    XSync(display_, False);
  }
  void tap(const std::vector<KeySym>& keys) {
    for (KeySym k : keys) key(k, true);
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) key(*it, false);
  }

 private:
  Display* display_;
};

struct Seen {
  std::vector<std::string> events;
  void attach(X11Shortcuts& shortcuts) {
    shortcuts.set_handler([this](const Shortcut& s, ShortcutState state) {
      events.push_back((state == ShortcutState::Pressed ? "press " : "release ") + s.text);
    });
  }
};

// Feeds the grabber for a while, the way the main loop does.
void pump(X11Shortcuts& shortcuts,
          std::chrono::milliseconds span = std::chrono::milliseconds(300)) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    shortcuts.dispatch_pending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

class HotkeyGrab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no X display";
    auto opened = X11Shortcuts::open();
    ASSERT_TRUE(opened) << opened.error();
    shortcuts = *opened;
    seen.attach(*shortcuts);
  }
  std::shared_ptr<X11Shortcuts> shortcuts;
  Seen seen;
  Keyboard keyboard;
};

TEST_F(HotkeyGrab, PressAndReleaseOncePerUseEvenWhenHeld) {
  ASSERT_TRUE(shortcuts->register_shortcut("ctrl+alt+k"));
  keyboard.tap({XK_Control_L, XK_Alt_L, XK_k});
  pump(*shortcuts);
  EXPECT_EQ(seen.events, (std::vector<std::string>{"press ctrl+alt+k", "release ctrl+alt+k"}));

  // Held well past the repeat delay: still one press.
  seen.events.clear();
  keyboard.key(XK_Control_L, true);
  keyboard.key(XK_Alt_L, true);
  keyboard.key(XK_k, true);
  pump(*shortcuts, std::chrono::milliseconds(900));
  // Modifiers let go first: the release is still reported.
  keyboard.key(XK_Alt_L, false);
  keyboard.key(XK_Control_L, false);
  keyboard.key(XK_k, false);
  pump(*shortcuts);
  EXPECT_EQ(seen.events, (std::vector<std::string>{"press ctrl+alt+k", "release ctrl+alt+k"}));

  // Other combinations of the same key are not ours.
  seen.events.clear();
  keyboard.tap({XK_Control_L, XK_k});
  keyboard.tap({XK_Control_L, XK_Alt_L, XK_Shift_L, XK_k});
  pump(*shortcuts);
  EXPECT_TRUE(seen.events.empty());
}

TEST_F(HotkeyGrab, LockKeysDoNotHideTheHotkey) {
  ASSERT_TRUE(shortcuts->register_shortcut("Ctrl+Shift+F9"));
  for (KeySym lock : {XK_Caps_Lock, XK_Num_Lock}) {
    seen.events.clear();
    keyboard.tap({lock});  // on
    keyboard.tap({XK_Control_L, XK_Shift_L, XK_F9});
    keyboard.tap({lock});  // off again
    pump(*shortcuts);
    EXPECT_EQ(seen.events,
              (std::vector<std::string>{"press Ctrl+Shift+F9", "release Ctrl+Shift+F9"}))
        << XKeysymToString(lock);
  }
}

TEST_F(HotkeyGrab, ACombinationHeldElsewhereIsRefusedWithBadAccess) {
  auto other = X11Shortcuts::open();
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->register_shortcut("Ctrl+Alt+J"));

  auto refused = shortcuts->register_shortcut("ctrl+alt+j");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Ctrl+Alt+J is already taken by another program (X error BadAccess)");
  EXPECT_TRUE(shortcuts->registered().empty());

  // Once the other program lets go, the combination can be had.
  ASSERT_TRUE((*other)->unregister_all());
  ASSERT_TRUE(shortcuts->register_shortcut("ctrl+alt+j"));
  keyboard.tap({XK_Control_L, XK_Alt_L, XK_j});
  pump(*shortcuts);
  EXPECT_EQ(seen.events, (std::vector<std::string>{"press ctrl+alt+j", "release ctrl+alt+j"}));
}

TEST_F(HotkeyGrab, UnregisterAllReleasesEverything) {
  ASSERT_TRUE(shortcuts->register_shortcut("Ctrl+Alt+L"));
  auto twice = shortcuts->register_shortcut("Alt+Ctrl+L");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "'Ctrl+Alt+L' is already registered");
  ASSERT_TRUE(shortcuts->unregister_all());
  EXPECT_TRUE(shortcuts->registered().empty());

  auto other = X11Shortcuts::open();
  ASSERT_TRUE(other);
  EXPECT_TRUE((*other)->register_shortcut("Ctrl+Alt+L")) << "our grab was released";

  keyboard.tap({XK_Control_L, XK_Alt_L, XK_l});
  pump(*shortcuts);
  EXPECT_TRUE(seen.events.empty());
}

TEST_F(HotkeyGrab, TextsThatNameNoKeyAreRefused) {
  auto bad = shortcuts->register_shortcut("Ctrl+NoSuchKey");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown key name 'NoSuchKey'");
  bad = shortcuts->register_shortcut("Ctrl+\xE2\x98\x83");  // a snowman has no key here
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "the key '\xE2\x98\x83' is not on this keyboard");
}

// The window manager names itself on the window the root's _NET_SUPPORTING_WM_CHECK names, which
// names itself too; a root property left behind by one that ended names nobody. The root's own
// property is put back afterwards.
TEST_F(HotkeyGrab, TheWindowManagerIsTheOneItsCheckWindowNames) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const ::Window root = DefaultRootWindow(d);
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  const Atom name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(d, root, check, 0, 1, False, XA_WINDOW, &type, &format, &items, &after, &data);
  const bool had = data != nullptr && items == 1;
  const ::Window before = had ? reinterpret_cast<const ::Window*>(data)[0] : 0;
  if (data != nullptr) XFree(data);

  const auto point_at = [&](::Window target, ::Window on) {
    XChangeProperty(d, on, check, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&target), 1);
  };
  const ::Window wm = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  const std::string wm_name = "Metacity (Marco)";
  XChangeProperty(d, wm, name, utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(wm_name.data()),
                  static_cast<int>(wm_name.size()));
  point_at(wm, wm);
  point_at(wm, root);
  XSync(d, False);
  EXPECT_EQ(shortcuts->window_manager_name(), wm_name);

  // The manager ended: its window is gone, the root's property stays.
  XDestroyWindow(d, wm);
  XSync(d, False);
  EXPECT_EQ(shortcuts->window_manager_name(), "");

  if (had) {
    point_at(before, root);
  } else {
    XDeleteProperty(d, root, check);
  }
  XCloseDisplay(d);
}

}  // namespace
}  // namespace pv
