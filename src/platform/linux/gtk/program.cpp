#include "platform/linux/gtk/program.hpp"

#include "lib/startup.hpp"
#include "platform/linux/gtk/gtk_shell.hpp"

namespace pv::gtk {

int run_program(const AssetTable& assets, std::function<void(GtkShell&)> on_started,
                std::function<void(App&)> on_app_made) {
  GtkShell shell(assets);
  shell.on_started = std::move(on_started);
  shell.on_app_made = std::move(on_app_made);
  return run(shell, assets);
}

}  // namespace pv::gtk
