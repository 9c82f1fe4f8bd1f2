#include "platform/linux/gtk/session_hotkey.hpp"

#include <glib.h>

#include <cstdlib>
#include <vector>

#include "framework/hotkey_text.hpp"
#include "platform/linux/gtk/hotkey_x11.hpp"
#include "platform/linux/posix/desktop_session.hpp"
#include "platform/linux/posix/wayland_session.hpp"
#include "platform/linux/services/gnome_shortcut.hpp"
#include "platform/linux/services/portal_shortcuts.hpp"
#include "platform/linux/x11/hotkey_grab.hpp"

namespace pv::gtk {
namespace {

// Registers nothing with the desktop: it keeps the hotkey set up, so the pages can show the
// line that binds it, and the desktop's own binding runs the toggle command.
class UnboundShortcuts final : public ShortcutManager {
 public:
  Result<void> register_shortcut(std::string_view text) override {
    auto hotkey = parse_hotkey(text);
    if (!hotkey) return fail(hotkey.error());
    registered_.assign(1, Shortcut{std::string(text), *hotkey});
    return {};
  }
  Result<void> unregister_all() override {
    registered_.clear();
    return {};
  }
  std::vector<Shortcut> registered() const override { return registered_; }
  void set_handler(Handler /*handler*/) override {}

 private:
  std::vector<Shortcut> registered_;
};

bool shell_safe(const std::string& text) {
  return !text.empty() && text.find_first_not_of(
                              "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                              "0123456789/._+-,:@%=") == std::string::npos;
}

std::string joined(const std::vector<std::string>& parts, const std::string& between) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += between;
    out += part;
  }
  return out;
}

// The session's compositor by the name its users know it by.
std::string desktop_name(const std::vector<std::string>& desktops) {
  if (posix::has_desktop(desktops, "sway") || std::getenv("SWAYSOCK") != nullptr) return "sway";
  if (posix::has_desktop(desktops, "Hyprland") ||
      std::getenv("HYPRLAND_INSTANCE_SIGNATURE") != nullptr) {
    return "Hyprland";
  }
  return desktops.empty() ? "" : desktops.front();
}

}  // namespace

std::string toggle_command(const std::filesystem::path& program) {
  std::string path = program.string();
  if (!shell_safe(path)) {
    gchar* quoted = g_shell_quote(path.c_str());
    path = quoted;
    g_free(quoted);
  }
  return path + " --toggle";
}

std::string desktop_bind_line(const std::string& desktop, const std::string& hotkey,
                              const std::string& command) {
  auto parsed = parse_hotkey(hotkey);
  if (!parsed) return "";
  const std::string key = hotkey_keysym_name(parsed->key);
  if (key.empty()) return "";
  const auto mods = [&](const char* ctrl, const char* alt, const char* shift, const char* super) {
    std::vector<std::string> names;
    if ((parsed->modifiers & kModCtrl) != 0) names.emplace_back(ctrl);
    if ((parsed->modifiers & kModAlt) != 0) names.emplace_back(alt);
    if ((parsed->modifiers & kModShift) != 0) names.emplace_back(shift);
    if ((parsed->modifiers & kModSuper) != 0) names.emplace_back(super);
    return names;
  };
  if (desktop == "sway") {
    auto names = mods("Ctrl", "Alt", "Shift", "Mod4");
    names.push_back(key);
    return "bindsym " + joined(names, "+") + " exec " + command;
  }
  if (desktop == "Hyprland") {
    return "bind = " + joined(mods("CTRL", "ALT", "SHIFT", "SUPER"), " ") + ", " + key +
           ", exec, " + command;
  }
  return "";
}

SessionHotkey session_hotkey(const std::filesystem::path& program) {
  SessionHotkey session;
  if (!posix::in_wayland_session()) {
    if (auto grabs = make_global_shortcuts()) {
      session.shortcuts = *grabs;
    } else {
      session.failure = grabs.error();
    }
    return session;
  }
  // An X grab on XWayland fires only while an X11 window has the focus: the desktop's shortcut
  // portal binds the hotkey where it offers one, and it keeps the binding itself. Whether it does
  // is known only once it has answered; until then the way is the portal's, which says no more.
  auto way = std::make_shared<HotkeyWay>();
  session.way = way;
  session.shortcuts = make_portal_shortcuts([way, program]() -> std::shared_ptr<ShortcutManager> {
    const auto desktops = posix::current_desktops();
    way->command = toggle_command(program);
    way->desktop = desktop_name(desktops);
    // GNOME keeps the shortcut after we exit: never store one whose command names no program.
    if (!program.empty() && posix::has_desktop(desktops, "GNOME")) {
      if (auto gnome = GnomeCustomShortcut::create(way->command)) {
        way->how = "gnome";
        return *gnome;
      }
    }
    way->how = "command";
    way->bind_line = [desktop = way->desktop, command = way->command](const std::string& hotkey) {
      return desktop_bind_line(desktop, hotkey, command);
    };
    return std::make_shared<UnboundShortcuts>();
  });
  return session;
}

}  // namespace pv::gtk
