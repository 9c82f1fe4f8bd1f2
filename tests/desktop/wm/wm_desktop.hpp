#pragma once
// The real program on another window manager (inside `PIMVORRA_WM=... scripts/desktop-session`),
// with the agent answering from a loopback model server, and the other programs' windows the
// tools act on.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_harness.hpp"
#include "support/loopback_llm_server.hpp"

namespace pv::desktop {

// The windows the window manager manages (_NET_CLIENT_LIST) whose class or instance (WM_CLASS, in
// any case) is `window_class`, all of them when it is empty. A window that goes while the list is
// read is left out: xdotool's search ends on such a window's X error and prints what it had found
// so far.
std::vector<unsigned long> managed_windows(const std::string& window_class = "");

class WmDesktop : public ::testing::Test {
 protected:
  // The desktop the tests of the fixture need: "xfce", "i3", "mate" or "kde" (PIMVORRA_WM).
  explicit WmDesktop(std::string wm) : wm_(std::move(wm)) {}
  void SetUp() override;
  void TearDown() override;

  // Starts the program (the test page; under the file name the tools know as their own) with
  // the agent on, tools approved, the key of the loopback provider saved, and on MATE and Plasma
  // the hotkey their users choose there (`hotkey()`); `app_settings` go over that. The overlay is
  // hidden afterwards.
  void start(nlohmann::json app_settings = nlohmann::json::object());
  // The page's answer to a command, or {"error": ...}.
  nlohmann::json invoke(const std::string& window, const std::string& command,
                        const nlohmann::json& args = nlohmann::json::object());
  // The program's hotkey on this desktop: Alt+Space, but Ctrl+Shift+K where the desktop keeps
  // Alt+Space itself (marco's window menu, KRunner).
  std::string hotkey() const;
  // Presses the hotkey and waits until the overlay is up with the focus.
  bool bring_up_overlay_by_hotkey();
  // For a failure's message: where the X focus is, whether a client holds the keyboard, and the
  // end of the program's log.
  std::string keyboard_report() const;
  // Sends a prompt from the overlay whose model answers with `calls` ({"name", "args"} each) and
  // then with text; the tools' results by call id ("call_0", ...), empty when it did not end.
  std::map<std::string, std::string> run_tools(const nlohmann::json& calls);

  // Starts another program's window, ended by its id at the end; its X window once mapped with
  // the title `title` (0 when it did not appear).
  unsigned long open_window(const std::vector<std::string>& argv, const std::string& title);
  // The desktop's text editor editing a new empty file: Pluma on MATE, Kate on Plasma (a new
  // instance), mousepad elsewhere (its own process, its settings in memory); its window once
  // mapped, titled `editor_title()`, and `editor_process()` its process's name.
  unsigned long open_editor();
  std::filesystem::path editor_file() const { return home_.root() / ("notes-" + tag_ + ".txt"); }
  // As each editor titles its window: mousepad with the file's full path (it shortens only paths
  // under its home, which this is not), Pluma with the name and its folder, Kate with the name.
  std::string editor_title() const;
  std::string editor_process() const;
  // Activates `window` and waits until the manager names it active.
  bool activate(unsigned long window);
  // Activates `window` and waits until the X focus is in it too (the manager moves the focus a
  // moment after it names the window active): the keys typed next go to it.
  bool activate_for_keys(unsigned long window);
  static unsigned long active_window();
  // The X input focus: None (on nothing), PointerRoot or a window.
  static unsigned long x_focus();
  // The desktop's own window (_NET_WM_WINDOW_TYPE_DESKTOP: Caja's, plasmashell's), 0 without.
  static unsigned long desktop_window();

  std::string wm_;
  std::string tag_;  // unique in this run: window titles, file names
  test::LoopbackLlmServer model_{test::Family::OpenAi};
  TempHome home_;
  std::unique_ptr<Program> program_;
  std::vector<std::unique_ptr<OtherWindow>> others_;
};

}  // namespace pv::desktop
