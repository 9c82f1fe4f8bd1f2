#include "lib/hotkey_commands.hpp"

#include "framework/log.hpp"
#include "lib/app_windows.hpp"

namespace pv {

void on_global_shortcut(App& app, const Shortcut& /*shortcut*/, ShortcutState state) {
  if (state == ShortcutState::Pressed) toggle_overlay(app);
}

void register_fallback_hotkey(App& app, std::string_view refused, std::string_view error) {
  log::warn("pimvorra_lib", "Failed to register hotkey '{}': {}. Falling back to Alt+Space.",
            refused, error);
  ShortcutManager* shortcuts = app.shortcuts();
  if (!shortcuts) return;
  // Nothing else would tell the user that the program now has no hotkey at all (Alt+Space is
  // often the window manager's own, and under XWayland X grabs may be refused).
  if (auto registered = shortcuts->register_shortcut(kDefaultHotkey); !registered) {
    log::warn("pimvorra_lib",
              "Failed to register hotkey '{}': {}. PimVorra runs without a hotkey; choose another "
              "one in the settings.",
              kDefaultHotkey, registered.error());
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
