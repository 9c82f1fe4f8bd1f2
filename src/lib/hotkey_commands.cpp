#include "lib/hotkey_commands.hpp"

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "commands/settings.hpp"
#include "framework/hotkey_text.hpp"
#include "framework/log.hpp"
#include "lib/app_windows.hpp"
#include "lib/tray_handlers.hpp"

namespace pv {
namespace {

constexpr std::string_view kTarget = "pimvorra_lib";

void warn_without_hotkey(std::string_view refused, std::string_view error) {
  log::warn(kTarget,
            "Failed to register hotkey '{}': {}. No hotkey is active; choose another one in the "
            "settings.",
            refused, error);
}

std::shared_ptr<HotkeyRefusal> refusal_state(App& app) {
  if (auto state = app.state<HotkeyRefusal>()) return state;
  app.manage(std::make_shared<HotkeyRefusal>());
  return app.state<HotkeyRefusal>();
}

void note_refusal(App& app, std::string_view text, std::string_view error) {
  auto refusal = refusal_state(app);
  std::lock_guard lock(refusal->mutex);
  refusal->text = text;
  refusal->error = error;
}

constexpr const char* kSettingsChangedEvent = "settings:changed";

bool names_key(const std::string& text, const Hotkey& key) {
  const auto parsed = parse_hotkey(text);
  return parsed && *parsed == key;
}

// The pages and the tray's tooltip hear of the hotkey in force.
void send_status(App& app) {
  nlohmann::ordered_json payload;
  to_json(payload, hotkey_status(app));
  app.emit(kHotkeyStatusEvent, std::move(payload));
  show_hotkey_in_tray(app);
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const HotkeyStatus& status) {
  out = {{"active", status.active}, {"hotkey", status.hotkey}, {"taken", status.taken},
         {"error", status.error},   {"asked", status.asked},   {"set_in", status.set_in}};
  // The program's own grab and the desktop's shortcut portal say no more than that; the desktop's
  // other ways say how, and what to run.
  if (status.how == "grab") return;
  out["how"] = status.how;
  out["command"] = status.command;
  out["desktop"] = status.desktop;
  out["bind"] = status.bind;
}

HotkeyStatus hotkey_status(App& app) {
  HotkeyStatus status;
  const auto way = app.state<HotkeyWay>();
  if (way) {
    status.how = way->how;
    status.command = way->command;
    status.desktop = way->desktop;
  }
  if (ShortcutManager* shortcuts = app.shortcuts()) {
    status.set_in = shortcuts->settings_place();
    if (auto registered = shortcuts->registered(); !registered.empty()) {
      status.hotkey = registered.front().text;
      status.asked = registered.front().asked;
      // Nothing is registered with the desktop: the user binds the command there.
      status.active = !way || way->how != "command";
      if (!status.active && way->bind_line) status.bind = way->bind_line(status.hotkey);
      return status;
    }
  }
  auto refusal = refusal_state(app);
  std::lock_guard lock(refusal->mutex);
  status.hotkey = refusal->text;
  status.error = app.shortcuts() ? refusal->error : "no global-shortcut facility";
  status.taken = status.error.find(kShortcutTakenText) != std::string::npos;
  return status;
}

void on_global_shortcut(App& app, const Shortcut& /*shortcut*/, ShortcutState state) {
  if (state == ShortcutState::Pressed) toggle_overlay(app);
}

void register_fallback_hotkey(App& app, std::string_view refused, std::string_view error) {
  // What the windows name while no hotkey is active: the one the user set up.
  note_refusal(app, refused, error);
  // The refused key is the fallback itself ("alt+space" too): trying it again can only fail the
  // same way, and "falling back" to it would tell the user that a hotkey is active.
  const auto refused_key = parse_hotkey(refused);
  if (refused_key && *refused_key == parse_hotkey(kDefaultHotkey).value()) {
    warn_without_hotkey(refused, error);
    return;
  }
  log::warn(kTarget, "Failed to register hotkey '{}': {}. Falling back to {}.", refused, error,
            kDefaultHotkey);
  ShortcutManager* shortcuts = app.shortcuts();
  if (!shortcuts) return;
  // Nothing else would tell the user that the program now has no hotkey at all (Alt+Space is
  // often the window manager's own, and under XWayland X grabs may be refused).
  if (auto registered = shortcuts->register_shortcut(kDefaultHotkey); !registered) {
    warn_without_hotkey(kDefaultHotkey, registered.error());
  }
}

void follow_desktop_hotkey(App& app, std::string_view why) {
  ShortcutManager* shortcuts = app.shortcuts();
  const auto registered = shortcuts ? shortcuts->registered() : std::vector<Shortcut>{};
  auto settings = get_settings(app);
  if (registered.empty()) {
    note_refusal(app, settings ? settings->hotkey : kDefaultHotkey, why);
  } else if (settings && !names_key(settings->hotkey, registered.front().hotkey)) {
    settings->hotkey = registered.front().text;
    if (auto saved = save_settings(app, *settings); !saved) {
      log::warn(kTarget, "Failed to store the desktop's hotkey {}: {}", settings->hotkey,
                saved.error());
    } else {
      // The pages reload their settings on it, as after a save of their own.
      app.emit(kSettingsChangedEvent, nullptr);
    }
  }
  send_status(app);
}

Result<void> change_hotkey(App& app, const std::string& new_hotkey) {
  ShortcutManager* shortcuts = app.shortcuts();
  if (!shortcuts) return fail("Failed to unregister shortcuts: no global-shortcut facility");
  const auto refused = [&](const std::string& error) -> Result<void> {
    send_status(app);
    return fail("Invalid hotkey '" + new_hotkey + "': " + error);
  };
  // A text that names no key is refused before the working hotkey is let go.
  if (auto parsed = parse_hotkey(new_hotkey); !parsed) return refused(parsed.error());
  const std::vector<Shortcut> before = shortcuts->registered();
  if (auto released = shortcuts->unregister_all(); !released) {
    send_status(app);
    return fail("Failed to unregister shortcuts: " + released.error());
  }
  auto registered = shortcuts->register_shortcut(new_hotkey);
  if (registered) {
    // The desktop's own binding stays in force (it keeps what it stored over what is asked): the
    // user changes it there, and the key in force is still the old one.
    if (const auto now = shortcuts->registered(); !now.empty() && !now.front().asked.empty()) {
      return refused(fmt::format("the desktop keeps {} as PimVorra's hotkey; change it in {}",
                                 now.front().text, shortcuts->settings_place()));
    }
    send_status(app);
    return {};
  }
  // The server refused the combination (another program holds it): the hotkey in force before
  // comes back, so the user keeps a way to the overlay.
  for (const Shortcut& old : before) {
    if (auto again = shortcuts->register_shortcut(old.text); !again) {
      log::warn(kTarget, "Failed to register hotkey '{}' again: {}", old.text, again.error());
      note_refusal(app, old.text, again.error());
    }
  }
  return refused(registered.error());
}

}  // namespace pv
