// A screenshot leaves the windows' stacking as it was: with the main window open and the user's
// editor clicked above it, a screenshot asked from the overlay (after a click into it, as into
// its prompt or its consent box) leaves the editor above the main window once the overlay has
// hidden again. marco takes a window's way back above its lower neighbour as a raise. Run inside
// PIMVORRA_WM=mate (with the compositor on or off), xfce or openbox scripts/desktop-session.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "wm/wm_desktop.hpp"

// Last: Xlib's macros (Success, None) would clash with the headers above.
#include "support/window_manager_sync.hpp"

namespace pv::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The managed windows, bottom first, as the manager lists them.
std::vector<unsigned long> stacking() {
  std::vector<unsigned long> out;
  std::string list = command_output("xprop -root _NET_CLIENT_LIST_STACKING");
  std::replace(list.begin(), list.end(), ',', ' ');
  std::istringstream words(list.substr(std::min(list.find('#'), list.size())));
  for (std::string word; words >> word;) {
    if (word.starts_with("0x")) out.push_back(std::stoul(word, nullptr, 16));
  }
  return out;
}

// Whether `upper` stands above `lower` in the manager's stacking.
bool above(unsigned long upper, unsigned long lower) {
  const auto order = stacking();
  const auto u = std::find(order.begin(), order.end(), upper);
  const auto l = std::find(order.begin(), order.end(), lower);
  return u != order.end() && l != order.end() && u > l;
}

class StackingScreenshot : public WmDesktop {
 protected:
  using WmDesktop::WmDesktop;

  void expect_the_editor_stays_above_the_main_window() {
    start();
    ASSERT_EQ(invoke("overlay", "show_main_window"), json({{"ok", nullptr}}));
    ASSERT_TRUE(program_->wait_windows([](const json& w) {
      return w["main"].value("visible", false) && w["main"].value("focused", false);
    }));
    const unsigned long main = program_->windows()["main"].value("xid", 0ul);
    const unsigned long editor = open_editor();
    ASSERT_NE(editor, 0u);
    // The user clicks into the editor: it comes above the main window.
    ASSERT_EQ(
        std::system(
            ("xdotool mousemove --window " + std::to_string(editor) + " 60 80 click 1").c_str()),
        0);
    ASSERT_TRUE(wait_until([&] { return active_window() == editor; }, 5s));
    ASSERT_TRUE(test::wait_for_window_manager());
    ASSERT_TRUE(above(editor, main)) << command_output("xprop -root _NET_CLIENT_LIST_STACKING");

    ASSERT_TRUE(bring_up_overlay_by_hotkey()) << keyboard_report();
    // As the user clicks into the overlay's prompt (or its consent box's Allow).
    const unsigned long overlay = program_->windows()["overlay"].value("xid", 0ul);
    ASSERT_EQ(
        std::system(
            ("xdotool mousemove --window " + std::to_string(overlay) + " 40 30 click 1").c_str()),
        0);
    const auto results = run_tools(json::array({{{"name", "capture_screenshot"}, {"args", {}}}}));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results.begin()->second.rfind("Screenshot captured from", 0), 0u)
        << results.begin()->second;
    ASSERT_TRUE(program_->wait_page_event("chat:done"));
    // The user is done with the overlay.
    ASSERT_TRUE(
        program_->eval("overlay", "await pvTest.operation('plugin:window|hide'); return true;"));
    ASSERT_TRUE(program_->wait_windows([](const json& w) {
      return !w["overlay"].value("visible", true) && w["main"].value("visible", false);
    })) << program_->windows().dump();
    ASSERT_TRUE(test::wait_for_window_manager());
    EXPECT_TRUE(above(editor, main))
        << "the main window came up above the editor: "
        << command_output("xprop -root _NET_CLIENT_LIST_STACKING") << " main "
        << std::to_string(main) << ", editor " << std::to_string(editor);
  }
};

class MateStackingScreenshot : public StackingScreenshot {
 protected:
  MateStackingScreenshot() : StackingScreenshot("mate") {}
};

class XfceStackingScreenshot : public StackingScreenshot {
 protected:
  XfceStackingScreenshot() : StackingScreenshot("xfce") {}
};

class OpenboxStackingScreenshot : public StackingScreenshot {
 protected:
  OpenboxStackingScreenshot() : StackingScreenshot("openbox") {}
};

TEST_F(MateStackingScreenshot, TheUsersEditorStaysAboveTheMainWindow) {
  expect_the_editor_stays_above_the_main_window();
}

TEST_F(XfceStackingScreenshot, TheUsersEditorStaysAboveTheMainWindow) {
  expect_the_editor_stays_above_the_main_window();
}

TEST_F(OpenboxStackingScreenshot, TheUsersEditorStaysAboveTheMainWindow) {
  expect_the_editor_stays_above_the_main_window();
}

}  // namespace
}  // namespace pv::desktop
