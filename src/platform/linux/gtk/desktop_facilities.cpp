#include "platform/linux/gtk/desktop_facilities.hpp"

#include "framework/facility_operations.hpp"
#include "framework/log.hpp"
#include "lib/hotkey_commands.hpp"
#include "lib/tray_handlers.hpp"
#include "pimvorra/updater_key.hpp"
#include "platform/linux/gtk/hotkey_x11.hpp"
#include "platform/linux/posix/posix_process.hpp"

namespace pv::gtk {

void add_desktop_facilities(App& app, PageOperations& operations, const AppManifest& manifest,
                            std::function<void()> before_restart) {
  if (auto shortcuts = make_global_shortcuts()) {
    (*shortcuts)->set_handler([&app](const Shortcut& shortcut, ShortcutState state) {
      on_global_shortcut(app, shortcut, state);
    });
    app.set_shortcuts(*shortcuts);
  } else {
    log::error("pimvorra_lib", "No global shortcuts: {}", shortcuts.error());
  }
  add_opener_operations(operations, OpenerConfig{posix::spawn_detached});
  add_updater_operations(
      operations, std::make_shared<const Updater>(updater_config(manifest, build::kUpdaterPubkey)));
  add_process_operations(operations, std::move(before_restart));
}

SetupPlatform desktop_setup_platform(const std::shared_ptr<std::unique_ptr<Tray>>& keeper) {
  SetupPlatform platform;
  platform.build_tray = [keeper](App& app, const AppManifest& manifest) -> Result<void> {
    auto tray = build_app_tray(app, manifest, &build_system_tray);
    if (!tray) return fail(tray.error());
    *keeper = std::move(*tray);
    return {};
  };
  platform.register_fallback_hotkey = [](App& app, const std::string& refused,
                                         const std::string& error) {
    register_fallback_hotkey(app, refused, error);
  };
  return platform;
}

}  // namespace pv::gtk
