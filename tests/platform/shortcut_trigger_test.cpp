#include "platform/linux/x11/shortcut_trigger.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ShortcutTrigger, ModifiersInThePortalsNamesAndTheKeyAsItsKeysymName) {
  struct Case {
    const char* hotkey;
    const char* trigger;
  };
  const Case cases[] = {
      {"Alt+Space", "ALT+space"},
      // Letters are the unshifted keysym: "K" would ask the desktop for Shift besides.
      {"Ctrl+Shift+K", "CTRL+SHIFT+k"},
      {"shift+ctrl+k", "CTRL+SHIFT+k"},
      {"Super+F5", "LOGO+F5"},
      {"Alt+Super+F12", "ALT+LOGO+F12"},
      {"Ctrl+Alt+Shift+Super+1", "CTRL+ALT+SHIFT+LOGO+1"},
      {"Alt+Enter", "ALT+Return"},
      {"Ctrl+PageDown", "CTRL+Next"},
      {"Ctrl+/", "CTRL+slash"},
      {"Ctrl++", "CTRL+plus"},
      {"Ctrl+Escape", "CTRL+Escape"},
      {"F9", "F9"},
  };
  for (const auto& c : cases) {
    const auto hotkey = pv::parse_hotkey(c.hotkey);
    ASSERT_TRUE(hotkey) << c.hotkey;
    EXPECT_EQ(pv::shortcut_trigger(*hotkey), c.trigger) << c.hotkey;
  }
}

}  // namespace

namespace {

// KDE stores keys as Qt codes; System Settings writes Ctrl+Shift+K as 100663371 and KRunner's
// Alt+Space is 134217760. A wrong bit binds another key than the one the user chose.
TEST(QtKeyCode, BothWaysForTheKeysThePageRecords) {
  struct Case {
    const char* hotkey;
    int code;
  };
  const Case cases[] = {
      {"Alt+Space", 134217760},
      {"Ctrl+Shift+K", 100663371},
      {"Super+F5", 0x10000000 | 0x01000034},
      {"Ctrl+Alt+Shift+Super+1", 0x1E000000 | '1'},
      {"Alt+Enter", 0x08000000 | 0x01000004},
      {"Ctrl+PageDown", 0x04000000 | 0x01000017},
      {"Ctrl+/", 0x04000000 | '/'},
      {"Shift+Escape", 0x02000000 | 0x01000000},
      {"Ctrl+Left", 0x04000000 | 0x01000012},
      {"F24", 0x01000047},
  };
  for (const auto& c : cases) {
    const auto hotkey = pv::parse_hotkey(c.hotkey);
    ASSERT_TRUE(hotkey) << c.hotkey;
    EXPECT_EQ(pv::qt_key_code(*hotkey), c.code) << c.hotkey;
    const auto back = pv::hotkey_of_qt_key_code(c.code);
    ASSERT_TRUE(back) << c.hotkey;
    EXPECT_EQ(pv::format_hotkey(*back), pv::format_hotkey(*hotkey)) << c.hotkey;
  }
}

TEST(QtKeyCode, CodesWithoutAKeyNameHereGiveNone) {
  // No key at all (KDE's "none"), modifiers alone, and a media key (Qt::Key_VolumeUp).
  for (int code : {0, 0x04000000, 0x06000000, 0x01000072}) {
    EXPECT_FALSE(pv::hotkey_of_qt_key_code(code)) << code;
  }
}

}  // namespace
