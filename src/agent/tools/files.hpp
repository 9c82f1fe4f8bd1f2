#pragma once
// The file tools: `read_file` gives the model one text file, `save_file` writes a text it
// composed. Relative paths and the folder aliases (desktop, documents, downloads) resolve against
// the home folder, never the working directory; an alias names the desktop's own folder of its
// kind where `desktop` knows one (null: the home folder's Desktop, Documents, Downloads).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/tool_outcome.hpp"
#include "framework/desktop.hpp"
#include "framework/result.hpp"

namespace pv {

// Files larger than this are read only up to it, with a note.
inline constexpr std::uintmax_t kReadFileLimit = 100000;

// The places the file tools never read or write: the program's own configuration. Through
// them the agent could read both halves of every stored key (the key file and the vault's
// installation text) or write settings that switch consent off. A path is compared after its
// links and "." / ".." are resolved, and the file a tool opens is checked again once open.
struct KeptOutPaths {
  std::vector<std::filesystem::path> folders;  // each folder itself and everything below it
  std::vector<std::filesystem::path> files;
};

ToolOutcome read_file_body(const std::string& path, const KeptOutPaths& kept_out,
                           Desktop* desktop = nullptr);
ToolOutcome save_file_body(const std::string& content, const std::string& filename,
                           const std::string& directory, const KeptOutPaths& kept_out,
                           Desktop* desktop = nullptr);

// The folder save_file writes into for its `directory` argument: an alias's folder, an absolute
// folder as given, another path under the home folder; an empty one is the desktop folder. The
// consent preview names the same folder. With a desktop, the aliases are its own folders of
// that kind (the user's XDG folders).
Result<std::filesystem::path> save_file_folder(std::string_view directory,
                                               Desktop* desktop = nullptr);

// What a call would act on, for the consent box: the file with its links and "." / ".." resolved
// as the system follows them when the tool opens it (the same resolution the kept-out check
// uses), so "documents/./../.ssh/id_rsa" is the key file it is. Fails where the tool itself
// would fail before touching anything (no home folder, a bare alias, nothing left of a name).
Result<std::filesystem::path> read_file_target(const std::string& path, Desktop* desktop = nullptr);
struct SaveTarget {
  std::filesystem::path file;
  bool replaces = false;  // a file is there now, which the save overwrites
};
Result<SaveTarget> save_file_target(std::string_view directory, const std::string& filename,
                                    Desktop* desktop = nullptr);

// The name without any of the nine characters " * / : < > ? \ |.
std::string sanitize_filename(std::string_view name);

// USERPROFILE, else HOME (each when set and valid UTF-8), else "Cannot determine home directory.".
Result<std::filesystem::path> home_dir();

}  // namespace pv
