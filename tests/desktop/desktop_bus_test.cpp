// The real program against the desktop's services on a session bus of the test's own: a fake
// GlobalShortcuts portal and a fake kglobalaccel whose answers each case sets. Whatever they
// answer (a session handle that is no object path, a value of another type, 8 MiB of it, a
// holder's name with a right-to-left override, no answer, an answer after the deadline), the
// program stays up, its overlay comes up, and it says that no hotkey is active and why, quoting
// no more than a short, escaped part; Settings > Overlay says that the desktop is being asked
// while it is; the hotkey's status follows the portal's session as it closes, as the portal
// leaves the bus and comes back; and on KDE's X11 session a key the X server refuses names the
// program kglobalaccel says holds it, in Plasma's words.
#include <signal.h>

#include <cstdlib>

#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "desktop_harness.hpp"
#include "fake_desktop_bus.hpp"
#include "framework/hotkey_text.hpp"
#include "platform/linux/services/portal_screenshot.hpp"
#include "platform/linux/x11/shortcut_trigger.hpp"

// Last: Xlib's macros (Success, None) would clash with the headers above.
#include <X11/Xlib.h>

namespace pv::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Script = FakeDesktopBus::Script;
using Answer = FakeDesktopBus::Answer;

int qt_code(const char* text) {
  return qt_key_code(parse_hotkey(text).value());
}

// A program of the test's own session: its home, the fake bus, the program.
struct Session {
  TempHome home;
  std::unique_ptr<FakeDesktopBus> bus = std::make_unique<FakeDesktopBus>(home.root());
  std::unique_ptr<Program> program;

  // The session as a Wayland one of `desktop` (the windows stay on this X display), or X11.
  void set_up(const std::string& desktop, bool wayland) {
    home.set_env("DBUS_SESSION_BUS_ADDRESS", bus->address());
    home.set_env("XDG_SESSION_TYPE", wayland ? "wayland" : "x11");
    home.set_env("XDG_CURRENT_DESKTOP", desktop);
    home.write_settings(complete_settings({{"hotkey", "Ctrl+Shift+K"}}));
  }
  json invoke(const std::string& window, const std::string& command,
              const json& args = json::object()) {
    const std::string script = "try { return {ok: await window.__PIMVORRA__.invoke(" +
                               json(command).dump() + ", " + args.dump() +
                               ")}; } catch (e) { return {error: String(e)}; }";
    return program->eval(window, script).value_or(json{{"error", "no reply"}});
  }
  json status(const std::string& window = "main") {
    return invoke(window, "get_hotkey_status").value("ok", json());
  }
  bool alive() const { return program && kill(program->pid(), 0) == 0; }
  bool wait_overlay(bool visible) {
    return program->wait_windows(
        [&](const json& w) { return w["overlay"].value("visible", !visible) == visible; });
  }
};

class DesktopBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no X display";
  }
  std::unique_ptr<Session> session(const std::string& desktop, bool wayland = true) {
    auto made = std::make_unique<Session>();
    if (!made->bus->started()) {
      ADD_FAILURE() << "no private session bus (dbus-daemon)";
      return nullptr;
    }
    made->set_up(desktop, wayland);
    return made;
  }
};

TEST_F(DesktopBus, ThePortalsOddAnswersNeverEndTheProgramNorHoldItsOverlay) {
  const std::string huge = "file:///" + std::string(8 << 20, 'a');
  struct Case {
    const char* what;
    std::function<void(Script&)> script;
    bool kde;           // kglobalaccel is on the bus
    const char* error;  // a part of the status's error
  };
  const Case cases[] = {
      {"an empty session handle",
       [](Script& s) {
         s.session_handle = [](const std::string&) { return g_variant_new_string(""); };
       },
       false, "gave a session that is no object path ('')"},
      {"a session handle that is no path",
       [](Script& s) {
         s.session_handle = [](const std::string&) { return g_variant_new_string("not a path//"); };
       },
       false, "no object path ('not a path//')"},
      {"a session handle of another type",
       [](Script& s) {
         s.session_handle = [](const std::string&) { return g_variant_new_int32(7); };
       },
       false, "gave a session of type 'i'"},
      {"an 8 MiB session handle",
       [&huge](Script& s) {
         s.session_handle = [&huge](const std::string&) {
           return g_variant_new_string(huge.c_str());
         };
       },
       false, "no object path ('file:///aaaa"},
      {"no answer", [](Script& s) { s.create = Answer::Never; }, false,
       "CreateSession got no answer within 5 s"},
      {"an answer after the deadline",
       [](Script& s) {
         s.create = Answer::After;
         s.delay = 6500ms;
       },
       false, "CreateSession got no answer within 5 s"},
      {"an answer of another form", [](Script& s) { s.create = Answer::OfAnotherForm; }, false,
       "CreateSession got no answer within 5 s"},
      {"a holder named with a right-to-left override",
       [](Script& s) { s.holders[qt_code("Ctrl+Shift+K")] = "\u202Eevil"; }, true,
       "Ctrl+Shift+K is already taken by another program (\\u202Eevil)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = session("KDE");
    ASSERT_TRUE(s);
    Script script;
    c.script(script);
    s->bus->set_script(script);
    s->bus->own_kglobalaccel(c.kde);
    s->bus->own_portal(true);
    const auto started = std::chrono::steady_clock::now();
    s->program = Program::start(s->home, PIMVORRA_UI_TEST_PROGRAM);
    // The overlay shows itself once its page is ready, whatever the bus does meanwhile.
    ASSERT_TRUE(s->program->wait_windows(
        [](const json& w) {
          return w["overlay"].value("visible", false) && w["overlay"].value("focused", false);
        },
        60s))
        << s->program->windows() << s->program->stderr_text();
    const json when_shown = s->status("overlay");
    std::printf("[ figures  ] %s: overlay up after %lld ms, the hotkey then %s\n", c.what,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count()),
                when_shown.value("pending", false) ? "pending" : "answered");
    json status;
    ASSERT_TRUE(wait_until(
        [&] {
          status = s->status("overlay");
          return status.is_object() && !status.value("pending", false);
        },
        20s))
        << status;
    EXPECT_FALSE(status.value("active", true)) << status;
    const std::string error = status.value("error", "");
    EXPECT_NE(error.find(c.error), std::string::npos) << error.substr(0, 300);
    EXPECT_LT(error.size(), 300u) << "quotes no more than a part of the portal's value";
    EXPECT_EQ(error.find("\u202E"), std::string::npos) << "the override is shown escaped";
    // The overlay tells the user so.
    EXPECT_TRUE(s->program->wait_page(
        "overlay",
        "document.querySelector('[data-view=no-hotkey]')?.textContent.startsWith('No hotkey "
        "is active')"))
        << s->program->page("overlay",
                            "return document.querySelector('[data-view=no-hotkey]')?.textContent;");
    if (script.create == Answer::After) {
      // The late answer comes, and changes nothing.
      ASSERT_TRUE(wait_until([&] { return s->bus->responses_sent() > 0; }, 10s));
      EXPECT_FALSE(s->status("overlay").value("active", true));
    }
    EXPECT_TRUE(s->alive()) << s->program->stderr_text();
    s->program.reset();
  }
}

// The screenshot portal's picture named by an 8 MiB uri: the failure quotes a short part of it
// (the tool's error goes to the model). Asked from this process, whose session bus is the fake's.
TEST_F(DesktopBus, AScreenshotPortalsHugeUriIsQuotedInPart) {
  auto s = session("KDE");
  ASSERT_TRUE(s);
  Script script;
  script.uri = "file:///" + std::string(8 << 20, 'a');
  s->bus->set_script(script);
  s->bus->own_portal(true);
  setenv("DBUS_SESSION_BUS_ADDRESS", s->bus->address().c_str(), 1);
  const MonitorInfo monitor{"screen", true, 0, 0, 640, 480};
  auto picture = gtk::portal_screenshot(monitor, {monitor}, 5s);
  ASSERT_FALSE(picture);
  EXPECT_EQ(picture.error().rfind("the desktop's screenshot is not a file: file:///aaaa", 0), 0u)
      << picture.error().substr(0, 200);
  EXPECT_LT(picture.error().size(), 200u);
}

// A change in Settings > Overlay that the portal does not answer: the page says that the desktop
// is being asked while the main loop serves the windows, then the refusal; the hotkey in force
// before comes back.
TEST_F(DesktopBus, SettingsSaysTheDesktopIsAskedUntilItAnswersOrTheTimeIsUp) {
  auto s = session("KDE");
  ASSERT_TRUE(s);
  s->bus->own_portal(true);
  s->program = Program::start(s->home, PIMVORRA_UI_TEST_PROGRAM);
  ASSERT_TRUE(s->program->wait_windows(
      [](const json& w) {
        return w["overlay"].value("visible", false) && w["overlay"].value("focused", false);
      },
      60s))
      << s->program->windows();
  ASSERT_TRUE(wait_until([&] { return s->status("overlay").value("active", false); }))
      << s->status("overlay");
  // The page is driven by its scripts here: being shown is enough, the focus is not needed.
  s->program->page("overlay", "await window.__PIMVORRA__.invoke('show_main_window'); return 1;");
  ASSERT_TRUE(
      s->program->wait_windows([](const json& w) { return w["main"].value("visible", false); }));
  const auto run = [&](const std::string& script) { return s->program->page("main", script); };
  const auto click = [&](const std::string& selector, const std::string& text) {
    return run("const el = [...document.querySelectorAll(" + json(selector).dump() +
               ")].find((e) => e.textContent.includes(" + json(text).dump() +
               ")); if (!el) return false; el.click(); return true;");
  };
  ASSERT_TRUE(s->program->wait_page("main", "document.querySelector('nav[aria-label=Pages]')"));
  ASSERT_EQ(click("nav[aria-label=Pages] button[aria-label=Settings]", ""), json(true));
  ASSERT_TRUE(s->program->wait_page(
      "main", "!!document.querySelector(\"nav[aria-label='Settings sections'] button\")"));
  ASSERT_EQ(click("nav[aria-label='Settings sections'] button", "Overlay"), json(true));
  ASSERT_TRUE(s->program->wait_page("main", "document.querySelector('#hotkey')"));

  Script script;
  script.unanswered_creates = 1;
  s->bus->set_script(script);
  run("const f = document.querySelector('#hotkey');"
      "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')"
      ".set.call(f, 'Ctrl+Alt+J');"
      "f.dispatchEvent(new Event('input', {bubbles: true})); return true;");
  ASSERT_EQ(click("button", "Apply"), json(true));
  const std::string notice = "document.querySelector('[data-view=no-hotkey]')?.textContent";
  EXPECT_TRUE(s->program->wait_page(
      "main",
      notice +
          " === 'Asking the desktop to bind Ctrl+Alt+J. No hotkey is active until it answers.'",
      4s))
      << run("return " + notice + ";");
  ASSERT_TRUE(s->program->wait_page(
      "main",
      "document.querySelector('[role=alert]')?.textContent === \"Invalid hotkey 'Ctrl+Alt+J': "
      "CreateSession got no answer within 5 s\"",
      20s))
      << run("return document.querySelector('[role=alert]')?.textContent;");
  // The key in force before is bound again.
  EXPECT_TRUE(wait_until([&] {
    const json now = s->status();
    return now.value("active", false) && now.value("hotkey", "") == "Ctrl+Shift+K";
  })) << s->status();
  EXPECT_TRUE(s->alive());
}

// Once the portal closes the session, or leaves the bus as a crash does, no hotkey is active;
// when its name is back, a new session binds the key again and the key toggles the overlay. A
// portal that never answered gets the same new chance when it comes back.
TEST_F(DesktopBus, TheHotkeyFollowsThePortalsSession) {
  enum class Way { Closes, Leaves, NeverAnswered };
  struct Case {
    const char* what;
    Way way;
  };
  for (const Case c : {Case{"the portal closes the session", Way::Closes},
                       Case{"the portal leaves the bus", Way::Leaves},
                       Case{"the portal never answered and restarts", Way::NeverAnswered}}) {
    SCOPED_TRACE(c.what);
    auto s = session("KDE");
    ASSERT_TRUE(s);
    Script script;
    // The key set up and the fallback to Alt+Space both go unanswered.
    if (c.way == Way::NeverAnswered) script.unanswered_creates = 2;
    s->bus->set_script(script);
    s->bus->own_portal(true);
    s->program = Program::start(s->home, PIMVORRA_TEST_PROGRAM);
    ASSERT_TRUE(s->program->wait_pages_loaded());
    if (c.way == Way::NeverAnswered) {
      ASSERT_TRUE(wait_until(
          [&] {
            const json now = s->status();
            return !now.value("pending", false) && !now.value("active", true);
          },
          20s))
          << s->status();
    } else {
      ASSERT_TRUE(wait_until([&] { return s->status().value("active", false); })) << s->status();
      s->bus->activate();
      ASSERT_TRUE(s->wait_overlay(true)) << "the portal's key toggles the overlay";
      s->bus->activate();
      ASSERT_TRUE(s->wait_overlay(false));
      const char* why = c.way == Way::Closes ? "the desktop closed PimVorra's shortcut session"
                                             : "the desktop's shortcut portal has gone";
      if (c.way == Way::Closes) s->bus->close_session();
      if (c.way == Way::Leaves) s->bus->own_portal(false);
      EXPECT_TRUE(wait_until([&] {
        const json now = s->status();
        return !now.value("active", true) && now.value("error", "") == why;
      })) << s->status();
    }
    s->bus->own_portal(false);
    s->bus->own_portal(true);
    EXPECT_TRUE(wait_until([&] { return s->status().value("active", false); })) << s->status();
    EXPECT_EQ(s->bus->sessions_created(), c.way == Way::NeverAnswered ? 3 : 2);
    s->bus->activate();
    EXPECT_TRUE(s->wait_overlay(true)) << "the key of the new session toggles the overlay";
    EXPECT_TRUE(s->alive());
  }
}

// On KDE's X11 session the program grabs the key itself; a key the X server refuses (here held
// by the test's own grab, as KRunner and KWin hold theirs) is named with its holder as
// kglobalaccel says it, Super as Plasma calls it, and the key in force stays.
TEST_F(DesktopBus, OnKdesX11SessionATakenKeyNamesItsHolder) {
  auto s = session("KDE", false);
  ASSERT_TRUE(s);
  Script script;
  script.holders[qt_code("Alt+F2")] = "KRunner";
  script.holders[qt_code("Super+D")] = "KWin";
  s->bus->set_script(script);
  s->bus->own_kglobalaccel(true);
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  // A key the window manager holds already (openbox's Super+D) is just as taken.
  const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const auto grab = [&](const char* key, unsigned modifiers) {
    XGrabKey(display, XKeysymToKeycode(display, XStringToKeysym(key)), modifiers,
             DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
  };
  grab("F2", Mod1Mask);
  grab("d", Mod4Mask);
  grab("F9", ControlMask);
  XSync(display, False);
  XSetErrorHandler(previous);
  s->program = Program::start(s->home, PIMVORRA_TEST_PROGRAM);
  ASSERT_TRUE(s->program->wait_pages_loaded());
  ASSERT_TRUE(wait_until([&] { return s->status().value("active", false); })) << s->status();
  struct Case {
    const char* hotkey;
    const char* error;
  };
  const Case cases[] = {
      {"Alt+F2", "Invalid hotkey 'Alt+F2': Alt+F2 is already taken by another program (KRunner)"},
      {"Super+D", "Invalid hotkey 'Super+D': Meta+D is already taken by another program (KWin)"},
      // kglobalaccel knows no holder: the X server's word stands.
      {"Ctrl+F9",
       "Invalid hotkey 'Ctrl+F9': Ctrl+F9 is already taken by another program (X error "
       "BadAccess)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hotkey);
    const json answer = s->invoke("main", "change_hotkey", {{"newHotkey", c.hotkey}});
    EXPECT_EQ(answer.value("error", ""), c.error) << answer;
    const json now = s->status();
    EXPECT_TRUE(now.value("active", false)) << now;
    EXPECT_EQ(now.value("hotkey", ""), "Ctrl+Shift+K") << now;
  }
  XCloseDisplay(display);
}

}  // namespace
}  // namespace pv::desktop
