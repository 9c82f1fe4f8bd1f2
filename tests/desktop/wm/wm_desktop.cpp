#include "wm/wm_desktop.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "model_turns.hpp"

namespace pv::desktop {

using nlohmann::json;
using namespace std::chrono_literals;

void WmDesktop::SetUp() {
  if (!have_display()) GTEST_SKIP() << "DISPLAY is not set";
  const char* wm = std::getenv("PIMVORRA_SESSION_WM");
  ASSERT_TRUE(wm != nullptr && wm == wm_)
      << "run inside PIMVORRA_WM=" << wm_
      << " scripts/desktop-session (this session: " << (wm ? wm : "none") << ")";
  static int runs = 0;
  tag_ = std::to_string(getpid()) + "-" + std::to_string(++runs);
}

void WmDesktop::TearDown() {
  program_.reset();
  others_.clear();
  unsetenv("PIMVORRA_TEST_BASE_URLS");
}

void WmDesktop::start(json app_settings) {
  setenv("PIMVORRA_TEST_BASE_URLS", ("openai=" + model_.base_url()).c_str(), 1);
  home_.install_vault_text();
  json settings = {{"auto_approve_tools", true}, {"agent_tools_enabled", true}};
  settings.update(app_settings);
  home_.write_settings(settings);
  program_ = Program::start(home_, named_as_own_program(home_, PIMVORRA_TEST_PROGRAM));
  ASSERT_TRUE(program_->wait_pages_loaded());
  ASSERT_EQ(invoke("main", "save_api_key", {{"provider", "openai"}, {"key", "sk-desktop-test"}}),
            json({{"ok", nullptr}}));
  if (program_->windows()["overlay"].value("visible", false)) {
    program_->eval("overlay", "await pvTest.operation('plugin:window|hide'); return true;");
    ASSERT_TRUE(
        program_->wait_windows([](const json& w) { return !w["overlay"].value("visible", true); }));
  }
}

json WmDesktop::invoke(const std::string& window, const std::string& command, const json& args) {
  const std::string script = "try { return {ok: await pvTest.invoke(" + json(command).dump() +
                             ", " + args.dump() + ")}; } catch (e) { return {error: e}; }";
  return program_->eval(window, script).value_or(json{{"error", "no reply"}});
}

bool WmDesktop::bring_up_overlay_by_hotkey() {
  if (std::system("xdotool key --clearmodifiers alt+space") != 0) return false;
  return program_->wait_windows([](const json& w) {
    return w["overlay"].value("visible", false) && w["overlay"].value("focused", false);
  });
}

std::map<std::string, std::string> WmDesktop::run_tools(const json& calls) {
  const std::size_t before = model_.requests().size();
  model_.push(turn({}, calls));
  model_.push(turn({"Done."}));
  if (!program_->send_prompt("openai", "use the tools", "conv-" + tag_)) return {};
  if (!wait_until([&] { return model_.requests().size() == before + 2; }, 30s)) return {};
  return tool_results(model_.requests().back());
}

unsigned long WmDesktop::open_window(const std::vector<std::string>& argv,
                                     const std::string& title) {
  others_.push_back(std::make_unique<OtherWindow>(argv));
  if (!others_.back()->started()) return 0;
  unsigned long window = 0;
  wait_until([&] {
    window = std::strtoul(
        command_output("xdotool search --onlyvisible --name '^" + title + "$'").c_str(), nullptr,
        10);
    return window != 0;
  });
  return window;
}

unsigned long WmDesktop::open_editor() {
  std::ofstream(editor_file()).flush();
  const auto home = home_.root() / "home";
  std::filesystem::create_directories(home);
  return open_window({"env", "GSETTINGS_BACKEND=memory", "HOME=" + home.string(), "mousepad",
                      "--disable-server", editor_file().string()},
                     editor_title());
}

unsigned long WmDesktop::active_window() {
  const std::string out = command_output("xprop -root _NET_ACTIVE_WINDOW");
  const auto hex = out.find("0x");
  return hex == std::string::npos ? 0 : std::strtoul(out.c_str() + hex, nullptr, 16);
}

bool WmDesktop::activate(unsigned long window) {
  if (std::system(("xdotool windowactivate " + std::to_string(window)).c_str()) != 0) return false;
  return wait_until([&] { return active_window() == window; }, 5s);
}

}  // namespace pv::desktop
