// marco grabs the keys of a window's own actions (its window menu's Alt+Space, Alt+F4) on each
// window's frame, so a root grab of ours would succeed and take them away from it without a
// word: the program refuses what marco's settings bind, naming marco and the action, and the
// overlay toggles on a key marco leaves free (PIMVORRA_WM=mate scripts/desktop-session).
#include <gtest/gtest.h>

#include <string>

#include "wm/wm_desktop.hpp"

namespace pv::desktop {
namespace {

using nlohmann::json;

class MateHotkey : public WmDesktop {
 protected:
  MateHotkey() : WmDesktop("mate") {}
};

TEST_F(MateHotkey, KeysMarcoBindsAreRefusedAsItsOwnAndAFreeOneWorks) {
  start({{"hotkey", "Alt+Space"}});
  json status = invoke("main", "get_hotkey_status")["ok"];
  EXPECT_FALSE(status.value("active", true)) << status;
  EXPECT_TRUE(status.value("taken", false)) << status;
  EXPECT_NE(
      status.value("error", "")
          .find("(the window manager Marco keeps it for \u201cActivate the window menu\u201d)"),
      std::string::npos)
      << status;

  const json refused = invoke("main", "change_hotkey", {{"newHotkey", "Alt+F4"}});
  EXPECT_NE(refused.value("error", "").find("Marco keeps it for \u201cClose window\u201d"),
            std::string::npos)
      << refused;

  ASSERT_EQ(invoke("main", "change_hotkey", {{"newHotkey", "Ctrl+Shift+K"}}),
            json({{"ok", nullptr}}));
  status = invoke("main", "get_hotkey_status")["ok"];
  EXPECT_TRUE(status.value("active", false)) << status;
  EXPECT_TRUE(bring_up_overlay_by_hotkey()) << program_->windows() << keyboard_report();
}

}  // namespace
}  // namespace pv::desktop
