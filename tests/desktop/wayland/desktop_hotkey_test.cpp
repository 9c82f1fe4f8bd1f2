// The hotkey where the desktop runs the toggle command: on GNOME Shell (no GlobalShortcuts portal
// in GNOME 43) the key pressed through mutter's own input runs our custom keyboard shortcut (and a
// key that GNOME or another custom shortcut holds is refused, naming the holder), and
// on sway the line the program shows, bound with swaymsg, runs it; either way the running copy's
// overlay is toggled through the one-copy hand-over. Run inside scripts/wayland-session gnome or
// sway (each suite skips on another desktop).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "desktop_harness.hpp"

namespace pv::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// What a command prints, or an empty text when it fails.
std::string output_of(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return out;
  std::array<char, 512> chunk{};
  while (std::fgets(chunk.data(), chunk.size(), pipe.get()) != nullptr) out += chunk.data();
  return out;
}

class DesktopHotkey : public ::testing::Test {
 protected:
  static bool on(const char* desktop) {
    const char* session = std::getenv("PIMVORRA_WAYLAND_DESKTOP");
    return session != nullptr && std::string(session) == desktop;
  }

  // Starts the program with `settings`; with `user`, as that user (its data folder handed to it).
  void start(const json& settings, const std::string& user = "") {
    home_.write_settings(complete_settings(settings));
    if (user.empty()) {
      program_ = Program::start(home_, PIMVORRA_TEST_PROGRAM);
    } else {
      const std::string data = home_.data_dir().string();
      ASSERT_EQ(std::system(("chown -R " + user + " '" + data + "'").c_str()), 0);
      program_ = Program::spawn(
          home_, "/usr/bin/setpriv",
          {"--reuid=" + user, "--regid=nogroup", "--clear-groups", "--", PIMVORRA_TEST_PROGRAM});
      ASSERT_TRUE(program_->connected_or_ended()) << program_->stderr_text();
    }
    ASSERT_TRUE(program_->wait_pages_loaded());
  }

  json invoke(const std::string& command, const json& args = json::object()) {
    const std::string script = "try { return {ok: await pvTest.invoke(" + json(command).dump() +
                               ", " + args.dump() + ")}; } catch (e) { return {error: e}; }";
    return program_->eval("main", script).value_or(json{{"error", "no reply"}});
  }

  bool overlay_visible() { return program_->windows()["overlay"].value("visible", false); }

  // Presses `keys` through the compositor until the overlay is `visible`: the desktop takes up a
  // new binding a moment after it was made, so the first presses may go unseen. A press that is
  // seen toggles once; it is pressed again only while the overlay has not changed.
  bool press_until(const std::string& keys, bool visible) {
    const std::string send = std::string(std::getenv("PIMVORRA_WAYLAND_SEND_KEYS")) + " " + keys;
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (std::system(send.c_str()) != 0) return false;
      if (wait_until([&] { return overlay_visible() == visible; }, 3s)) return true;
    }
    return false;
  }

  // The overlay toggles on each press of `keys`, a few times over.
  void expect_toggles(const std::string& keys) {
    ASSERT_FALSE(overlay_visible()) << "the test page shows nothing by itself";
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      ASSERT_TRUE(press_until(keys, true)) << program_->windows();
      // Shown as by the hotkey: with the focus, so that the prompt takes the keys.
      EXPECT_TRUE(program_->wait_windows([](const json& w) {
        return w["overlay"].value("focused", false);
      })) << program_->windows();
      ASSERT_TRUE(press_until(keys, false)) << program_->windows();
    }
  }

  TempHome home_{TempHome::OfSession{}};
  std::unique_ptr<Program> program_;
};

class GnomeHotkey : public DesktopHotkey {
 protected:
  void SetUp() override {
    if (!on("gnome")) GTEST_SKIP() << "runs inside scripts/wayland-session gnome";
  }
};

class SwayHotkey : public DesktopHotkey {
 protected:
  void SetUp() override {
    if (!on("sway")) GTEST_SKIP() << "runs inside scripts/wayland-session sway";
    if (geteuid() != 0) return;
    // sway refuses to run as root, so the session runs it as nobody, in a runtime folder of its
    // own (its socket's), and the commands it runs are nobody's: the program runs as that user
    // too, there, as in a user's own session. The data folder stays the session's, which nobody
    // may then pass through.
    user_ = "nobody";
    const char* sock = std::getenv("SWAYSOCK");
    ASSERT_NE(sock, nullptr);
    const std::string run = std::filesystem::path(sock).parent_path().string();
    ASSERT_EQ(chmod(std::getenv("HOME"), 0711), 0);
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    setenv("HOME", run.c_str(), 1);
  }
  std::string user_;
};

std::string gsettings(const std::string& args) {
  return output_of("gsettings " + args + " 2>/dev/null");
}

constexpr const char* kEntry =
    "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding:"
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/pimvorra/";

TEST_F(GnomeHotkey, TheKeyRunsOurCustomShortcutKeptInStepWithTheHotkey) {
  // One shortcut of the user's own beforehand, which stays as it is.
  const std::string user =
      "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/";
  const std::string user_entry =
      "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding:" + user;
  ASSERT_EQ(std::system(("gsettings set " + user_entry + " name Terminal && gsettings set " +
                         user_entry + " command xterm && gsettings set " + user_entry +
                         " binding '<Super>t' && gsettings set "
                         "org.gnome.settings-daemon.plugins.media-keys custom-keybindings \"['" +
                         user + "']\"")
                            .c_str()),
            0);
  // The default hotkey is GNOME's window menu key: nothing is registered, and the windows say so.
  start({{"hotkey", "Alt+Space"}});
  json status = invoke("get_hotkey_status")["ok"];
  EXPECT_EQ(status.value("how", ""), "gnome") << status;
  EXPECT_FALSE(status.value("active", true)) << status;
  EXPECT_TRUE(status.value("taken", false)) << status;
  EXPECT_EQ(gsettings("get org.gnome.settings-daemon.plugins.media-keys custom-keybindings"),
            "['" + user + "']\n");

  // Another key is ours at once; GNOME runs our command on it, whatever has the focus.
  EXPECT_EQ(invoke("change_hotkey", {{"newHotkey", "Ctrl+Shift+K"}}), json({{"ok", nullptr}}));
  status = invoke("get_hotkey_status")["ok"];
  EXPECT_TRUE(status.value("active", false)) << status;
  EXPECT_EQ(gsettings("get org.gnome.settings-daemon.plugins.media-keys custom-keybindings"),
            "['" + user +
                "', '/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/"
                "pimvorra/']\n");
  EXPECT_EQ(gsettings(std::string("get ") + kEntry + " name"), "'PimVorra'\n");
  EXPECT_EQ(gsettings(std::string("get ") + kEntry + " binding"), "'<Control><Shift>k'\n");
  EXPECT_EQ(gsettings(std::string("get ") + kEntry + " command"),
            "'" + std::string(PIMVORRA_TEST_PROGRAM) + " --toggle'\n");
  expect_toggles("ctrl+shift+k");

  // Refused where GNOME or the user's own shortcut holds the key, naming the holder: the working
  // key stays.
  const struct {
    const char* hotkey;
    const char* holder;
  } held[] = {
      {"Alt+Space", "(GNOME keeps it for \u201cActivate the window menu\u201d)"},
      {"Super+L", "(GNOME keeps it for \u201cLock screen\u201d)"},
      {"Super+S", "(GNOME keeps it for \u201cKeybinding to open the overview\u201d)"},
      {"Super+T", "(GNOME keeps it for the custom shortcut \u201cTerminal\u201d)"},
  };
  for (const auto& h : held) {
    const json refused = invoke("change_hotkey", {{"newHotkey", h.hotkey}});
    EXPECT_NE(refused.value("error", "").find(h.holder), std::string::npos) << refused;
    EXPECT_EQ(gsettings(std::string("get ") + kEntry + " binding"), "'<Control><Shift>k'\n");
  }
  status = invoke("get_hotkey_status")["ok"];
  EXPECT_TRUE(status.value("active", false)) << status;
  EXPECT_EQ(status.value("hotkey", ""), "Ctrl+Shift+K") << status;

  // A change moves our one entry to the new key.
  EXPECT_EQ(invoke("change_hotkey", {{"newHotkey", "Ctrl+Alt+J"}}), json({{"ok", nullptr}}));
  EXPECT_EQ(gsettings(std::string("get ") + kEntry + " binding"), "'<Control><Alt>j'\n");
  expect_toggles("ctrl+alt+j");
  EXPECT_EQ(gsettings("get " + user_entry + " command"), "'xterm'\n");
}

TEST_F(SwayHotkey, TheLineTheProgramShowsBoundWithSwaymsgRunsTheToggle) {
  start({{"hotkey", "Ctrl+Shift+K"}}, user_);
  const json status = invoke("get_hotkey_status")["ok"];
  EXPECT_EQ(status.value("how", ""), "command") << status;
  EXPECT_FALSE(status.value("active", true)) << status;
  const std::string bind = status.value("bind", "");
  EXPECT_EQ(bind, "bindsym Ctrl+Shift+k exec " + std::string(PIMVORRA_TEST_PROGRAM) + " --toggle");
  // The user's part: the line goes to sway as it is.
  ASSERT_EQ(std::system(("swaymsg -q '" + bind + "'").c_str()), 0);
  expect_toggles("ctrl+shift+k");
}

}  // namespace
}  // namespace pv::desktop
