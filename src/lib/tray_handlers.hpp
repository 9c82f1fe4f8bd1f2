#pragma once
// The tray: its menu ("Open Settings", a separator, "Quit PimVorra"), its fixed tooltip and the
// handlers of its icon and menu events.
#include <functional>
#include <memory>

#include "framework/app.hpp"
#include "framework/result.hpp"
#include "framework/tray.hpp"
#include "lib/app_manifest.hpp"

namespace pv {

inline constexpr const char* kTrayTooltip = "PimVorra \u2014 Alt+Space to search";

// The three entries, in their order.
std::vector<TrayMenuItem> tray_menu();

// Sets the fixed tooltip; it names Alt+Space whatever hotkey is configured.
void set_tray_tooltip(TrayConfig& config);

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
