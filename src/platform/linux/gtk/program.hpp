#pragma once
// The program on GTK: the shell with its platform parts wired in, driven by the start-up.
#include <functional>

#include "lib/page_assets.hpp"

namespace pv::gtk {

class GtkShell;

// Runs the program with the page `assets`; returns the exit status. `on_started` runs once
// set-up has succeeded, before the main loop serves anything.
int run_program(const AssetTable& assets, std::function<void(GtkShell&)> on_started = {});

}  // namespace pv::gtk
