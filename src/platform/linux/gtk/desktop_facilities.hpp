#pragma once
// The desktop facilities of the GTK program in one place, for the shell to wire in: the global
// shortcut facility (with on_global_shortcut as its one handler), the opener, the updater
// (configured from the manifest's updater block) and the process facility with their page
// operations, and the set-up hook's platform parts (tray, hotkey fallback).
#include <functional>
#include <memory>

#include "framework/app.hpp"
#include "framework/page_operations.hpp"
#include "framework/tray.hpp"
#include "framework/updater.hpp"
#include "lib/app_manifest.hpp"
#include "lib/startup.hpp"

namespace pv::gtk {

// Registers, in this order, the global-shortcut facility (App::shortcuts; a missing X connection
// is logged and leaves the program without a hotkey), the opener, the updater and the process
// facility. `before_restart` runs before a restart replaces the process (flush stores and logs).
void add_desktop_facilities(App& app, PageOperations& operations, const AppManifest& manifest,
                            std::function<void()> before_restart);

// The tray builder and the hotkey fallback for the set-up hook. The tray is kept in `keeper`
// for the whole run (reset it before the App goes away).
SetupPlatform desktop_setup_platform(const std::shared_ptr<std::unique_ptr<Tray>>& keeper);

}  // namespace pv::gtk
