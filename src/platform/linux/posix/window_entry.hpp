#pragma once
// Which application of the menu a process is: the entry whose command starts the process's
// executable, or whose id names it, or whose id is the D-Bus name of a service that executable
// provides (gnome-terminal-server serves org.gnome.Terminal). A window's class, which its program
// sets as it likes, only chooses among the entries of that process's program. The entries are
// the launcher's own (desktop_entries.hpp), so a program is called the same in every box.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/desktop.hpp"

namespace pv::xdg {

struct DesktopEntry;

class ApplicationIndex {
 public:
  // The applications the menu offers under `dirs` (as list_applications finds them), and the
  // session's D-Bus services in the folders beside them (DIR/dbus-1/services for each
  // DIR/applications) with the entries of their names, shown here or not.
  static ApplicationIndex load(const std::vector<std::filesystem::path>& dirs);

  // The application of a process whose executable is `image` (a full path): among the entries
  // whose command starts a program of that file name, whose id ("org.xfce.mousepad.desktop")
  // or its last dotted part ("mousepad") is that name (ASCII case ignored), or whose id is the
  // name of a D-Bus service whose command is `image`: the one whose id the window's class parts
  // `instance` or `class_name` name, else the first, a program's main entry before its settings
  // entries. None for an empty image.
  std::optional<DesktopApp> for_process(std::string_view image, std::string_view instance = {},
                                        std::string_view class_name = {}) const;

 private:
  struct Entry {
    DesktopApp app;
    std::string program;  // the file name of the program its command starts
    std::string stem;     // the id without ".desktop", lower-cased
  };
  struct Service {
    std::string name;     // its D-Bus name, "org.gnome.Terminal"
    std::string command;  // the program its Exec starts, a path or a name on PATH
  };
  static Entry entry_of(const DesktopEntry& entry);
  std::vector<Entry> entries_;
  // Entries of services' names that the menu does not offer here (made for another desktop).
  std::vector<Entry> service_entries_;
  std::vector<Service> services_;
};

}  // namespace pv::xdg
