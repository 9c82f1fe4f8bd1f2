// The tools act on the window the user was in when the overlay came up: on Xfce (xfwm4
// compositing, xfce4-panel, whose dock window stands above every window in the stacking list) and
// on i3 (which lists windows in mapping order), get_active_window names that window and
// paste_to_window without a target types into it. Run inside PIMVORRA_WM=xfce or PIMVORRA_WM=i3
// scripts/desktop-session.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "wm/wm_desktop.hpp"

namespace pv::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// An xterm that writes the first line typed or pasted into it to `sink`; xterm pastes with
// Shift+Insert.
std::vector<std::string> line_catcher(const std::string& title, const std::filesystem::path& sink) {
  return {"xterm",
          "-title",
          title,
          "-e",
          "sh",
          "-c",
          "IFS= read -r line; printf %s \"$line\" > " + sink.string() + "; sleep 60"};
}

class XfceUsersWindow : public WmDesktop {
 protected:
  XfceUsersWindow() : WmDesktop("xfce") {}
};

class I3UsersWindow : public WmDesktop {
 protected:
  I3UsersWindow() : WmDesktop("i3") {}
};

// Whatever brings the overlay up: the hotkey, or a second start handing over to the running copy.
TEST_F(XfceUsersWindow, TheToolsActOnTheEditorNotOnThePanelAboveIt) {
  start();
  const unsigned long editor = open_editor();
  ASSERT_NE(editor, 0u) << "mousepad did not show " << editor_title();
  struct Case {
    const char* label;
    std::function<bool()> bring_up;
  };
  const std::vector<Case> cases = {
      {"hotkey", [&] { return bring_up_overlay_by_hotkey(); }},
      {"second start", [&] {
         auto second = Program::spawn(home_, named_as_own_program(home_, PIMVORRA_TEST_PROGRAM));
         return !second->connected_or_ended() && second->wait_exit(5s).status == 0 &&
                program_->wait_windows([](const json& w) {
                  return w["overlay"].value("visible", false) &&
                         w["overlay"].value("focused", false);
                });
       }}};
  std::string pasted;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(activate(editor));
    // The title as it is now: after the first paste mousepad marks the file as changed ("*").
    std::string title = command_output("xdotool getwindowname " + std::to_string(editor));
    title.erase(title.find_last_not_of('\n') + 1);
    ASSERT_NE(title.find(editor_title()), std::string::npos) << title;
    ASSERT_TRUE(c.bring_up()) << program_->windows();
    const std::string text = std::string("pasted after the ") + c.label + " " + tag_ + ";";
    const auto results =
        run_tools(json::array({{{"name", "get_active_window"}, {"args", json::object()}},
                               {{"name", "paste_to_window"}, {"args", {{"text", text}}}}}));
    ASSERT_EQ(results.size(), 2u) << model_.requests().size() << " requests";
    const json active = json::parse(results.at("call_0"), nullptr, false);
    EXPECT_EQ(active.value("process", ""), "mousepad") << results.at("call_0");
    EXPECT_EQ(active.value("title", ""), title) << results.at("call_0");
    EXPECT_EQ(results.at("call_1"),
              "Pasted " + std::to_string(text.size()) + " characters into \"" + title + "\".");
    pasted += text;
    // The paste gave the editor the focus; the unpinned overlay hid as it lost it.
    ASSERT_TRUE(
        program_->wait_windows([](const json& w) { return !w["overlay"].value("visible", true); }));
  }
  // The texts are in the editor: saved, the file holds them.
  ASSERT_TRUE(activate(editor));
  ASSERT_EQ(std::system("xdotool key --clearmodifiers ctrl+s"), 0);
  EXPECT_TRUE(wait_until([&] { return read_text(editor_file()) == pasted; }, 10s))
      << "the file holds \"" << read_text(editor_file()) << "\"";
}

TEST_F(I3UsersWindow, TheToolsActOnTheWindowFocusedLastNotOnTheOneMappedLast) {
  start();
  const std::string title = "pimvorra-focused-last-" + tag_;
  const auto sink = home_.root() / "pasted.txt";
  const unsigned long terminal = open_window(line_catcher(title, sink), title);
  ASSERT_NE(terminal, 0u);
  // Tiled beside it and mapped after it: the top of i3's stacking list.
  ASSERT_NE(open_editor(), 0u);
  ASSERT_TRUE(activate(terminal));
  ASSERT_TRUE(bring_up_overlay_by_hotkey()) << program_->windows();

  const std::string text = "pasted by the agent " + tag_;
  const auto results =
      run_tools(json::array({{{"name", "get_active_window"}, {"args", json::object()}},
                             {{"name", "paste_to_window"}, {"args", {{"text", text + "\n"}}}}}));
  ASSERT_EQ(results.size(), 2u) << model_.requests().size() << " requests";
  const json active = json::parse(results.at("call_0"), nullptr, false);
  EXPECT_EQ(active.value("process", ""), "xterm") << results.at("call_0");
  EXPECT_EQ(active.value("title", ""), title) << results.at("call_0");
  EXPECT_EQ(results.at("call_1"),
            "Pasted " + std::to_string(text.size() + 1) + " characters into \"" + title + "\".");
  EXPECT_TRUE(wait_until([&] { return read_text(sink) == text; }, 10s))
      << "the terminal received \"" << read_text(sink) << "\"";
}

}  // namespace
}  // namespace pv::desktop
