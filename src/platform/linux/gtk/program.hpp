#pragma once
// The program on GTK: the shell with its platform parts wired in, driven by the start-up.
#include <functional>

#include "lib/page_assets.hpp"

namespace pv {
class App;
}

namespace pv::gtk {

class GtkShell;

// What the command line asks. `--toggle`: with a copy running, it shows that copy's overlay when
// hidden and hides it when shown, and this start ends; with none, the program starts (and shows
// its overlay as every start does). This is what a desktop's own shortcut settings run. Other
// arguments are ignored.
struct ProgramArgs {
  bool toggle = false;
};
ProgramArgs read_program_args(int argc, const char* const* argv);

// Runs the program with the page `assets`; returns the exit status. `on_app_made` runs once the
// App exists, before set-up; `on_started` once set-up has succeeded, before the main loop serves
// anything.
int run_program(const AssetTable& assets, const ProgramArgs& args,
                std::function<void(GtkShell&)> on_started = {},
                std::function<void(App&)> on_app_made = {});

}  // namespace pv::gtk
