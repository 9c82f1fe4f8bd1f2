#include "platform/linux/gtk/program.hpp"

#include "lib/startup.hpp"
#include "platform/linux/gtk/gtk_shell.hpp"

namespace pv::gtk {

int run_program(const AssetTable& assets, std::function<void(GtkShell&)> on_started) {
  GtkShell shell(assets);
  shell.on_started = std::move(on_started);
  return run(shell, assets);
}

}  // namespace pv::gtk
