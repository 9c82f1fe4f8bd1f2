#include "lib/hotkey_commands.hpp"

#include "framework/hotkey_text.hpp"
#include "framework/log.hpp"
#include "lib/app_windows.hpp"

namespace pv {
namespace {

constexpr std::string_view kTarget = "pimvorra_lib";

void warn_without_hotkey(std::string_view refused, std::string_view error) {
  log::warn(kTarget,
            "Failed to register hotkey '{}': {}. No hotkey is active; choose another one in the "
            "settings.",
            refused, error);
}

}  // namespace

void on_global_shortcut(App& app, const Shortcut& /*shortcut*/, ShortcutState state) {
  if (state == ShortcutState::Pressed) toggle_overlay(app);
}

void register_fallback_hotkey(App& app, std::string_view refused, std::string_view error) {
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

Result<void> change_hotkey(App& app, const std::string& new_hotkey) {
  ShortcutManager* shortcuts = app.shortcuts();
  if (!shortcuts) return fail("Failed to unregister shortcuts: no global-shortcut facility");
  if (auto released = shortcuts->unregister_all(); !released) {
    return fail("Failed to unregister shortcuts: " + released.error());
  }
  if (auto registered = shortcuts->register_shortcut(new_hotkey); !registered) {
    return fail("Invalid hotkey '" + new_hotkey + "': " + registered.error());
  }
  return {};
}

}  // namespace pv
