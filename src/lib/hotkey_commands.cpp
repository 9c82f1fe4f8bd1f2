#include "lib/hotkey_commands.hpp"

#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "agent/tools/unicode_text.hpp"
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

// A desktop's words (a holder's name, a key it names) are shown as they read: a character that
// shows no glyph, a right-to-left override among them, is written as an escape.
std::string shown(std::string_view words) {
  return text::escape_invisible(words);
}

void note_refusal(App& app, std::string_view text, std::string_view error) {
  auto refusal = refusal_state(app);
  std::lock_guard lock(refusal->mutex);
  refusal->text = text;
  refusal->error = shown(error);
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
  if (status.pending) out["pending"] = true;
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
    if (auto asking = shortcuts->asking(); !asking.empty()) {
      status.pending = true;
      status.hotkey = std::move(asking);
      return status;
    }
    if (auto registered = shortcuts->registered(); !registered.empty()) {
      status.hotkey = shown(registered.front().text);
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

void register_hotkey(App& app, std::string_view text, std::function<void(Result<void>)> then) {
  ShortcutManager* shortcuts = app.shortcuts();
  if (!shortcuts) {
    then(fail("no global-shortcut facility"));
    return;
  }
  auto returned = std::make_shared<bool>(false);
  shortcuts->register_shortcut_then(
      text, [&app, returned, then = std::move(then)](Result<void> registered) {
        then(std::move(registered));
        if (*returned) send_status(app);
      });
  *returned = true;
  if (!shortcuts->asking().empty()) send_status(app);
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
  if (!app.shortcuts()) return;
  // Nothing else would tell the user that the program now has no hotkey at all (Alt+Space is
  // often the window manager's own, and under XWayland X grabs may be refused).
  register_hotkey(app, kDefaultHotkey, [](Result<void> registered) {
    if (!registered) warn_without_hotkey(kDefaultHotkey, registered.error());
  });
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

void change_hotkey(App& app, const std::string& new_hotkey,
                   std::function<void(Result<void>)> done) {
  ShortcutManager* shortcuts = app.shortcuts();
  if (!shortcuts) {
    done(fail("Failed to unregister shortcuts: no global-shortcut facility"));
    return;
  }
  const auto refused = [&app, new_hotkey](const std::string& error) -> Result<void> {
    send_status(app);
    return fail("Invalid hotkey '" + new_hotkey + "': " + shown(error));
  };
  // A text that names no key is refused before the working hotkey is let go.
  if (auto parsed = parse_hotkey(new_hotkey); !parsed) {
    done(refused(parsed.error()));
    return;
  }
  std::vector<Shortcut> before = shortcuts->registered();
  if (auto released = shortcuts->unregister_all(); !released) {
    send_status(app);
    done(fail("Failed to unregister shortcuts: " + released.error()));
    return;
  }
  register_hotkey(
      app, new_hotkey,
      [&app, refused, before = std::move(before), done = std::move(done)](Result<void> registered) {
        ShortcutManager* now_in = app.shortcuts();
        if (registered) {
          // The desktop's own binding stays in force (it keeps what it stored over
          // what is asked): the user changes it there, and the key in force is still
          // the old one.
          if (const auto now = now_in->registered(); !now.empty() && !now.front().asked.empty()) {
            done(refused(fmt::format("the desktop keeps {} as PimVorra's hotkey; change it in {}",
                                     now.front().text, now_in->settings_place())));
            return;
          }
          send_status(app);
          done({});
          return;
        }
        // The server refused the combination (another program holds it): the hotkey
        // in force before comes back, so the user keeps a way to the overlay.
        for (const Shortcut& old : before) {
          register_hotkey(app, old.text, [&app, text = old.text](Result<void> again) {
            if (again) return;
            log::warn(kTarget, "Failed to register hotkey '{}' again: {}", text, again.error());
            note_refusal(app, text, again.error());
          });
        }
        done(refused(registered.error()));
      });
}

Result<void> change_hotkey(App& app, const std::string& new_hotkey) {
  auto outcome = std::make_shared<std::optional<Result<void>>>();
  change_hotkey(app, new_hotkey,
                [outcome](Result<void> changed) { *outcome = std::move(changed); });
  if (*outcome) return **outcome;
  return fail("Invalid hotkey '" + new_hotkey + "': the desktop has not answered yet");
}

}  // namespace pv
