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
