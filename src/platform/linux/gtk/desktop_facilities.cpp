#include "platform/linux/gtk/desktop_facilities.hpp"

#include <filesystem>
#include <memory>
#include <system_error>

#include "commands/service_options.hpp"
#include "framework/facility_operations.hpp"
#include "framework/log.hpp"
#include "lib/hotkey_commands.hpp"
#include "lib/tray_handlers.hpp"
#include "pimvorra/updater_key.hpp"
#include "platform/linux/gtk/session_hotkey.hpp"
#include "platform/linux/posix/posix_process.hpp"
#include "platform/linux/posix/xdg_autostart.hpp"

namespace pv::gtk {
namespace {

// The manifest's update server and the build's trusted key. Only a test registers an update
// source of its own (ServiceOptions); the program registers none, so what it trusts is fixed at
// build time.
UpdaterConfig program_updater_config(const App& app, const AppManifest& manifest) {
  UpdaterConfig config = updater_config(manifest, build::kUpdaterPubkey);
  const auto options = service_options(app);
  if (const auto& source = options->update_source) {
    config.endpoints = {source->endpoint};
    config.pubkey = source->pubkey;
    config.allow_loopback_http = true;
  }
  return config;
}

}  // namespace

void add_desktop_facilities(App& app, PageOperations& operations, const AppManifest& manifest,
                            std::function<void()> before_restart) {
  // The start on login and the desktop's own hotkey name this program's file, as the session is
  // to start it.
  std::error_code no_program;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", no_program);
  SessionHotkey hotkey = session_hotkey(program);
  if (hotkey.way) app.manage(hotkey.way);
  if (hotkey.shortcuts) {
    hotkey.shortcuts->set_handler([&app](const Shortcut& shortcut, ShortcutState state) {
      on_global_shortcut(app, shortcut, state);
    });
    hotkey.shortcuts->set_change_handler(
        [&app](const std::string& why) { follow_desktop_hotkey(app, why); });
    app.set_shortcuts(hotkey.shortcuts);
  } else {
    log::error("pimvorra_lib", "No global shortcuts: {}", hotkey.failure);
  }
  if (auto entry = xdg::autostart_entry_path(); entry && !no_program) {
    app.manage<LoginStart>(std::make_shared<xdg::XdgAutostart>(*entry, program));
  } else {
    log::warn("pimvorra_lib", "No start on login: {}",
              entry ? no_program.message() : entry.error());
  }
  add_opener_operations(operations, OpenerConfig{posix::spawn_detached});
  add_updater_operations(operations,
                         std::make_shared<const Updater>(program_updater_config(app, manifest)));
  add_process_operations(operations, std::move(before_restart));
}

SetupPlatform desktop_setup_platform(const std::shared_ptr<std::unique_ptr<Tray>>& keeper) {
  SetupPlatform platform;
  platform.build_tray = [keeper](App& app, const AppManifest& manifest) -> Result<void> {
    auto tray = build_app_tray(app, manifest, &build_system_tray);
    if (!tray) return fail(tray.error());
    *keeper = std::move(*tray);
    // Held weakly: the shell ends the tray before the App.
    std::weak_ptr<std::unique_ptr<Tray>> held = keeper;
    app.manage(std::make_shared<TrayTooltip>(TrayTooltip{[held](const std::string& text) {
      if (auto tray = held.lock(); tray && *tray) (void)(*tray)->set_tooltip(text);
    }}));
    return {};
  };
  platform.register_fallback_hotkey = [](App& app, const std::string& refused,
                                         const std::string& error) {
    register_fallback_hotkey(app, refused, error);
  };
  return platform;
}

}  // namespace pv::gtk
