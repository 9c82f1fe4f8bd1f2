// PimVorra: the desktop assistant. Everything is set up by the start-up; the one option is
// --toggle (platform/linux/gtk/program.hpp).
#include "platform/linux/gtk/compiled_assets.hpp"
#include "platform/linux/gtk/program.hpp"

int main(int argc, char** argv) {
  return pv::gtk::run_program(pv::assets::compiled_table(), pv::gtk::read_program_args(argc, argv));
}
