#pragma once
// The programs the user's desktop names for a job: the default handlers of a MIME type in the
// mimeapps lists, and the terminal that the desktop's own settings name.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pv::xdg {

// The desktop-entry ids that the mimeapps lists' [Default Applications] name for `mime_type`, in
// the order they count: the folders $XDG_CONFIG_HOME (default ~/.config), each of
// $XDG_CONFIG_DIRS (default /etc/xdg), $XDG_DATA_HOME/applications and each
// $XDG_DATA_DIRS/applications; in each folder the lists of the current desktops
// ("kde-mimeapps.list" for XDG_CURRENT_DESKTOP=KDE) before mimeapps.list; within a list, its
// order. Lists that are missing or unreadable count for nothing.
std::vector<std::string> default_application_ids(std::string_view mime_type);

// The terminal program that the current desktop's own setting names ("konsole"), the first word
// of the setting, or none: KDE's TerminalApplication in kdeglobals' [General] group
// ($XDG_CONFIG_HOME, then $XDG_CONFIG_DIRS; Konsole where none sets it), LXQt's TERM in the
// [Environment] group of lxqt/session.conf in the same folders, the exec key of the
// default-applications terminal settings of MATE, Cinnamon and GNOME, read through GSettings
// only where that schema is installed. The first of XDG_CURRENT_DESKTOP's names that has such a
// setting decides.
std::optional<std::string> desktop_terminal_program();

// The desktop entry that opens `path`, a folder or file that exists, on this desktop: the first
// default of its MIME type (inode/directory for a folder, else the type GIO reads from the file)
// shown here, else the best of the handlers of that type shown here (application_for_job); none
// for anything else.
std::optional<std::filesystem::path> handler_for_file(const std::filesystem::path& path);

}  // namespace pv::xdg
