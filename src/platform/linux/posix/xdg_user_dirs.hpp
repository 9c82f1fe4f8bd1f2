#pragma once
// The XDG user directories: where the user's desktop, documents and downloads folders are, under
// the names the desktop gave them in the user's language (~/Schreibtisch, ~/Bureau...).
#include <filesystem>
#include <optional>
#include <string_view>

namespace pv::xdg {

// The folder XDG_<name>_DIR names (`name` is "DESKTOP", "DOCUMENTS", "DOWNLOAD"...): the line of
// $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config/user-dirs.dirs; one that is not absolute
// counts as unset) in its own format, XDG_<name>_DIR="$HOME/Folder" or XDG_<name>_DIR="/path",
// where "$HOME" is `home`; else the environment variable XDG_<name>_DIR when it holds an
// absolute path; else none. As xdg-user-dir reads them, the file's line wins over the variable,
// and the last line of a name counts. The file is read only when it is a regular file of at most
// 64 KiB (a FIFO, a device or a huge file counts as absent), and a line over 8 KiB is skipped.
std::optional<std::filesystem::path> user_dir(std::string_view name,
                                              const std::filesystem::path& home);

}  // namespace pv::xdg
