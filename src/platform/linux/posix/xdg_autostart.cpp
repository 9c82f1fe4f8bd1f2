#include "platform/linux/posix/xdg_autostart.hpp"

#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "framework/app.hpp"
#include "framework/store.hpp"

namespace pv::xdg {
namespace fs = std::filesystem;

Result<fs::path> autostart_entry_path() {
  fs::path base;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = fs::path(home) / ".config";
  } else {
    return fail("neither XDG_CONFIG_HOME nor HOME names an absolute folder");
  }
  return base / "autostart" / (std::string(kAppIdentifier) + ".desktop");
}

Result<std::string> autostart_entry(const fs::path& program) {
  // The Exec value is read twice: first as a desktop-entry string (backslash escapes), then split
  // into arguments (double quotes, inside which ", `, $ and \ take a backslash); "%" starts a field
  // code, so a literal one is "%%". The path is written as one quoted argument.
  std::string quoted = "\"";
  for (const char c : program.string()) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("the program's path holds a control character");
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c == '%' ? std::string("%%") : std::string(1, c);
  }
  quoted += '"';
  std::string exec;
  for (const char c : quoted) exec += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=PimVorra\n"
      "Comment=Start PimVorra when you log in\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      exec);
}

bool XdgAutostart::enabled() const {
  std::error_code error;
  return fs::exists(entry_, error);
}

Result<void> XdgAutostart::enable() {
  auto text = autostart_entry(program_);
  if (!text) return fail(text.error());
  std::error_code error;
  fs::create_directories(entry_.parent_path(), error);
  if (error) return fail(error.message());
  return write_file_atomically(entry_, *text);
}

Result<void> XdgAutostart::disable() {
  std::error_code error;
  fs::remove(entry_, error);
  if (error) return fail(error.message());
  return {};
}

}  // namespace pv::xdg
