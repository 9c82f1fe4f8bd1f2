#include "wm/wm_desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "model_turns.hpp"
#include "platform/linux/x11/x11_display.hpp"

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
  // marco sometimes leaves the X focus on nothing once the last test's windows are ended: no
  // key reaches anyone then, a hotkey's grab included, until the user clicks somewhere. Each
  // test starts as a user's session is, with the focus on something: the desktop, as a click
  // on it gives it.
  if (x_focus() == None) {
    std::printf("[   NOTE   ] the X focus was on nothing: the desktop is given it\n");
    if (const unsigned long desktop = desktop_window()) activate(desktop);
    EXPECT_TRUE(wait_until([] { return x_focus() != None; }, 5s)) << "the X focus stays on nothing";
  }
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
  if (hotkey() != "Alt+Space") settings["hotkey"] = hotkey();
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

std::string WmDesktop::hotkey() const {
  return wm_ == "mate" || wm_ == "kde" ? "Ctrl+Shift+K" : "Alt+Space";
}

bool WmDesktop::bring_up_overlay_by_hotkey() {
  const std::string keys = hotkey() == "Alt+Space" ? "alt+space" : "ctrl+shift+k";
  if (std::system(("xdotool key --clearmodifiers " + keys).c_str()) != 0) return false;
  return program_->wait_windows([](const json& w) {
    return w["overlay"].value("visible", false) && w["overlay"].value("focused", false);
  });
}

unsigned long WmDesktop::x_focus() {
  auto x = x11::XDisplay::open();
  if (!x) return PointerRoot;  // no display: nothing to mend or report
  ::Window focus = None;
  int revert = 0;
  XGetInputFocus((*x)->get(), &focus, &revert);
  return focus;
}

namespace {

// A property of 32-bit items (the lists a window manager keeps), read whole; empty when the
// window has none, or has gone.
std::vector<unsigned long> longs_of(x11::XDisplay& x, ::Window window, const char* property,
                                    Atom type) {
  std::vector<unsigned long> out;
  Atom actual = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(x.get(), window, x.atom(property), 0, 4096, False, type, &actual, &format,
                         &count, &after, &data) == Success &&
      data != nullptr) {
    if (format == 32) {
      const auto* values = reinterpret_cast<const unsigned long*>(data);
      out.assign(values, values + count);
    }
    XFree(data);
  }
  return out;
}

}  // namespace

std::vector<unsigned long> managed_windows(const std::string& window_class) {
  std::vector<unsigned long> out;
  auto x = x11::XDisplay::open();
  if (!x) return out;
  Display* display = (*x)->get();
  // A window that goes while the list is read fails its reads and is left out.
  x11::ErrorTrap trap(display);
  for (const unsigned long window : longs_of(**x, (*x)->root(), "_NET_CLIENT_LIST", XA_WINDOW)) {
    XClassHint hint{};
    if (XGetClassHint(display, window, &hint) == 0) continue;
    const auto is = [&](const char* name) {
      return name != nullptr && strcasecmp(name, window_class.c_str()) == 0;
    };
    if (window_class.empty() || is(hint.res_name) || is(hint.res_class)) out.push_back(window);
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
  }
  trap.ok();
  return out;
}

unsigned long WmDesktop::desktop_window() {
  auto x = x11::XDisplay::open();
  if (!x) return 0;
  const Atom desktop_type = (*x)->atom("_NET_WM_WINDOW_TYPE_DESKTOP");
  x11::ErrorTrap trap((*x)->get());
  for (const unsigned long window : managed_windows()) {
    for (const unsigned long type : longs_of(**x, window, "_NET_WM_WINDOW_TYPE", XA_ATOM)) {
      if (type == desktop_type) return window;
    }
  }
  return 0;
}

std::string WmDesktop::keyboard_report() const {
  const unsigned long focus = x_focus();
  std::string out = "X focus: ";
  out += focus == None ? "None" : focus == PointerRoot ? "PointerRoot" : std::to_string(focus);
  if (auto x = x11::XDisplay::open()) {
    // A grab of our own succeeds only where no other client holds the keyboard.
    const int grab =
        XGrabKeyboard((*x)->get(), (*x)->root(), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (grab == GrabSuccess) XUngrabKeyboard((*x)->get(), CurrentTime);
    out += grab == GrabSuccess ? ", keyboard free" : ", keyboard held by another client";
  }
  out += ", active window " + std::to_string(active_window());
  return out + "\nthe program's log (its end):\n" + tail(read_text(home_.log_file()), 3000);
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
  // xdotool matches the Latin-1 WM_NAME, which Qt cuts short where the title has another
  // character (Kate's " — Kate"): every visible window's full (UTF-8) name is compared instead.
  // Kate and Pluma take a while to map on a loaded machine (Kate's first start in a new home
  // builds KDE's service cache).
  wait_until(
      [&] {
        std::istringstream ids(command_output("xdotool search --onlyvisible --name ."));
        for (std::string id; ids >> id;) {
          std::string name = command_output("xdotool getwindowname " + id);
          name.erase(name.find_last_not_of('\n') + 1);
          if (name == title) window = std::strtoul(id.c_str(), nullptr, 10);
        }
        return window != 0;
      },
      60s);
  return window;
}

std::string WmDesktop::editor_process() const {
  if (wm_ == "mate") return "pluma";
  if (wm_ == "kde") return "kate";
  return "mousepad";
}

std::string WmDesktop::editor_title() const {
  const std::string name = editor_file().filename().string();
  if (wm_ == "mate") return name + " (" + editor_file().parent_path().string() + ") - Pluma";
  if (wm_ == "kde") return name + "  \u2014 Kate";
  return editor_file().string() + " - Mousepad";
}

unsigned long WmDesktop::open_editor() {
  std::ofstream(editor_file()).flush();
  if (wm_ == "mate") return open_window({"pluma", editor_file().string()}, editor_title());
  if (wm_ == "kde") return open_window({"kate", "-n", editor_file().string()}, editor_title());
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

bool WmDesktop::activate_for_keys(unsigned long window) {
  if (!activate(window)) return false;
  // The focus is on the window or on one of its own windows (a toolkit may focus a child).
  const auto focus_inside = [window] {
    auto x = x11::XDisplay::open();
    if (!x) return false;
    ::Window at = x_focus();
    while (at != None && at != PointerRoot && at != (*x)->root()) {
      if (at == window) return true;
      ::Window root = None;
      ::Window parent = None;
      ::Window* children = nullptr;
      unsigned int count = 0;
      if (XQueryTree((*x)->get(), at, &root, &parent, &children, &count) == 0) return false;
      if (children != nullptr) XFree(children);
      at = parent;
    }
    return false;
  };
  return wait_until(focus_inside, 5s);
}

}  // namespace pv::desktop
