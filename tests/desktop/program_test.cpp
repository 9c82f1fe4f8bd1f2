// The real program under X: windows, focus rules, the page's origin and policy, the framework
// operations a page may and may not use. (A failed start-up: start_failure_test.cpp.)
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop_harness.hpp"
#include "screen_image.hpp"
#include "support/loopback_llm_server.hpp"
#include "support/recording_server.hpp"
#include "support/window_manager_sync.hpp"
#include "support/x_clipboard_manager.hpp"

namespace pv::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The StartupWMClass of the desktop entry the program is installed with.
std::string entry_wm_class() {
  std::ifstream entry(std::string(PIMVORRA_SOURCE_DIR) +
                      "/src/platform/linux/gtk/com.pimvorra.app.desktop.in");
  for (std::string line; std::getline(entry, line);) {
    if (line.rfind("StartupWMClass=", 0) == 0) return line.substr(15);
  }
  return "";
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "DISPLAY is not set";
  }

  // Starts the program with a loopback custom provider as the default, so the start-up HEAD
  // request stays on this machine.
  void start(json app_settings = json::object()) {
    app_settings["default_provider"] = "loopback";
    home_.write_settings(app_settings, json::array({{{"id", "loopback"},
                                                     {"name", "Loopback"},
                                                     {"base_url", provider_.url() + "/v1"},
                                                     {"requires_key", false}}}));
    program_ = Program::start(home_, PIMVORRA_TEST_PROGRAM);
    ASSERT_TRUE(program_);
    ASSERT_TRUE(program_->wait_pages_loaded()) << program_->stdout_text();
  }

  bool visible(const char* window) { return program_->windows()[window].value("visible", false); }
  bool wait_visible(const char* window, bool want) {
    return program_->wait_windows(
        [&](const json& w) { return w[window].value("visible", !want) == want; });
  }
  bool wait_focused(const char* window) {
    return program_->wait_windows(
        [&](const json& w) { return w.value(window, json::object()).value("focused", false); });
  }

  // The page's answer to a command, or its rejection text.
  json invoke(const char* window, const std::string& command, const json& args = json::object()) {
    std::string script = "try { return {ok: await pvTest.invoke(" + json(command).dump() + ", " +
                         args.dump() + ")}; } catch (e) { return {error: e}; }";
    return program_->eval(window, script).value_or(json{{"error", "no reply"}});
  }
  json operation(const char* window, const std::string& key, const json& args = json::object()) {
    std::string script = "try { return {ok: await pvTest.operation(" + json(key).dump() + ", " +
                         args.dump() + ")}; } catch (e) { return {error: e}; }";
    return program_->eval(window, script).value_or(json{{"error", "no reply"}});
  }

  void TearDown() override {
    program_.reset();
    unsetenv("PIMVORRA_TEST_BASE_URLS");
  }

  test::RecordingServer provider_;
  TempHome home_;
  std::unique_ptr<Program> program_;
};

TEST_F(ProgramTest, StartsWithBothWindowsHiddenAndTheirPagesLoaded) {
  start();
  json windows = program_->windows();
  for (const char* label : {"main", "overlay"}) {
    ASSERT_TRUE(windows.contains(label)) << windows.dump();
    EXPECT_FALSE(windows[label]["visible"].get<bool>()) << label;
    EXPECT_EQ(windows[label]["uri"], "pimvorra://localhost/index.html");
    EXPECT_EQ(program_->eval(label, "return pvTest.label;").value_or(json()), label);
    // The desktop ties the windows to the program's entry by their class, whatever the file's
    // name (here the test build's).
    EXPECT_EQ(window_class(windows[label].value("xid", 0UL)), entry_wm_class()) << label;
  }
  EXPECT_EQ(windows["main"]["width"], 900);
  EXPECT_EQ(windows["main"]["height"], 650);
  EXPECT_EQ(windows["overlay"]["width"], 720);
  EXPECT_EQ(windows["overlay"]["height"], 72);

  // The start-up HEAD request went to the default (custom) provider's base URL.
  bool warmed = program_->wait_windows([&](const json&) {
    for (const auto& r : provider_.requests())
      if (r.method == "HEAD" && r.target == "/v1") return true;
    return false;
  });
  EXPECT_TRUE(warmed);
  std::ifstream log(home_.log_file());
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("[pimvorra_lib] PimVorra v1.1.0 starting"), std::string::npos) << text;
}

TEST_F(ProgramTest, OverlayReadyShowsAndFocusesTheOverlayAndFocusLossHidesIt) {
  start();
  EXPECT_EQ(invoke("overlay", "overlay_ready"), json({{"ok", nullptr}}));
  ASSERT_TRUE(wait_visible("overlay", true));
  ASSERT_TRUE(wait_focused("overlay"));

  OtherWindow other;
  ASSERT_TRUE(other.started());
  EXPECT_TRUE(wait_visible("overlay", false)) << program_->windows().dump();
  EXPECT_FALSE(visible("main"));
}

TEST_F(ProgramTest, PinnedOverlayStaysOnFocusLoss) {
  start({{"overlay_pinned", true}});
  invoke("overlay", "overlay_ready");
  ASSERT_TRUE(wait_focused("overlay"));
  OtherWindow other;
  // The focus-out handler, which decides about hiding, runs before GTK marks the window
  // inactive: once it reads unfocused, the decision has been taken.
  ASSERT_TRUE(
      program_->wait_windows([](const json& w) { return !w["overlay"]["focused"].get<bool>(); }));
  EXPECT_TRUE(visible("overlay"));
}

TEST_F(ProgramTest, PreviewKeepsTheOverlayUntilTheNextFocusLossAfterItEnds) {
  start();
  invoke("overlay", "overlay_ready");
  ASSERT_TRUE(wait_focused("overlay"));
  EXPECT_EQ(invoke("main", "show_overlay_preview"), json({{"ok", nullptr}}));
  {
    OtherWindow other;
    ASSERT_TRUE(
        program_->wait_windows([](const json& w) { return !w["overlay"]["focused"].get<bool>(); }));
    EXPECT_TRUE(visible("overlay"));
    EXPECT_EQ(invoke("main", "end_overlay_preview"), json({{"ok", nullptr}}));
    // A round trip through the overlay's page: anything the end of the preview queued has run.
    EXPECT_TRUE(program_->eval("overlay", "return true;"));
    EXPECT_TRUE(visible("overlay")) << "ending a preview does not hide the overlay";
  }
  // Focus back and lose it again: now it hides.
  invoke("overlay", "overlay_ready");
  ASSERT_TRUE(wait_focused("overlay"));
  OtherWindow again;
  EXPECT_TRUE(wait_visible("overlay", false));
}

TEST_F(ProgramTest, GrabsOfTheOverlayKeepItAndAnotherWindowStillHidesIt) {
  start();
  invoke("overlay", "overlay_ready");
  ASSERT_TRUE(wait_focused("overlay"));
  const std::string xid = std::to_string(program_->windows()["overlay"].value("xid", 0));
  const auto lost_focus = [](const json& w) {
    return !w.value("overlay", json::object()).value("focused", true);
  };

  // The page's context menu grabs the keyboard: GTK reports a loss of focus, the overlay stays.
  ASSERT_EQ(std::system(("xdotool mousemove --window " + xid + " 200 36 click 3").c_str()), 0);
  ASSERT_TRUE(program_->wait_windows(lost_focus)) << "no context menu" << program_->stderr_text();
  EXPECT_TRUE(visible("overlay")) << "the context menu hid the overlay";
  ASSERT_EQ(std::system("xdotool key Escape"), 0);
  ASSERT_TRUE(wait_focused("overlay")) << program_->stderr_text();

  // So does the window manager moving it (the frame's drag).
  ASSERT_EQ(std::system(("xdotool mousemove --window " + xid + " 200 36 mousedown 1").c_str()), 0);
  EXPECT_EQ(operation("overlay", "plugin:window|start_dragging"), json({{"ok", nullptr}}));
  const bool grabbed = program_->wait_windows(lost_focus);
  const bool kept = visible("overlay");
  ASSERT_EQ(std::system("xdotool mousemove_relative 30 20 mouseup 1"), 0);
  if (grabbed) {
    EXPECT_TRUE(kept) << "the drag hid the overlay";
  }
  ASSERT_TRUE(wait_focused("overlay")) << program_->stderr_text();

  OtherWindow other;
  ASSERT_TRUE(other.started());
  EXPECT_TRUE(wait_visible("overlay", false)) << program_->windows().dump();
}

TEST_F(ProgramTest, QuickLaunchOpensTheApplicationOnTheDisplay) {
  // A desktop entry of our own, so the window that appears is known by its title.
  const std::string title = "pimvorra-launch-check-" + std::to_string(getpid());
  const auto applications = home_.root() / "data" / "applications";
  std::filesystem::create_directories(applications);
  std::ofstream(applications / "launchcheck.desktop")
      << "[Desktop Entry]\nType=Application\nName=Launch Check\nExec=xterm -title " << title
      << " -e sleep 60\n";
  home_.install_vault_text();
  start({{"auto_approve_tools", true}});
  ASSERT_EQ(invoke("main", "save_api_key", {{"provider", "openai"}, {"key", "sk-desktop-test"}}),
            json({{"ok", nullptr}}));

  ASSERT_TRUE(program_->send_prompt("openai", "open launchcheck", "conv-desktop"));
  std::string window;
  const bool appeared = program_->wait_windows(
      [&](const json&) {
        window = command_output("xdotool search --name '^" + title + "$' 2>/dev/null");
        return !window.empty();
      },
      20s);
  if (appeared) {
    // Ended by its id: the process that owns the window.
    const std::string pid = command_output("xdotool getwindowpid " + window);
    if (!pid.empty() && std::atoi(pid.c_str()) > 0) kill(std::atoi(pid.c_str()), SIGTERM);
  }
  ASSERT_TRUE(appeared) << "no window of the launched program; chat errors: "
                        << program_->page_events("chat:error").dump();
  ASSERT_TRUE(program_->wait_page_event("chat:done"));
  // The answer keeps the name the user typed; the box named the program.
  EXPECT_EQ(program_->page_events("chat:done")[0].value("full_content", ""), "Opened launchcheck.");
}

TEST_F(ProgramTest, ScreenshotShowsTheOverlayAgainAsItWas) {
  test::LoopbackLlmServer model(test::Family::OpenAi);
  const auto screenshot_turn = [] { return test::openai_tool_call_turn("capture_screenshot"); };
  const auto answer_turn = [] { return test::openai_text_turn("Seen."); };
  setenv("PIMVORRA_TEST_BASE_URLS", ("openai=" + model.base_url()).c_str(), 1);
  home_.install_vault_text();

  struct Case {
    const char* what;
    bool pinned;
    bool main_open;  // the main window is open under the overlay
  };
  for (const Case& c : {Case{"not pinned", false, false}, Case{"pinned", true, false},
                        Case{"not pinned, main window open", false, true}}) {
    SCOPED_TRACE(c.what);
    model.push(screenshot_turn());
    model.push(answer_turn());
    start({{"auto_approve_tools", true}, {"overlay_pinned", c.pinned}});
    ASSERT_EQ(invoke("main", "save_api_key", {{"provider", "openai"}, {"key", "sk-desktop-test"}}),
              json({{"ok", nullptr}}));
    if (c.main_open) {
      invoke("overlay", "show_main_window");
      ASSERT_TRUE(wait_focused("main"));
    }
    invoke("overlay", "overlay_ready");
    ASSERT_TRUE(wait_focused("overlay"));
    const json before = program_->windows();

    // The answer's text arrives while the overlay is up again: the page's events are the
    // overlay page's.
    ASSERT_TRUE(program_->send_prompt("openai", "what is on my screen", "conv-desktop"));
    ASSERT_TRUE(program_->wait_page_event("chat:done"))
        << program_->page_events("chat:error").dump();
    const json tools = program_->page_events("agent:tool");
    ASSERT_FALSE(tools.empty());
    EXPECT_EQ(tools.back().value("status", ""), "done") << tools.dump();
    EXPECT_EQ(program_->page_events("chat:done")[0].value("full_content", ""), "Seen.");
    // Shown again, and focused again as it was before the capture; once the window manager has
    // done all it was asked, it still is (a focus the manager gave another window on the way
    // back would have hidden the unpinned overlay).
    EXPECT_TRUE(wait_focused("overlay")) << program_->windows().dump();
    ASSERT_TRUE(test::wait_for_window_manager());
    program_->windows();
    const json after = program_->windows();
    EXPECT_TRUE(after["overlay"].value("visible", false)) << after.dump();
    EXPECT_TRUE(after["overlay"].value("focused", false)) << after.dump();
    EXPECT_EQ(after["main"].value("visible", false), c.main_open) << after.dump();
    for (const char* window : {"overlay", "main"}) {
      if (!before[window].value("visible", false)) continue;
      EXPECT_EQ(after[window]["x"], before[window]["x"]) << window;
      EXPECT_EQ(after[window]["y"], before[window]["y"]) << window;
    }
    if (c.pinned) {
      const std::string xid = std::to_string(program_->windows()["overlay"].value("xid", 0));
      const std::string state = command_output("xprop -id " + xid + " _NET_WM_STATE");
      EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
      EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
    }
    program_.reset();
  }
}

TEST_F(ProgramTest, MainWindowHidesOnCloseAndComesBackWithItsPage) {
  start();
  EXPECT_EQ(invoke("overlay", "show_main_window"), json({{"ok", nullptr}}));
  ASSERT_TRUE(wait_visible("main", true));
  ASSERT_TRUE(wait_focused("main"));
  ASSERT_TRUE(program_->eval("main", "window.keptState = 42; return true;"));

  // A close asked for by the page.
  EXPECT_EQ(operation("main", "plugin:window|close"), json({{"ok", nullptr}}));
  EXPECT_TRUE(wait_visible("main", false));

  // A close asked for by the window manager (Alt+F4 on the focused window).
  invoke("overlay", "show_main_window");
  ASSERT_TRUE(wait_focused("main"));
  ASSERT_EQ(std::system("xdotool key --clearmodifiers alt+F4"), 0);
  EXPECT_TRUE(wait_visible("main", false));

  invoke("overlay", "show_main_window");
  ASSERT_TRUE(wait_visible("main", true));
  EXPECT_EQ(program_->eval("main", "return window.keptState;").value_or(json()), 42);
}

TEST_F(ProgramTest, PageDocumentCarriesThePolicyAndForeignRequestsAreBlocked) {
  start();
  json header = program_
                    ->eval("main",
                           "const r = await fetch('/index.html'); return [r.status, "
                           "r.headers.get('content-type'),"
                           " r.headers.get('content-security-policy')];")
                    .value_or(json());
  ASSERT_TRUE(header.is_array()) << header.dump();
  EXPECT_EQ(header[0], 200);
  EXPECT_EQ(header[1], "text/html");
  std::string csp = header[2].get<std::string>();
  EXPECT_NE(csp.find("default-src 'self'; script-src 'self' 'sha256-"), std::string::npos) << csp;
  EXPECT_NE(csp.find("connect-src 'self' https://api.openai.com"), std::string::npos) << csp;

  test::RecordingServer outside;
  // Blocked by the policy itself (a violation of connect-src), not by some other rule.
  std::string script =
      "const seen = []; document.addEventListener('securitypolicyviolation',"
      " e => seen.push(e.effectiveDirective));"
      "let outcome; try { await fetch('" +
      outside.url() +
      "/probe'); outcome = 'fetched'; }"
      " catch (e) { outcome = 'blocked'; }"
      "await new Promise(r => setTimeout(r, 100)); return [outcome, seen];";
  EXPECT_EQ(program_->eval("overlay", script).value_or(json()),
            json::array({"blocked", json::array({"connect-src"})}));
  // The fetch has settled: a request that had left would already have been received.
  EXPECT_TRUE(outside.requests().empty()) << "the request left the page";
}

TEST_F(ProgramTest, FrameworkOperationsFollowThePermissionList) {
  start();
  for (const char* window : {"main", "overlay"}) {
    EXPECT_EQ(operation(window, "plugin:app|version"), json({{"ok", "1.1.0"}})) << window;
    EXPECT_EQ(operation(window, "plugin:window|is_visible"), json({{"ok", false}})) << window;
    for (const char* refused : {"plugin:window|set_always_on_top", "plugin:store|delete",
                                "plugin:global-shortcut|register", "plugin:process|exit"}) {
      EXPECT_EQ(operation(window, refused),
                json({{"error", std::string("Command ") + refused + " not allowed by ACL"}}))
          << window;
    }
  }
  // Program commands are open to both pages; an unknown name is rejected by the bridge.
  EXPECT_EQ(invoke("main", "get_expand_data"), json({{"ok", nullptr}}));
  EXPECT_EQ(invoke("overlay", "Get_settings"), json({{"error", "Command Get_settings not found"}}));
  // A granted window operation acts on the caller's window.
  EXPECT_EQ(operation("overlay", "plugin:window|set_size", {{"width", 640}, {"height", 90}}),
            json({{"ok", nullptr}}));
  EXPECT_TRUE(program_->wait_windows([](const json& w) { return w["overlay"]["width"] == 640; }));
}

TEST_F(ProgramTest, EventsReachEveryPageInOrderBeforeTheAnswer) {
  start();
  // Emitting through the framework answers after the event has been queued to every page, so the
  // emitting page has it before its own answer resolves.
  json seen =
      program_
          ->eval(
              "main",
              "await window.__PIMVORRA__.emit('test:ping', {n: 1});"
              "return pvTest.received.filter(r => r.event === 'test:ping').map(r => r.payload.n);")
          .value_or(json());
  EXPECT_EQ(seen, json::array({1}));
  bool overlay_got = false;
  for (int i = 0; i < 50 && !overlay_got; ++i) {
    overlay_got =
        program_
            ->eval(
                "overlay",
                "return pvTest.received.some(r => r.event === 'test:ping' && r.payload.n === 1);")
            .value_or(json(false)) == true;
    if (!overlay_got) Program::sleep_for(50ms);
  }
  EXPECT_TRUE(overlay_got);

  // What a page sends comes back exactly: quotes, backslashes, markup, the JavaScript line
  // separators, a NUL, non-ASCII and a text longer than the batch after which the channel
  // returns the allocator's free memory.
  json same = program_
                  ->eval("main",
                         "const text = '\\\"q\\\" \\\\ </script> \\u2028\\u2029 \\u0000 "
                         "\u00fc\u00ef \\ud83d\\ude00 ' + 'x'.repeat(1200000);"
                         "await window.__PIMVORRA__.emit('test:ping', {n: 2, text});"
                         "const got = pvTest.received.find(r => r.event === 'test:ping' && "
                         "r.payload.n === 2);"
                         "return !!got && got.payload.text === text;")
                  .value_or(json());
  EXPECT_EQ(same, json(true));

  // A page's log record is written under "webview:<location>" and echoed to every page.
  program_->eval("main",
                 "await pvTest.operation('plugin:log|log', {level: 3, message: 'hello from main',"
                 " location: 'test.js:1'}); return true;");
  bool echoed = false;
  for (int i = 0; i < 50 && !echoed; ++i) {
    echoed =
        program_
            ->eval("overlay",
                   "return pvTest.received.some(r => r.event === 'log://log' && r.payload.level "
                   "=== 3 &&"
                   " r.payload.message.includes('[INFO][webview:test.js:1] hello from main'));")
            .value_or(json(false)) == true;
    if (!echoed) Program::sleep_for(50ms);
  }
  EXPECT_TRUE(echoed);
}

// A message the native JSON reader refuses still gets its answer, so the page's call settles, and
// the channel goes on serving the page.
TEST_F(ProgramTest, AMessageTheReaderRefusesIsAnsweredWithAnError) {
  start();
  struct Case {
    const char* call;  // an expression of the page
    const char* error;
  };
  const Case cases[] = {
      {"window.__PIMVORRA__.invoke('get_settings', {text: 'a\\ud800b'})",
       "The message to `get_settings` could not be read: invalid JSON at byte "},
      {"window.__PIMVORRA__.operation('plugin:app|version', "
       "JSON.parse('['.repeat(200) + ']'.repeat(200)))",
       "The message to `plugin:app|version` could not be read: nesting deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // Unanswered, the call would never settle: the race names that instead of a time-out.
    const std::string script =
        std::string("try { return {ok: await Promise.race([") + c.call +
        ", new Promise((resolve) => setTimeout(() => resolve('unsettled'), 10000))])}; }"
        " catch (e) { return {error: e}; }";
    json got = program_->eval("main", script).value_or(json());
    ASSERT_TRUE(got.contains("error")) << got;
    EXPECT_EQ(got["error"].get<std::string>().rfind(c.error, 0), 0u) << got;
  }
  EXPECT_EQ(invoke("main", "get_expand_data"), json({{"ok", nullptr}}));
  EXPECT_TRUE(wait_until([&] {
    std::ifstream file(home_.log_file());
    std::string log(std::istreambuf_iterator<char>(file), {});
    return log.find(
               "Refused a message to `plugin:app|version` from window main: nesting deeper "
               "than 128 levels") != std::string::npos;
  }));
}

TEST_F(ProgramTest, TerminationWritesPendingSettingsBeforeExiting) {
  start();
  json settings = {{"default_provider", "loopback"},
                   {"default_model", "m"},
                   {"hotkey", "Alt+Space"},
                   {"overlay_width", 720},
                   {"overlay_max_height", 500},
                   {"escape_clears_chat", false},
                   {"auto_start", false},
                   {"system_prompt", "kept across the end"},
                   {"theme", "dark"},
                   {"overlay_theme", "dark"},
                   {"overlay_pinned", false},
                   {"agent_tools_enabled", true},
                   {"auto_approve_tools", false}};
  // The save is answered only once written, so the page does not wait for it: the settings it
  // reads next (commands run in order) show the change has been made, and the end comes at once,
  // well inside the store's delayed save.
  std::string script =
      "pvTest.invoke('save_settings', " + json({{"settings", settings}}).dump() +
      ").catch(() => {}); return (await pvTest.invoke('get_settings')).system_prompt;";
  ASSERT_EQ(program_->eval("main", script), json("kept across the end"));
  kill(program_->pid(), SIGTERM);
  Exit exit = program_->wait_exit(30s);
  EXPECT_EQ(exit.status, 0) << exit.stderr_text;
  std::ifstream in(home_.data_dir() / "settings.json");
  json stored = json::parse(in, nullptr, false);
  EXPECT_EQ(stored["app_settings"]["system_prompt"], "kept across the end") << stored.dump();
}

TEST_F(ProgramTest, TheClipboardOutlivesTheProgramWhereAClipboardManagerRuns) {
  const std::string text = "kept after the program ✓";
  test::LoopbackLlmServer model(test::Family::OpenAi);
  test::ScriptedResponse call;
  call.chunks = {
      test::sse_data(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1",)"
                     R"("type":"function","function":{"name":"write_clipboard",)"
                     R"("arguments":"{\"text\":\")" +
                     text + R"(\"}"}}]}}]})"),
      test::sse_data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"),
      "data: [DONE]\n\n"};
  model.push(call);
  test::ScriptedResponse answer;
  answer.chunks = {test::sse_data(R"({"choices":[{"index":0,"delta":{"content":"Copied."}}]})"),
                   "data: [DONE]\n\n"};
  model.push(answer);
  setenv("PIMVORRA_TEST_BASE_URLS", ("openai=" + model.base_url()).c_str(), 1);
  home_.install_vault_text();
  start({{"auto_approve_tools", true}});
  ASSERT_EQ(invoke("main", "save_api_key", {{"provider", "openai"}, {"key", "sk-desktop-test"}}),
            json({{"ok", nullptr}}));
  ASSERT_TRUE(program_->send_prompt("openai", "copy it", "conv-desktop"));
  ASSERT_TRUE(program_->wait_page_event("chat:done")) << program_->page_events("chat:error").dump();
  ASSERT_EQ(command_output("xclip -o -selection clipboard"), text);

  // The manager comes after the write, so only the program's end can hand the text over.
  test::TestClipboardManager manager;
  ASSERT_TRUE(manager.running());
  kill(program_->pid(), SIGTERM);
  Exit exit = program_->wait_exit(30s);
  EXPECT_EQ(exit.status, 0) << exit.stderr_text;
  ASSERT_TRUE(wait_until([&] { return manager.owns_clipboard(); }, 10s))
      << "the manager saved '" << manager.saved_text() << "'";
  EXPECT_EQ(command_output("xclip -o -selection clipboard"), text);
}

// A process as /proc shows it: its name, state, parent and processor time (in clock ticks).
struct ProcessStat {
  std::string name;
  char state = 0;
  pid_t parent = 0;
  long long ticks = 0;
};

std::optional<ProcessStat> process_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcessStat result;
  result.name = stat.substr(open + 1, close - open - 1);
  std::istringstream fields(stat.substr(close + 1));
  std::string skip;
  fields >> result.state >> result.parent;
  for (int i = 0; i < 9; ++i) fields >> skip;  // group to cmajflt
  long long user = 0;
  long long system = 0;
  fields >> user >> system;
  result.ticks = user + system;
  return result;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (auto stat = process_stat(pid); stat && stat->parent == parent && stat->state != 'Z')
      children.push_back(pid);
  }
  return children;
}

bool running(pid_t pid) {
  auto stat = process_stat(pid);
  return stat && stat->state != 'Z';
}

TEST_F(ProgramTest, QuitEndsEveryHelperProcessEvenAPageBusyInAScript) {
  start();
  // The overlay's page runs a script that never returns (as a page busy for minutes with a reply
  // would), starting once its answer to this has gone; the pages may share its process, so
  // nothing else is asked of them after this.
  ASSERT_TRUE(program_->eval("overlay", "setTimeout(() => { for (;;) {} }, 500); return true;"));
  const std::vector<pid_t> helpers = children_of(program_->pid());
  auto page_ticks = [&] {
    long long ticks = 0;
    for (pid_t pid : helpers)
      if (auto stat = process_stat(pid); stat && stat->name.starts_with("WebKitWebProces"))
        ticks += stat->ticks;
    return ticks;
  };
  const long long before = page_ticks();
  // Busy for certain: the pages' processes take half a second of processor time beyond that.
  ASSERT_TRUE(wait_until([&] { return page_ticks() >= before + 50; }, 60s));
  kill(program_->pid(), SIGTERM);
  Exit exit = program_->wait_exit(30s);
  EXPECT_EQ(exit.status, 0) << exit.stderr_text;
  EXPECT_TRUE(wait_until([&] { return std::ranges::none_of(helpers, running); }, 10s));
  for (pid_t pid : helpers) {
    EXPECT_FALSE(running(pid)) << pid << " " << process_stat(pid).value_or(ProcessStat{}).name;
    if (running(pid)) kill(pid, SIGKILL);  // not left spinning after the test
  }
}

}  // namespace
}  // namespace pv::desktop
