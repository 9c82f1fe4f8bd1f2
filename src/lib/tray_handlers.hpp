#pragma once
// The tray: its menu ("Open Settings", a separator, "Quit PimVorra"), its tooltip, which names
// the hotkey in force, and the handlers of its icon and menu events.
#include <functional>
#include <memory>
#include <string>

#include "framework/app.hpp"
#include "framework/result.hpp"
#include "framework/tray.hpp"
#include "lib/app_manifest.hpp"
#include "lib/hotkey_commands.hpp"

namespace pv {

// The three entries, in their order.
std::vector<TrayMenuItem> tray_menu();

// "PimVorra — Ctrl+Shift+K to search" with a hotkey in force, else that none is registered (the
// hotkey refused, or left for the desktop's own configuration to bind).
std::string tray_tooltip(const HotkeyStatus& status);

// Sets the tooltip for the hotkey status as it is now.
void set_tray_tooltip(TrayConfig& config, App& app);

// How the App reaches the tray's tooltip once the tray is built (registered by the platform as
// the App's shared state; absent without a tray).
struct TrayTooltip {
  std::function<void(const std::string&)> set;
};

// Gives the tray the tooltip of the hotkey status as it is now; called whenever it may have
// changed (after the start-up's registration, after each change of the hotkey).
void show_hotkey_in_tray(App& app);

// A left click, at the release of the button, shows and focuses the main window.
void on_tray_icon_event(App& app, const TrayIconEvent& event);
// "settings": show and focus the main window; "quit": end the event loop with exit code 0.
void on_tray_menu_event(App& app, const TrayMenuEvent& event);

using TrayFactory = std::function<Result<std::unique_ptr<Tray>>(TrayConfig)>;

// Builds the program's tray with `factory` (build_system_tray in the program): the manifest's
// default window icon, the menu, the tooltip, no menu on a left click, the two handlers. The
// handlers hold `app` by reference: the tray must not outlive it. No default icon: an error.
Result<std::unique_ptr<Tray>> build_app_tray(App& app, const AppManifest& manifest,
                                             const TrayFactory& factory);

}  // namespace pv
