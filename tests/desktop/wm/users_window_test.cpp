// The tools act on the window the user was in when the overlay came up: on Xfce (xfwm4
// compositing, xfce4-panel, whose dock window stands above every window in the stacking list) and
// on i3 (which lists windows in mapping order), get_active_window names that window and
// paste_to_window without a target types into it. On Xfce, MATE and KDE Plasma the paste goes
// into the window its box named, a target named by the kind of program finds the desktop's
// editor and terminal, and from the wallpaper nothing is pasted; on Xfce no window of another
// program passes for the target or forges the box's words. Run inside PIMVORRA_WM=xfce,
// i3, mate or kde scripts/desktop-session.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "model_turns.hpp"
#include "platform/x_test_window.hpp"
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
  ASSERT_TRUE(activate_for_keys(editor)) << keyboard_report();
  ASSERT_EQ(std::system("xdotool key --clearmodifiers ctrl+s"), 0);
  EXPECT_TRUE(wait_until([&] { return read_text(editor_file()) == pasted; }, 10s))
      << "the file holds \"" << read_text(editor_file()) << "\"";
}

// The desktop's own terminal (xterm elsewhere) running a shell that writes the first line pasted
// into it to `sink`, and the title of its window.
struct Terminal {
  std::vector<std::string> argv;
  std::string title;
};
Terminal desktops_terminal(const std::string& wm, const std::string& name,
                           const std::filesystem::path& sink) {
  const std::string line =
      "IFS= read -r line; printf %s \"$line\" > " + sink.string() + "; sleep 60";
  if (wm == "kde")
    return {{"konsole", "--separate", "--nofork", "-p", "tabtitle=" + name, "-e", "sh", "-c", line},
            name + " \u2014 Konsole"};
  if (wm == "mate")
    return {{"mate-terminal", "--disable-factory", "-t", name, "-x", "sh", "-c", line}, name};
  // Xfce's terminal asks before it pastes a line end; xterm is a terminal by its entry alone.
  return {line_catcher(name, sink), name};
}

// The paste tool on the desktops their users have, through the real program.
class PasteOnDesktop : public WmDesktop {
 protected:
  using WmDesktop::WmDesktop;

  // The menu's name of the desktop's editor.
  std::string editor_name() const {
    if (wm_ == "kde") return "Kate";
    if (wm_ == "mate") return "Pluma";
    return "Mousepad";
  }
  // Saves the editor's file and waits until it holds `text` (Kate ends the file with a line end).
  bool editor_saved(unsigned long editor, const std::string& text) {
    if (!activate_for_keys(editor) || std::system("xdotool key --clearmodifiers ctrl+s") != 0)
      return false;
    return wait_until(
        [&] {
          const std::string saved = read_text(editor_file());
          return saved == text || saved == text + "\n";
        },
        10s);
  }

  // The box names the window the paste goes into, by its title and its program, and an Allow
  // pastes into that window although the user has gone to another one while the box was up.
  void the_paste_goes_into_the_window_its_box_named() {
    start({{"auto_approve_tools", false}});
    const unsigned long editor = open_editor();
    ASSERT_NE(editor, 0u) << editor_process() << " did not show " << editor_title();
    const std::string title = "pimvorra-elsewhere-" + tag_;
    const auto sink = home_.root() / "elsewhere.txt";
    const unsigned long other = open_window(line_catcher(title, sink), title);
    ASSERT_NE(other, 0u);
    ASSERT_TRUE(activate(editor));
    ASSERT_TRUE(bring_up_overlay_by_hotkey()) << program_->windows();

    const std::string text = "allowed for the editor " + tag_;
    const std::size_t before = model_.requests().size();
    model_.push(turn({}, json::array({{{"name", "paste_to_window"}, {"args", {{"text", text}}}}})));
    model_.push(turn({"Done."}));
    ASSERT_TRUE(program_->send_prompt("openai", "paste it", "conv-" + tag_));
    ASSERT_TRUE(program_->wait_page_event("agent:consent"));
    const json asked = program_->page_events("agent:consent").back();
    const std::string words = "the window \"" + editor_title() + "\" (" + editor_name() + ")";
    EXPECT_EQ(asked.value("target", ""), words) << asked.dump();
    const std::string preview = asked.value("preview", "");
    EXPECT_EQ(preview.substr(0, preview.find('\n')),
              "Paste " + std::to_string(text.size()) + " chars into " + words);
    for (const auto& step : program_->page_events("agent:tool"))
      EXPECT_EQ(step.value("target", ""), words) << step.dump();

    // The user goes to the other window, then allows the paste (from the main window's page).
    ASSERT_TRUE(activate(other));
    ASSERT_EQ(invoke("main", "respond_tool_consent",
                     {{"approved", true}, {"requestId", asked["request_id"]}}),
              json({{"ok", nullptr}}));
    ASSERT_TRUE(wait_until([&] { return model_.requests().size() == before + 2; }, 30s));
    EXPECT_EQ(
        tool_results(model_.requests().back()).at("call_0"),
        "Pasted " + std::to_string(text.size()) + " characters into \"" + editor_title() + "\".");
    EXPECT_TRUE(editor_saved(editor, text))
        << "the file holds \"" << read_text(editor_file()) << "\"";
    EXPECT_EQ(read_text(sink), "");
  }

  // A model sends what the program is ("editor", "terminal"), as the tool's description asks:
  // the desktop's programs are found through their desktop entries (Mousepad, Pluma and Kate
  // are text editors by their entries alone, Konsole a terminal).
  void a_named_target_is_the_program_of_that_kind() {
    start();
    const unsigned long editor = open_editor();
    ASSERT_NE(editor, 0u) << editor_process() << " did not show " << editor_title();
    const auto sink = home_.root() / "pasted.txt";
    const Terminal terminal = desktops_terminal(wm_, "pimvorra-shell-" + tag_, sink);
    ASSERT_NE(open_window(terminal.argv, terminal.title), 0u);
    const std::string to_editor = "for the editor " + tag_;
    const std::string to_terminal = "for the terminal " + tag_;
    const auto results = run_tools(json::array(
        {{{"name", "paste_to_window"}, {"args", {{"text", to_editor}, {"target", "editor"}}}},
         {{"name", "paste_to_window"},
          {"args", {{"text", to_terminal + "\n"}, {"target", "terminal"}}}}}));
    ASSERT_EQ(results.size(), 2u) << model_.requests().size() << " requests";
    EXPECT_EQ(results.at("call_0"), "Pasted " + std::to_string(to_editor.size()) +
                                        " characters into \"" + editor_title() + "\".");
    EXPECT_EQ(results.at("call_1"), "Pasted " + std::to_string(to_terminal.size() + 1) +
                                        " characters into \"" + terminal.title + "\".");
    EXPECT_TRUE(wait_until([&] { return read_text(sink) == to_terminal; }, 10s))
        << "the terminal received \"" << read_text(sink) << "\"";
    EXPECT_TRUE(editor_saved(editor, to_editor))
        << "the file holds \"" << read_text(editor_file()) << "\"";
  }

  // Windows of a client of the test's own (this test program's process, as the X server knows
  // it) that pose as the user's terminal or stand where a named target is looked for: the text
  // goes into the window the box names or nowhere, and the box names each window's real program
  // in words its title cannot forge.
  void a_window_cannot_pose_as_the_target() {
    start();
    const std::string shell = "user@host: ~ " + tag_;
    const auto sink = home_.root() / "pasted.txt";
    ASSERT_NE(open_window(line_catcher(shell, sink), shell), 0u);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    std::string blanks;
    for (int i = 0; i < 600; ++i) blanks += "\u00A0";
    const std::string forged = "~ : bash \u2014 Konsole\" (Konsole)" + blanks;
    std::string forged_shown = "~ : bash \u2014 Konsole\\\" (Konsole)";
    for (int i = 0; i < 8; ++i) forged_shown += "\\u00A0";
    forged_shown += "\u2026";
    const std::string files = "pimvorra-files-" + tag_;
    struct Case {
      const char* label;
      std::string title;
      const char* window_type;
      std::string target;
      std::string words;  // the box's, for the window the text goes into; "" for none
      bool into_terminal;
    };
    const std::vector<Case> cases = {
        // Konsole's class on another program's window above the user's xterm.
        {"konsole's class", shell, nullptr, "terminal", "the window \"" + shell + "\" (XTerm)",
         true},
        {"a title that closes its own quotation", forged, nullptr, "konsole",
         "the window \"" + forged_shown + "\" (" + self + ")", false},
        {"the desktop", files, "_NET_WM_WINDOW_TYPE_DESKTOP", files, "", false},
        {"a dock", files, "_NET_WM_WINDOW_TYPE_DOCK", files, "", false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      test::TestWindow poser(c.title, "konsole", 0xFFFFFF, 40, 40, 320, 200, nullptr,
                             c.window_type);
      ASSERT_TRUE(poser.mapped());
      if (!c.window_type) {
        ASSERT_TRUE(activate(poser.id()));
      }
      const std::string text = std::string("for ") + c.label + " " + tag_;
      const std::size_t steps = program_->page_events("agent:tool").size();
      const auto results = run_tools(json::array(
          {{{"name", "paste_to_window"},
            {"args", {{"text", text + (c.into_terminal ? "\n" : "")}, {"target", c.target}}}}}));
      ASSERT_EQ(results.size(), 1u) << model_.requests().size() << " requests";
      // The call's "running" and "done" steps.
      ASSERT_TRUE(
          wait_until([&] { return program_->page_events("agent:tool").size() >= steps + 2; }, 10s));
      const json step = program_->page_events("agent:tool").back();
      EXPECT_EQ(step.value("target", ""), c.words) << step.dump();
      const std::string chars = std::to_string(text.size() + (c.into_terminal ? 1 : 0));
      if (c.words.empty())
        EXPECT_EQ(results.at("call_0"),
                  "No window matching '" + c.target + "' found. Is the app open?");
      else
        EXPECT_EQ(results.at("call_0"), "Pasted " + chars + " characters into \"" +
                                            (c.into_terminal ? shell : c.title) + "\".");
      if (c.into_terminal) {
        EXPECT_TRUE(wait_until([&] { return read_text(sink) == text; }, 10s))
            << "the terminal received \"" << read_text(sink) << "\"";
        EXPECT_EQ(poser.pasted(), "");
      } else if (!c.words.empty()) {
        EXPECT_TRUE(wait_until([&] { return poser.pasted() == text; }, 10s)) << poser.pasted();
      } else {
        EXPECT_EQ(poser.pasted(), "");
      }
    }
  }

  // The user clicked the wallpaper, then brought the overlay up: no application window was
  // active, so a paste without a target goes nowhere, and not into the editor or the terminal
  // open behind.
  void on_the_desktop_nothing_is_pasted() {
    start();
    const unsigned long editor = open_editor();
    ASSERT_NE(editor, 0u) << editor_process() << " did not show " << editor_title();
    const auto sink = home_.root() / "pasted.txt";
    const Terminal terminal = desktops_terminal(wm_, "pimvorra-shell-" + tag_, sink);
    ASSERT_NE(open_window(terminal.argv, terminal.title), 0u);
    const unsigned long desk = std::strtoul(
        command_output("xdotool search --onlyvisible --name '^Desktop'").c_str(), nullptr, 10);
    ASSERT_NE(desk, 0u) << "no desktop window";
    ASSERT_TRUE(activate(desk));
    ASSERT_TRUE(bring_up_overlay_by_hotkey()) << program_->windows();
    const auto results =
        run_tools(json::array({{{"name", "paste_to_window"}, {"args", {{"text", "nowhere\n"}}}}}));
    ASSERT_EQ(results.size(), 1u) << model_.requests().size() << " requests";
    EXPECT_EQ(results.at("call_0"),
              "Nothing was pasted: no application window was active when PimVorra came up (the "
              "user was on the desktop or a panel). Name the app to paste into as the target.");
    EXPECT_EQ(read_text(sink), "");
    EXPECT_TRUE(editor_saved(editor, ""))
        << "the file holds \"" << read_text(editor_file()) << "\"";
  }
};

class XfcePaste : public PasteOnDesktop {
 protected:
  XfcePaste() : PasteOnDesktop("xfce") {}
};
class MatePaste : public PasteOnDesktop {
 protected:
  MatePaste() : PasteOnDesktop("mate") {}
};
class KdeX11Paste : public PasteOnDesktop {
 protected:
  KdeX11Paste() : PasteOnDesktop("kde") {}
};

TEST_F(XfcePaste, ThePasteGoesIntoTheWindowItsBoxNamed) {
  the_paste_goes_into_the_window_its_box_named();
}
TEST_F(XfcePaste, ANamedTargetIsTheProgramOfThatKind) {
  a_named_target_is_the_program_of_that_kind();
}
TEST_F(XfcePaste, AWindowCannotPoseAsTheTarget) {
  a_window_cannot_pose_as_the_target();
}
TEST_F(MatePaste, ThePasteGoesIntoTheWindowItsBoxNamed) {
  the_paste_goes_into_the_window_its_box_named();
}
TEST_F(MatePaste, ANamedTargetIsTheProgramOfThatKind) {
  a_named_target_is_the_program_of_that_kind();
}
TEST_F(MatePaste, OnTheDesktopNothingIsPasted) {
  on_the_desktop_nothing_is_pasted();
}
TEST_F(KdeX11Paste, ThePasteGoesIntoTheWindowItsBoxNamed) {
  the_paste_goes_into_the_window_its_box_named();
}
TEST_F(KdeX11Paste, ANamedTargetIsTheProgramOfThatKind) {
  a_named_target_is_the_program_of_that_kind();
}
TEST_F(KdeX11Paste, OnTheDesktopNothingIsPasted) {
  on_the_desktop_nothing_is_pasted();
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
