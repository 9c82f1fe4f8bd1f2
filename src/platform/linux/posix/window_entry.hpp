#pragma once
// Which application of the menu a window or a process is: a window by its class (WM_CLASS
// against each desktop entry's StartupWMClass, then against the entry's id), a process by its
// executable (against the program each entry starts, then the id). The entries are read with
// GIO, which gives their names in the user's language too.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/desktop.hpp"

namespace pv::xdg {

class ApplicationIndex {
 public:
  // The applications the menu offers under `dirs` (as list_applications finds them).
  static ApplicationIndex load(const std::vector<std::filesystem::path>& dirs);

  // The application of a window whose WM_CLASS is `instance` and `class_name`: the entry whose
  // StartupWMClass is one of them, else the entry whose id ("org.xfce.mousepad.desktop"), or its
  // last dotted part ("mousepad"), is; ASCII case ignored. A program's main entry wins over its
  // settings entries.
  std::optional<DesktopApp> for_window_class(std::string_view instance,
                                             std::string_view class_name) const;
  // The application of a process whose executable's file name is `file_name`: the entry whose
  // command starts that program, else the one whose id (or its last part) is that name.
  std::optional<DesktopApp> for_executable(std::string_view file_name) const;

 private:
  struct Entry {
    DesktopApp app;
    std::string wm_class;  // StartupWMClass, lower-cased
    std::string program;   // the file name of the program its command starts
    std::string stem;      // the id without ".desktop", lower-cased
  };
  // The first entry (main entries first) that `match` takes.
  template <class Match>
  std::optional<DesktopApp> first(const Match& match) const;
  std::vector<Entry> entries_;
};

}  // namespace pv::xdg
