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

// Which file a resolved path led to when it was looked at, taken without following any link:
// the file's device and inode, or, when nothing is there yet, those of the folder it would be
// created in. A file tool bound to it opens exactly that file or nothing.
struct FileIdentity {
  int error = 0;        // the walk to the file's folder failed with this errno (0: it got there)
  bool exists = false;  // something is there now (otherwise: it does not exist yet)
  unsigned type = 0;    // its file type bits (S_IFREG, S_IFDIR, ...) when it exists
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// A file as a tool resolves it: the path with its links and "." / ".." resolved as the system
// follows them, and what was there when it was resolved.
struct FileTarget {
  std::filesystem::path file;
  FileIdentity seen;
  bool regular() const;
  bool replaces() const;  // a file is there now, which a save overwrites
  // What stands there when it is something other than a regular file ("a named pipe (FIFO)",
  // "a folder"), which a save never writes into; empty for a regular file or nothing.
  std::string non_regular() const;
  bool operator==(const FileTarget&) const = default;
};

// The bodies. With `named`, the target the user's consent box showed: the tool resolves the
// path again, and when it no longer leads to that same file (a link repointed, a folder on the
// way swapped for a link, a file planted where the box said there was none) it touches nothing
// and says the folder changed after the user allowed it. Either way the file is opened by a walk
// that follows no link and is checked to be the one resolved.
ToolOutcome read_file_body(const std::string& path, const KeptOutPaths& kept_out,
                           Desktop* desktop = nullptr, const FileTarget* named = nullptr);
ToolOutcome save_file_body(const std::string& content, const std::string& filename,
                           const std::string& directory, const KeptOutPaths& kept_out,
                           Desktop* desktop = nullptr, const FileTarget* named = nullptr);

// The folder save_file writes into for its `directory` argument: an alias's folder, an absolute
// folder as given, another path under the home folder; an empty one is the desktop folder. The
// consent preview names the same folder. With a desktop, the aliases are its own folders of
// that kind (the user's XDG folders).
Result<std::filesystem::path> save_file_folder(std::string_view directory,
                                               Desktop* desktop = nullptr);

// What a call would act on, for the consent box and to bind its Allow: the file with its links
// and "." / ".." resolved as the system follows them when the tool opens it (the same resolution
// the kept-out check uses), so "documents/./../.ssh/id_rsa" is the key file it is. Fails where
// the tool itself would fail before touching anything (no home folder, a bare alias, nothing
// left of a name).
Result<FileTarget> read_file_target(const std::string& path, Desktop* desktop = nullptr);
Result<FileTarget> save_file_target(std::string_view directory, const std::string& filename,
                                    Desktop* desktop = nullptr);

// The name without any of the nine characters " * / : < > ? \ |.
std::string sanitize_filename(std::string_view name);

// USERPROFILE, else HOME (each when set and valid UTF-8), else "Cannot determine home directory.".
Result<std::filesystem::path> home_dir();

// A path with its start read as this platform's users write it: "~" alone and "~/" at the start
// mean the home folder (home_dir()); any other path is given back as it is ("~user" and a "~"
// further on included). Fails only where the home folder is needed and unknown.
Result<std::string> expand_home(const std::string& path);

// An absolute path as the file tools resolve it (links and "." / ".." followed as the system
// follows them) and what is there now, for a tool that binds its consent box to a file.
Result<FileTarget> path_target(const std::filesystem::path& path);

// The answer of a tool that acted on nothing because `shown` no longer leads to the file its
// consent box named ("Nothing was {nothing_was}: the folder changed after the user allowed it...").
std::string changed_after_consent_text(std::string_view nothing_was, const std::string& shown);

}  // namespace pv
