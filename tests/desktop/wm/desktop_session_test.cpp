// MATE and KDE Plasma on X11 as their users have them (PIMVORRA_WM=mate or kde
// scripts/desktop-session: marco with mate-panel and Caja's desktop; KWin with plasmashell and
// kglobalaccel): the desktop's tray lists the program, and three times in a row the hotkey brings
// the overlay up with the keyboard focus over the desktop's own editor (Pluma, Kate) and the tools
// see that editor as the user's window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>

#include "wm/wm_desktop.hpp"

namespace pv::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The process ids owning the status items the desktop's tray holds.
std::vector<pid_t> status_item_owners() {
  const std::string items = command_output(
      "gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path "
      "/StatusNotifierWatcher --method org.freedesktop.DBus.Properties.Get "
      "org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems");
  std::vector<pid_t> owners;
  // Each item is "BUSNAME/PATH" (or only a bus name) inside quotes.
  for (std::size_t open = items.find('\''); open != std::string::npos;
       open = items.find('\'', items.find('\'', open + 1) + 1)) {
    const std::size_t close = items.find('\'', open + 1);
    if (close == std::string::npos) break;
    std::string name = items.substr(open + 1, close - open - 1);
    name = name.substr(0, name.find('/'));
    // "(uint32 1234,)"
    const std::string reply = command_output(
        "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
        "--method org.freedesktop.DBus.GetConnectionUnixProcessID '" +
        name + "'");
    if (const auto number = reply.find("uint32 "); number != std::string::npos)
      owners.push_back(static_cast<pid_t>(std::atol(reply.c_str() + number + 7)));
  }
  return owners;
}

class DesktopSession : public WmDesktop {
 protected:
  using WmDesktop::WmDesktop;

  void overlay_over_the_desktops_editor() {
    start();
    EXPECT_TRUE(wait_until(
        [&] {
          const auto owners = status_item_owners();
          return std::find(owners.begin(), owners.end(), program_->pid()) != owners.end();
        },
        15s))
        << "the desktop's tray does not list the program";
    const unsigned long editor = open_editor();
    ASSERT_NE(editor, 0u) << editor_process() << " did not show " << editor_title();
    // Three times: a desktop that lets the overlay take the focus once may refuse it later.
    for (int round = 1; round <= 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      ASSERT_TRUE(activate(editor));
      ASSERT_TRUE(bring_up_overlay_by_hotkey()) << program_->windows() << keyboard_report();
      const auto results =
          run_tools(json::array({{{"name", "get_active_window"}, {"args", json::object()}}}));
      ASSERT_EQ(results.size(), 1u) << model_.requests().size() << " requests";
      const json active = json::parse(results.at("call_0"), nullptr, false);
      EXPECT_EQ(active.value("process", ""), editor_process()) << results.at("call_0");
      EXPECT_EQ(active.value("title", "").rfind(editor_title(), 0), 0u) << results.at("call_0");
      program_->eval("overlay", "await pvTest.operation('plugin:window|hide'); return true;");
      ASSERT_TRUE(program_->wait_windows(
          [](const json& w) { return !w["overlay"].value("visible", true); }));
    }
  }
};

class MateSession : public DesktopSession {
 protected:
  MateSession() : DesktopSession("mate") {}
};

class KdeX11Session : public DesktopSession {
 protected:
  KdeX11Session() : DesktopSession("kde") {}
};

TEST_F(MateSession, TheHotkeyBringsTheOverlayUpOverPlumaAndTheToolsSeePluma) {
  overlay_over_the_desktops_editor();
}

TEST_F(KdeX11Session, TheHotkeyBringsTheOverlayUpOverKateAndTheToolsSeeKate) {
  overlay_over_the_desktops_editor();
}

}  // namespace
}  // namespace pv::desktop
