#include "lib/hotkey_commands.hpp"

#include "framework/log.hpp"
#include "framework/window.hpp"

namespace pv {

void on_global_shortcut(App& app, const Shortcut& /*shortcut*/, ShortcutState state) {
  if (state == ShortcutState::Pressed) toggle_overlay(app);
}

void toggle_overlay(App& app) {
  WindowManager* windows = app.windows();
  if (!windows) return;
  auto overlay = windows->window("overlay");
  if (!overlay) return;
  // A failed query counts as hidden, so the hotkey still brings the overlay up.
  auto visible = overlay->is_visible();
  if (visible && *visible) {
    (void)overlay->hide();
    return;
  }
  // The page learns of the hotkey before the window appears, so it can re-centre first.
  app.emit(kHotkeyShowEvent, nullptr);
  (void)overlay->show();
  (void)overlay->set_focus();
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
