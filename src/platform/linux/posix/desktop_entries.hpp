#pragma once
// Desktop entries (the freedesktop.org menu's applications) stand in for the Start menu: the
// folders they live in, and the search of their names.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pv::xdg {

// $XDG_DATA_HOME/applications (default $HOME/.local/share/applications), then
// DIR/applications for each absolute DIR of $XDG_DATA_DIRS (default /usr/local/share:/usr/share).
std::vector<std::filesystem::path> application_dirs();

struct DesktopEntry {
  std::string id;                       // "org.example.App.desktop"; a subfolder adds "sub-"
  std::filesystem::path file;           // where it was found
  std::string name;                     // the Name key of the [Desktop Entry] group
  std::vector<std::string> categories;  // its Categories list
  bool settings = false;                // it configures a program (see is_settings_entry)
};

// The shown applications under `dirs`: the first file of each id counts (earlier folders hide
// later ones), ids in byte order within a folder; entries that are not of Type=Application, carry
// NoDisplay=true or Hidden=true, or are for other desktops (OnlyShowIn not naming one of
// XDG_CURRENT_DESKTOP's, or NotShowIn naming it) are left out (a hidden one still hides later
// ones).
std::vector<DesktopEntry> list_applications(const std::vector<std::filesystem::path>& dirs);

// The first application whose Name contains `lower_name`, compared after Unicode lower-casing;
// an application's main entry wins over settings entries, whichever comes first.
std::optional<DesktopEntry> find_application_by_name(const std::vector<std::filesystem::path>& dirs,
                                                     const std::string& lower_name);

// The first application of the TerminalEmulator category (main entries first), or none.
std::optional<DesktopEntry> find_terminal_emulator(const std::vector<std::filesystem::path>& dirs);

// Whether the entry in `file` configures a program rather than starting it: it is of the
// Settings category, or its command asks for a program's preferences ("--preferences",
// "--settings"), as xfce4-terminal-settings.desktop does.
bool is_settings_entry(const std::filesystem::path& file);

// The application of that id, or none.
std::optional<DesktopEntry> find_application_by_id(const std::vector<std::filesystem::path>& dirs,
                                                   const std::string& id);

// Whether the menu offers the entry in `file` (a file under one of `dirs`): it is the first file
// of its id in `dirs` (a file of the same id in an earlier folder overrides it), of
// Type=Application, neither Hidden=true (deleted the XDG way) nor NoDisplay=true, and shown on
// the current desktop (OnlyShowIn, NotShowIn). A file under none of `dirs` is judged by its own
// keys.
bool offers_entry(const std::vector<std::filesystem::path>& dirs,
                  const std::filesystem::path& file);

// Lower-cases UTF-8 text by Unicode simple case mapping; invalid bytes are kept as they are.
std::string unicode_lower(const std::string& text);

}  // namespace pv::xdg
