#pragma once
// The program on GTK: the shell with its platform parts wired in, driven by the start-up.
#include <functional>

#include "lib/page_assets.hpp"

namespace pv {
class App;
}

namespace pv::gtk {

class GtkShell;

// Runs the program with the page `assets`; returns the exit status. `on_app_made` runs once the
// App exists, before set-up; `on_started` once set-up has succeeded, before the main loop serves
// anything.
int run_program(const AssetTable& assets, std::function<void(GtkShell&)> on_started = {},
                std::function<void(App&)> on_app_made = {});

}  // namespace pv::gtk
