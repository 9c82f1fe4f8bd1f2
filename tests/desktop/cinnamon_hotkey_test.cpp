// Cinnamon's muffin ("Mutter (Muffin)") grabs the window manager's keys (the window menu's
// Alt+Space), Cinnamon's own and media keys (Ctrl+Alt+T launches the terminal) and the user's
// custom shortcuts on each window's frame, so a root grab of ours would succeed and take the key
// away from the desktop without a word. The real program, with Cinnamon's keybinding schemas as
// the test writes them, the user's settings in a keyfile store of the test's own and a window
// manager that names itself as muffin does, refuses what Cinnamon binds, naming the action, and
// toggles the overlay on a key Cinnamon leaves free.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "desktop_harness.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace pv::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Cinnamon 5.6's schemas, cut down to a few keys of each (their defaults as Cinnamon ships them).
constexpr const char* kSchemas = R"(<schemalist>
  <schema id="org.cinnamon.desktop.keybindings.wm" path="/org/cinnamon/desktop/keybindings/wm/">
    <key type="as" name="activate-window-menu"><default><![CDATA[['<Alt>space']]]></default>
      <summary>Activate the window menu</summary></key>
    <key type="as" name="close"><default><![CDATA[['<Alt>F4']]]></default>
      <summary>Close window</summary></key>
  </schema>
  <schema id="org.cinnamon.desktop.keybindings.media-keys"
          path="/org/cinnamon/desktop/keybindings/media-keys/">
    <key name="terminal" type="as"><default>['&lt;Primary&gt;&lt;Alt&gt;t']</default>
      <summary>Launch terminal</summary></key>
    <key name="screensaver" type="as"><default>['&lt;Control&gt;&lt;Alt&gt;l']</default>
      <summary>Lock screen</summary></key>
  </schema>
  <schema id="org.cinnamon.desktop.keybindings" path="/org/cinnamon/desktop/keybindings/">
    <key name="custom-list" type="as"><default>[]</default>
      <summary>List of gsettings custom keybinding paths to look in</summary></key>
    <key name="looking-glass-keybinding" type="as"><default>['&lt;Super&gt;l']</default>
      <summary>Keybinding for toggling the looking glass</summary></key>
  </schema>
  <schema id="org.cinnamon.desktop.keybindings.custom-keybinding">
    <key name="name" type="s"><default>''</default><summary>Name</summary></key>
    <key name="binding" type="as"><default>[]</default><summary>Binding</summary></key>
    <key name="command" type="s"><default>''</default><summary>Command</summary></key>
  </schema>
</schemalist>
)";

// What the user changed in Cinnamon's keyboard settings: two custom shortcuts (the list also
// holds the placeholder Cinnamon's settings add, and an entry written by hand that names no
// path), and the screen lock moved to another key.
constexpr const char* kUsersSettings = R"([org/cinnamon/desktop/keybindings]
custom-list=['__dummy__', 'custom0', 'not/a name', 'custom1']

[org/cinnamon/desktop/keybindings/custom-keybindings/custom0]
name='Take a note'
binding=['<Super>n']
command='gedit'

[org/cinnamon/desktop/keybindings/custom-keybindings/custom1]
name=''
binding=['<Primary><Shift>F5', '<Super>F5']
command='nemo'

[org/cinnamon/desktop/keybindings/media-keys]
screensaver=['<Super>Escape']
)";

// The root names `name` as the running window manager for as long as this lives; what it named
// before is put back afterwards.
class WindowManagerName {
 public:
  explicit WindowManagerName(const std::string& name) : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    const ::Window root = DefaultRootWindow(display_);
    check_ = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display_, root, check_, 0, 1, False, XA_WINDOW, &type, &format, &items,
                       &after, &data);
    if (data != nullptr && items == 1) before_ = reinterpret_cast<const ::Window*>(data)[0];
    if (data != nullptr) XFree(data);
    window_ = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_NAME", False),
                    XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(name.data()),
                    static_cast<int>(name.size()));
    point(window_, window_);
    point(root, window_);
    XSync(display_, False);
  }
  ~WindowManagerName() {
    if (display_ == nullptr) return;
    if (before_ != 0) {
      point(DefaultRootWindow(display_), before_);
    } else {
      XDeleteProperty(display_, DefaultRootWindow(display_), check_);
    }
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  WindowManagerName(const WindowManagerName&) = delete;
  WindowManagerName& operator=(const WindowManagerName&) = delete;
  bool made() const { return display_ != nullptr; }

 private:
  void point(::Window on, ::Window at) {
    XChangeProperty(display_, on, check_, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&at), 1);
  }
  Display* display_;
  Atom check_ = 0;
  ::Window window_ = 0;
  ::Window before_ = 0;
};

class CinnamonHotkey : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "DISPLAY is not set";
    {
      std::ofstream xml(schemas_.path() / "org.cinnamon.desktop.keybindings.gschema.xml");
      xml << kSchemas;
    }
    ASSERT_EQ(std::system(("glib-compile-schemas " + schemas_.path().string()).c_str()), 0);
    const auto store = home_.root() / "config" / "glib-2.0" / "settings";
    std::filesystem::create_directories(store);
    std::ofstream(store / "keyfile") << kUsersSettings;
    ASSERT_TRUE(muffin_.made());
  }
  json invoke(const std::string& command, const json& args = json::object()) {
    const std::string script = "try { return {ok: await pvTest.invoke(" + json(command).dump() +
                               ", " + args.dump() + ")}; } catch (e) { return {error: e}; }";
    return program_->eval("main", script).value_or(json{{"error", "no reply"}});
  }
  bool wait_visible(bool want) {
    return program_->wait_windows(
        [&](const json& w) { return w["overlay"].value("visible", !want) == want; });
  }

  test::TempDir schemas_;
  // The program's settings store is the keyfile in its configuration folder.
  test::ScopedEnv schema_dir_{"GSETTINGS_SCHEMA_DIR", schemas_.path().c_str()};
  test::ScopedEnv backend_{"GSETTINGS_BACKEND", "keyfile"};
  WindowManagerName muffin_{"Mutter (Muffin)"};
  TempHome home_;
  std::unique_ptr<Program> program_;
};

TEST_F(CinnamonHotkey, KeysCinnamonBindsAreRefusedNamingTheActionAndAFreeOneWorks) {
  home_.write_settings({{"hotkey", "Alt+Space"}});
  program_ = Program::start(home_, PIMVORRA_TEST_PROGRAM);
  ASSERT_TRUE(program_->wait_pages_loaded());
  json status = invoke("get_hotkey_status").value("ok", json());
  EXPECT_FALSE(status.value("active", true)) << status;
  EXPECT_TRUE(status.value("taken", false)) << status;
  EXPECT_EQ(status.value("error", ""),
            "Alt+Space is already taken by another program (Cinnamon keeps it for \u201cActivate "
            "the window menu\u201d)")
      << status;

  struct Case {
    const char* hotkey;
    const char* holder;  // empty: Cinnamon leaves it free
    const char* shown;   // the key as the refusal writes it, when not as given
  };
  const Case cases[] = {
      {"Ctrl+Alt+T", "\u201cLaunch terminal\u201d", ""},
      {"alt+f4", "\u201cClose window\u201d", "Alt+F4"},
      {"Super+L", "\u201cKeybinding for toggling the looking glass\u201d", ""},
      {"Super+N", "the custom shortcut \u201cTake a note\u201d", ""},
      // A custom shortcut without a name is named by its entry; each of its keys is held.
      {"Super+F5", "the custom shortcut \u201ccustom1\u201d", ""},
      {"Ctrl+Shift+F5", "the custom shortcut \u201ccustom1\u201d", ""},
      {"Super+Escape", "\u201cLock screen\u201d", ""},
      // The user moved the screen lock away from its default.
      {"Ctrl+Alt+L", "", ""},
      {"Ctrl+Shift+K", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hotkey);
    const json answer = invoke("change_hotkey", {{"newHotkey", c.hotkey}});
    if (*c.holder == '\0') {
      EXPECT_EQ(answer, json({{"ok", nullptr}}));
      continue;
    }
    EXPECT_EQ(answer.value("error", ""), "Invalid hotkey '" + std::string(c.hotkey) +
                                             "': " + (*c.shown != '\0' ? c.shown : c.hotkey) +
                                             " is already taken by another program (Cinnamon "
                                             "keeps it for " +
                                             c.holder + ")")
        << answer;
  }

  // The last change left Ctrl+Shift+K, which Cinnamon leaves free: it toggles the overlay.
  status = invoke("get_hotkey_status").value("ok", json());
  EXPECT_TRUE(status.value("active", false)) << status;
  ASSERT_EQ(std::system("xdotool key ctrl+shift+k"), 0);
  EXPECT_TRUE(wait_visible(true)) << program_->windows();
  ASSERT_EQ(std::system("xdotool key ctrl+shift+k"), 0);
  EXPECT_TRUE(wait_visible(false)) << program_->windows();
}

}  // namespace
}  // namespace pv::desktop
