// PimVorra: the desktop assistant. Everything is set up by the start-up; there are no options.
#include "platform/linux/gtk/compiled_assets.hpp"
#include "platform/linux/gtk/program.hpp"

int main() {
  return pv::gtk::run_program(pv::assets::compiled_table());
}
