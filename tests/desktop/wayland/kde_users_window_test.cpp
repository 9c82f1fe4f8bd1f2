// The active-window and paste tools on KDE Plasma's Wayland session (real KWin, inside
// scripts/wayland-session kde), through the real program with the agent answering from a loopback
// model server. The program's windows are X11 windows on XWayland, which sees no Wayland window:
// with a native Wayland window active when the overlay came up, get_active_window says that the
// active window cannot be read and the paste refuses instead of typing into some X11 window; the
// clipboard tools still work; with an XWayland window active both tools act on it as on X11.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "desktop_harness.hpp"
#include "model_turns.hpp"
#include "support/loopback_llm_server.hpp"
#include "wayland/wayland_harness.hpp"

namespace pv::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class KdeUsersWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (wayland_desktop() != "kde") GTEST_SKIP() << "runs inside scripts/wayland-session kde";
    // The hotkey binds afresh, whatever an earlier test of the session left KDE keeping (KRunner
    // holds Alt+Space).
    ASSERT_TRUE(forget_kde_binding());
    setenv("PIMVORRA_TEST_BASE_URLS", ("openai=" + model_.base_url()).c_str(), 1);
    home_.install_vault_text();
    home_.write_settings(complete_settings(
        {{"hotkey", "Ctrl+Shift+K"}, {"auto_approve_tools", true}, {"agent_tools_enabled", true}}));
    program_ = Program::start(home_, named_as_own_program(home_, PIMVORRA_TEST_PROGRAM));
    ASSERT_TRUE(program_->wait_pages_loaded());
    const std::string script =
        "try { return {ok: await pvTest.invoke('save_api_key', {provider: 'openai', key: "
        "'sk-desktop-test'})}; } catch (e) { return {error: e}; }";
    ASSERT_EQ(program_->eval("main", script).value_or(json()), json({{"ok", nullptr}}));
    if (program_->windows()["overlay"].value("visible", false)) {
      program_->eval("overlay", "await pvTest.operation('plugin:window|hide'); return true;");
      ASSERT_TRUE(overlay_visible(false));
    }
  }
  void TearDown() override {
    program_.reset();
    unsetenv("PIMVORRA_TEST_BASE_URLS");
  }

  bool overlay_visible(bool want) {
    return program_->wait_windows([&](const json& w) {
      return w["overlay"].value("visible", !want) == want &&
             (!want || w["overlay"].value("focused", false));
    });
  }
  // The overlay brought up by the hotkey (pressed through KWin's input), then a prompt whose model
  // calls `calls`; the tools' results by call id, empty when it did not end.
  std::map<std::string, std::string> run_tools(const json& calls) {
    if (!send_keys("ctrl+shift+k") || !overlay_visible(true)) return {};
    const std::size_t before = model_.requests().size();
    model_.push(turn({}, calls));
    model_.push(turn({"Done."}));
    if (!program_->send_prompt("openai", "use the tools", "conv-" + std::to_string(++prompts_)))
      return {};
    if (!wait_until([&] { return model_.requests().size() == before + 2; }, 30s)) return {};
    return tool_results(model_.requests().back());
  }

  test::LoopbackLlmServer model_{test::Family::OpenAi};
  TempHome home_;
  std::unique_ptr<Program> program_;
  int prompts_ = 0;
};

TEST_F(KdeUsersWindow, AWaylandWindowIsSaidToBeOutOfSightAndNothingIsPastedIntoAnother) {
  // An X11 window the walk of the stacking list would have taken.
  OtherWindow bystander({"xterm", "-title", "pimvorra-bystander", "-e", "sleep", "60"});
  ASSERT_TRUE(wait_until(
      [] { return !command_output("xdotool search --name '^pimvorra-bystander$'").empty(); }));
  WaylandWindow window("3a6fd0");
  ASSERT_TRUE(window.wait_focused());

  const std::string text = "written by the agent " + std::to_string(getpid());
  const auto results =
      run_tools(json::array({{{"name", "get_active_window"}, {"args", json::object()}},
                             {{"name", "paste_to_window"}, {"args", {{"text", "hello"}}}},
                             {{"name", "write_clipboard"}, {"args", {{"text", text}}}},
                             {{"name", "read_clipboard"}, {"args", json::object()}}}));
  ASSERT_EQ(results.size(), 4u) << program_->windows();
  const json active = json::parse(results.at("call_0"), nullptr, false);
  EXPECT_EQ(active.value("error", ""),
            "The active window of this Wayland session cannot be read: it belongs to a Wayland "
            "program, and PimVorra sees only the windows of X11 programs there.")
      << results.at("call_0");
  EXPECT_EQ(results.at("call_1"),
            "Nothing was pasted: on this Wayland session the window you were in belongs to a "
            "Wayland program, which PimVorra can neither see nor type into. Name an X11 window "
            "as the target, or put the text on the clipboard for the user to paste.");
  EXPECT_EQ(results.at("call_2"),
            "Copied " + std::to_string(text.size()) + " characters to clipboard.");
  EXPECT_EQ(results.at("call_3"), text);
}

TEST_F(KdeUsersWindow, AnXWaylandWindowActiveIsReportedAndPastedIntoAsOnX11) {
  const std::string title = "pimvorra-xwayland-" + std::to_string(getpid());
  const auto sink = home_.root() / "pasted.txt";
  OtherWindow terminal(
      {"xterm", "-title", title, "-e", "sh", "-c",
       "IFS= read -r line; printf %s \"$line\" > " + sink.string() + "; sleep 60"});
  std::string window;
  ASSERT_TRUE(wait_until([&] {
    window = command_output("xdotool search --name '^" + title + "$'");
    return !window.empty();
  }));
  window.resize(window.find('\n'));
  // Active as KWin's X11 side names it.
  ASSERT_EQ(std::system(("xdotool windowactivate " + window).c_str()), 0);
  ASSERT_TRUE(wait_until([&] {
    const std::string active = command_output("xdotool getactivewindow");
    return active.substr(0, active.find('\n')) == window;
  })) << "the xterm did not become the active window";

  const auto results =
      run_tools(json::array({{{"name", "get_active_window"}, {"args", json::object()}},
                             {{"name", "paste_to_window"}, {"args", {{"text", "hello\n"}}}}}));
  ASSERT_EQ(results.size(), 2u) << program_->windows();
  const json active = json::parse(results.at("call_0"), nullptr, false);
  EXPECT_EQ(active.value("title", ""), title) << results.at("call_0");
  EXPECT_EQ(active.value("process", ""), "xterm") << results.at("call_0");
  EXPECT_EQ(results.at("call_1"), "Pasted 6 characters into \"" + title + "\".");
  EXPECT_TRUE(wait_until([&] { return read_text(sink) == "hello"; }, 10s))
      << "the xterm received \"" << read_text(sink) << "\"";
}

}  // namespace
}  // namespace pv::desktop
