#include "agent/tools/files.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agent/tools/unicode_text.hpp"
#include "framework/utf8.hpp"

namespace pv {

namespace fs = std::filesystem;

namespace {

struct FolderAlias {
  std::string_view alias;
  std::string_view folder;  // under the home folder, where the desktop names none
  Desktop::UserFolder kind;
};
constexpr std::array<FolderAlias, 3> kFolderAliases{{
    {"desktop", "Desktop", Desktop::UserFolder::desktop},
    {"documents", "Documents", Desktop::UserFolder::documents},
    {"downloads", "Downloads", Desktop::UserFolder::downloads},
}};

constexpr std::array<std::string_view, 55> kTextExtensions{
    "txt",   "md",   "csv",  "json",   "jsonl", "xml",       "yaml",         "yml",      "toml",
    "ini",   "cfg",  "conf", "log",    "sql",   "html",      "htm",          "css",      "js",
    "ts",    "jsx",  "tsx",  "py",     "rs",    "go",        "java",         "c",        "cpp",
    "h",     "hpp",  "cs",   "rb",     "php",   "sh",        "bash",         "zsh",      "bat",
    "ps1",   "psm1", "r",    "swift",  "kt",    "kts",       "scala",        "lua",      "pl",
    "pm",    "dart", "vue",  "svelte", "env",   "gitignore", "dockerignore", "makefile", "cmake",
    "gradle"};

constexpr std::array<std::string_view, 6> kTextFileNames{"gemfile",  "makefile",   "rakefile",
                                                         "procfile", "dockerfile", "vagrantfile"};

// The note names the limit in KB as a fixed number.
constexpr std::uintmax_t kReadFileLimitKb = kReadFileLimit / 1024;

constexpr char kSeparator = '/';

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string error_text(int error_number) {
  return std::generic_category().message(error_number);
}

// A path holding a NUL byte names no file; the system calls would silently cut it there.
bool names_no_file(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

// Status following links; false when it cannot be read for any reason.
bool read_status(const fs::path& path, fs::file_status& status) {
  if (names_no_file(path.native())) return false;
  std::error_code ec;
  status = fs::status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

// The rest of `path` after a leading `prefix`, compared after lower-casing; none when `path`
// does not begin with it. Walks the original characters so that the rest keeps its own case.
std::optional<std::string> rest_after_lowered_prefix(const std::string& path,
                                                     std::string_view prefix) {
  std::string lowered;
  for (std::size_t i = 0; i < path.size();) {
    std::size_t next = i + text::first_chars(std::string_view(path).substr(i), 1).size();
    lowered += text::lower(std::string_view(path).substr(i, next - i));
    i = next;
    if (lowered.size() >= prefix.size())
      return lowered.compare(0, prefix.size(), prefix) == 0 && lowered.size() == prefix.size()
                 ? std::optional<std::string>(path.substr(i))
                 : std::nullopt;
  }
  return std::nullopt;
}

bool is_absolute(const std::string& path) {
  return !path.empty() && path.front() == kSeparator;
}

// The extension after the last ".", none for a name without one or whose only dot leads.
std::optional<std::string> file_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string path_text(const fs::path& path) {
  return utf8::to_valid(path.native());
}

// --- Kept-out places ----------------------------------------------------------------------------

// The path as the system follows it: every link and "." / ".." of the part that exists resolved,
// the rest as written. A link at the end whose target does not exist yet is followed too, since a
// write through it would create that target.
fs::path followed(fs::path path) {
  constexpr int kMaxLinks = 40;  // the system's own limit on links in one lookup
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(path, ec);
    if (ec) return path.lexically_normal();
    if (!fs::is_symlink(fs::symlink_status(resolved, ec))) return resolved;
    fs::path target = fs::read_symlink(resolved, ec);
    if (ec) return resolved;
    path = target.is_absolute() ? target : resolved.parent_path() / target;
  }
  return path.lexically_normal();
}

// Whether `path` is `folder` or lies below it, component by component (so "app-other" is not
// inside "app"). Both are resolved paths.
bool within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) break;  // the trailing slash of "dir/", always the last element
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// Whether the resolved `path` is one of the kept-out places.
bool resolved_is_kept_out(const fs::path& path, const KeptOutPaths& kept_out) {
  for (const auto& folder : kept_out.folders) {
    if (!folder.empty() && within(path, followed(folder))) return true;
  }
  for (const auto& file : kept_out.files) {
    if (!file.empty() && path == followed(file)) return true;
  }
  return false;
}

bool is_kept_out(const fs::path& path, const KeptOutPaths& kept_out) {
  return resolved_is_kept_out(followed(path), kept_out);
}

std::string access_denied(const std::string& shown) {
  return fmt::format(
      "Access denied: {} belongs to PimVorra's own configuration (its data folder, its logs and "
      "the key vault's installation text), which the file tools never read or write.",
      shown);
}

// Whether the open regular file is one of the kept-out files under another name: a hard link
// has a path of its own, which no check of paths can see, so it is known by its device and
// inode. Only a file with more than one link can be one; the kept-out folders are walked then.
bool is_kept_out_by_identity(const struct stat& info, const KeptOutPaths& kept_out) {
  if (!S_ISREG(info.st_mode) || info.st_nlink < 2) return false;
  const auto same = [&info](const fs::path& path) {
    struct stat other {};
    return ::lstat(path.c_str(), &other) == 0 && S_ISREG(other.st_mode) &&
           other.st_dev == info.st_dev && other.st_ino == info.st_ino;
  };
  for (const auto& file : kept_out.files) {
    if (!file.empty() && same(followed(file))) return true;
  }
  for (const auto& folder : kept_out.folders) {
    if (folder.empty()) continue;
    std::error_code ec;
    for (fs::recursive_directory_iterator
             it(followed(folder), fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
      if (same(it->path())) return true;
    }
  }
  return false;
}

// Whether the open descriptor leads into a kept-out place: where it really is, as the system
// has it (a link swapped in after the path was checked), or a kept-out file by identity.
bool descriptor_is_kept_out(int fd, const KeptOutPaths& kept_out) {
  std::error_code ec;
  const fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  // (Without /proc the check of the path before the open stands alone.)
  if (!ec && resolved_is_kept_out(opened, kept_out)) return true;
  struct stat info {};
  return ::fstat(fd, &info) == 0 && is_kept_out_by_identity(info, kept_out);
}

// --- Opening exactly the file that was resolved ------------------------------------------------

// A descriptor that closes itself.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The folder that holds the last part of a resolved path, and that part's name ("." for the
// root itself). The walk starts at the root (the working folder for a relative path) and opens
// each folder with O_NOFOLLOW, so a link anywhere on the way fails it (ENOTDIR, ELOOP): the path
// has no link in it when it is resolved, and one found there later was put there since.
struct FolderWalk {
  Descriptor folder;
  std::string last;
  int error = 0;  // errno of the step that failed
};

FolderWalk walk_to_folder(const fs::path& file) {
  std::vector<std::string> parts;
  for (const auto& part : file.relative_path()) {
    if (!part.empty()) parts.push_back(part.native());
  }
  FolderWalk walk;
  walk.last = parts.empty() ? std::string(".") : parts.back();
  if (!parts.empty()) parts.pop_back();
  walk.folder.reset(
      ::open(file.has_root_directory() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (walk.folder.get() < 0) walk.error = errno;
  for (const auto& part : parts) {
    if (walk.error != 0) break;
    const int next =
        ::openat(walk.folder.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) walk.error = errno;
    walk.folder.reset(next);
  }
  return walk;
}

bool same_file(const struct stat& info, const FileIdentity& seen) {
  return seen.exists && static_cast<unsigned>(info.st_mode & S_IFMT) == seen.type &&
         info.st_dev == seen.device && info.st_ino == seen.inode;
}

// What is at a resolved path now, found by the same walk that opens it.
FileIdentity identify(const fs::path& file) {
  if (names_no_file(file.native())) return {.error = EINVAL};
  const FolderWalk walk = walk_to_folder(file);
  if (walk.error != 0) return {.error = walk.error};
  struct stat info {};
  FileIdentity seen;
  if (::fstatat(walk.folder.get(), walk.last.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    seen.exists = true;
    seen.type = static_cast<unsigned>(info.st_mode & S_IFMT);
  } else if (errno != ENOENT || ::fstat(walk.folder.get(), &info) != 0) {
    return {.error = errno};
  }
  seen.device = info.st_dev;
  seen.inode = info.st_ino;
  return seen;
}

// A path as the tool resolves it, and what is there now.
FileTarget resolved_target(const fs::path& path) {
  FileTarget target{followed(path), {}};
  target.seen = identify(target.file);
  return target;
}

// The file a save of `name` into `folder` writes. "." and ".." name the folder itself or its
// parent, which the save cannot write; they are kept as the last part so that the open says so.
FileTarget save_target_in(const fs::path& folder, const std::string& name) {
  if (names_no_file(folder.native()) || names_no_file(name))
    return {folder / name, {.error = EINVAL}};
  if (name == "." || name == "..") {
    FileTarget target{followed(folder) / name, {}};
    target.seen = identify(target.file);
    return target;
  }
  return resolved_target(folder / name);
}

// How opening a target ended: its descriptor, or the system's error text, or the finding that it
// leads into a kept-out place or is no longer the file it was resolved to (nothing is open then).
struct OpenedFile {
  int fd = -1;
  std::string error;
  bool kept_out = false;
  bool changed = false;
};

// Opens the file `target` was resolved to, as it was seen then, and nothing else: the walk
// follows no link, a file that was there must be the same one (device, inode, type), and where
// there was none (a save) the file is created with O_EXCL in the same folder, so that one put
// there meanwhile, a link included, is never written through. Nothing is created that the
// kept-out check then refuses: the folder is checked where it really is first, and a file made
// in it that is found kept out all the same (its folder moved meanwhile) is removed again.
// Non-blocking, so that a FIFO without a reader fails at once instead of holding the tool
// forever; regular files are not affected by the flag.
OpenedFile open_as_seen(const FileTarget& target, int flags, const KeptOutPaths& kept_out) {
  constexpr int kFlags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
  const FileIdentity& seen = target.seen;
  const FolderWalk walk = walk_to_folder(target.file);
  if (walk.error != 0) return {.changed = true};
  const int dir = walk.folder.get();
  const char* name = walk.last.c_str();
  if (descriptor_is_kept_out(dir, kept_out)) return {.kept_out = true};
  struct stat info {};
  if (seen.exists) {
    Descriptor fd(::openat(dir, name, flags | kFlags));
    if (fd.get() < 0) {
      // ELOOP: a link in its place now.
      if (errno == ELOOP || errno == ENOENT) return {.changed = true};
      return {.error = error_text(errno)};
    }
    if (::fstat(fd.get(), &info) != 0) return {.error = error_text(errno)};
    if (!same_file(info, seen)) return {.changed = true};
    if (descriptor_is_kept_out(fd.get(), kept_out)) return {.kept_out = true};
    return {.fd = fd.release()};
  }
  if (::fstat(dir, &info) != 0 || info.st_dev != seen.device || info.st_ino != seen.inode)
    return {.changed = true};
  Descriptor fd(::openat(dir, name, flags | kFlags | O_CREAT | O_EXCL, 0666));
  if (fd.get() < 0) {
    if (errno == EEXIST) return {.changed = true};
    return {.error = error_text(errno)};
  }
  if (descriptor_is_kept_out(fd.get(), kept_out)) {
    struct stat there {};
    if (::fstat(fd.get(), &info) == 0 && ::fstatat(dir, name, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        info.st_dev == there.st_dev && info.st_ino == there.st_ino)
      ::unlinkat(dir, name, 0);
    return {.kept_out = true};
  }
  return {.fd = fd.release()};
}

// Nothing was touched: the path no longer leads to the file it was resolved to.
std::string changed_text(std::string_view nothing_was, const std::string& shown, bool named) {
  if (named)
    return fmt::format(
        "Nothing was {}: the folder changed after the user allowed it. {} no longer leads to the "
        "file the consent box named (a link or a folder on the way was changed, or a file was "
        "put in its place).",
        nothing_was, shown);
  return fmt::format("Nothing was {}: the folder changed while {} was being opened.", nothing_was,
                     shown);
}

// --- Reading and writing -------------------------------------------------------------------------

// Reads at most `limit` bytes of the open file and closes it; fails with the system's error text.
Result<std::string> read_prefix(int fd, std::uintmax_t limit) {
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(limit));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      ::close(fd);
      return fail(error_text(saved));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  return bytes;
}

// Writes the whole content to the open file, emptied first when it is a regular file, and
// closes it; fails with the system's error text.
Result<void> write_whole(int fd, const std::string& content) {
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::ftruncate(fd, 0) != 0) {
    const int saved = errno;
    ::close(fd);
    return fail(error_text(saved));
  }
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      ::close(fd);
      return fail(error_text(saved));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(error_text(errno));
  return {};
}

// An environment value usable as the home folder: set, not empty and valid UTF-8.
std::optional<std::string> home_candidate(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0' || !utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

// The folder an alias stands for: the desktop's own folder of that kind (in the user's language,
// say), else the home folder's folder of the table.
fs::path alias_folder(const FolderAlias& row, const fs::path& home, Desktop* desktop) {
  if (desktop != nullptr) {
    if (auto folder = desktop->user_folder(row.kind, home)) return *folder;
  }
  return home / row.folder;
}

// The file `path` names: an alias folder, an absolute path, or a path under the home folder.
Result<fs::path> resolve_read_path(const std::string& path, Desktop* desktop) {
  std::string converted = path;
  std::replace(converted.begin(), converted.end(), '\\', kSeparator);
  auto expanded = expand_home(converted);
  if (!expanded) return fail(expanded.error());
  converted = std::move(*expanded);
  for (const auto& row : kFolderAliases) {
    const std::string prefix = std::string(row.alias) + kSeparator;
    if (auto rest = rest_after_lowered_prefix(converted, prefix)) {
      auto home = home_dir();
      if (!home) return fail(home.error());
      return alias_folder(row, *home, desktop) / *rest;
    }
    if (text::lower(converted) == row.alias)
      return fail(fmt::format(
          "'{}' is a directory, not a file. Provide a filename too, e.g. '{}/file.txt'.", row.alias,
          row.alias));
  }
  if (is_absolute(converted)) return fs::path(converted);
  auto home = home_dir();
  if (!home) return fail(home.error());
  return *home / converted;
}

}  // namespace

Result<fs::path> home_dir() {
  if (auto home = home_candidate("USERPROFILE")) return fs::path(*home);
  if (auto home = home_candidate("HOME")) return fs::path(*home);
  return fail("Cannot determine home directory.");
}

Result<fs::path> save_file_folder(std::string_view directory, Desktop* desktop) {
  auto expanded =
      expand_home(std::string(directory.empty() ? std::string_view("desktop") : directory));
  if (!expanded) return fail(expanded.error());
  const std::string& given = *expanded;
  const std::string lowered = text::lower(given);
  const auto alias = std::find_if(kFolderAliases.begin(), kFolderAliases.end(),
                                  [&](const FolderAlias& row) { return row.alias == lowered; });
  if (alias == kFolderAliases.end() && is_absolute(given)) return fs::path(given);
  auto home = home_dir();
  if (!home) return fail(home.error());
  return alias != kFolderAliases.end() ? alias_folder(*alias, *home, desktop) : *home / given;
}

Result<std::string> expand_home(const std::string& path) {
  if (path != "~" && !path.starts_with("~/")) return path;
  auto home = home_dir();
  if (!home) return fail(home.error());
  return home->native() + path.substr(1);
}

Result<FileTarget> path_target(const fs::path& path) {
  if (names_no_file(path.native())) return fail("The path names no file.");
  return resolved_target(path);
}

std::string changed_after_consent_text(std::string_view nothing_was, const std::string& shown) {
  return changed_text(nothing_was, shown, true);
}

bool FileTarget::regular() const {
  return seen.error == 0 && seen.exists && seen.type == S_IFREG;
}

bool FileTarget::replaces() const {
  return seen.error == 0 && seen.exists && seen.type != S_IFDIR;
}

std::string FileTarget::non_regular() const {
  if (seen.error != 0 || !seen.exists) return {};
  switch (seen.type) {
    case S_IFREG:
      return {};
    case S_IFDIR:
      return "a folder";
    case S_IFIFO:
      return "a named pipe (FIFO)";
    case S_IFSOCK:
      return "a socket";
    case S_IFCHR:
    case S_IFBLK:
      return "a device";
    case S_IFLNK:
      return "a link";
    default:
      return "no regular file";
  }
}

Result<FileTarget> read_file_target(const std::string& path, Desktop* desktop) {
  auto resolved = resolve_read_path(path, desktop);
  if (!resolved) return fail(resolved.error());
  if (names_no_file(resolved->native())) return fail("The path names no file.");
  return resolved_target(*resolved);
}

Result<FileTarget> save_file_target(std::string_view directory, const std::string& filename,
                                    Desktop* desktop) {
  const std::string name = sanitize_filename(filename);
  if (name.empty()) return fail("Invalid filename after sanitization.");
  auto folder = save_file_folder(directory, desktop);
  if (!folder) return fail(folder.error());
  if (names_no_file(folder->native()) || names_no_file(name))
    return fail("The path names no file.");
  return save_target_in(*folder, name);
}

std::string sanitize_filename(std::string_view name) {
  constexpr std::string_view kRemoved = "\"*/:<>?\\|";
  std::string out;
  out.reserve(name.size());
  for (char c : name)
    if (kRemoved.find(c) == std::string_view::npos) out += c;
  return out;
}

ToolOutcome read_file_body(const std::string& path, const KeptOutPaths& kept_out, Desktop* desktop,
                           const FileTarget* named) {
  auto resolved = resolve_read_path(path, desktop);
  if (!resolved) return ToolOutcome::error(resolved.error());
  const fs::path& file = *resolved;
  const std::string shown = path_text(file);
  if (names_no_file(file.native()))
    return ToolOutcome::error(fmt::format("File not found: {}", shown));
  // Before anything else, so that not even a kept-out file's existence is told.
  if (is_kept_out(file, kept_out)) return ToolOutcome::error(access_denied(shown));

  const FileTarget now = resolved_target(file);
  if (named != nullptr && now != *named)
    return ToolOutcome::error(changed_text("read", shown, true));
  // A link left at the end is one the system could not follow either.
  if (now.seen.error != 0 || !now.seen.exists || now.seen.type == S_IFLNK)
    return ToolOutcome::error(fmt::format("File not found: {}", shown));
  if (!now.regular()) return ToolOutcome::error(fmt::format("Not a file: {}", shown));

  const std::string name = text::lower(path_text(file.filename()));
  const auto extension = file_extension(name);
  const bool text_file = !extension || extension->empty() ||
                         contains(kTextExtensions, *extension) || contains(kTextFileNames, name);
  if (!text_file)
    return ToolOutcome::error(fmt::format(
        "Cannot read binary file (.{}). Only text-based files are supported.", *extension));

  const OpenedFile opened = open_as_seen(now, O_RDONLY, kept_out);
  if (opened.changed) return ToolOutcome::error(changed_text("read", shown, named != nullptr));
  if (opened.kept_out) return ToolOutcome::error(access_denied(shown));
  struct stat info {};
  if (opened.fd < 0) {
    // Named as the read that the file's size would have chosen.
    const bool large = ::lstat(now.file.c_str(), &info) == 0 &&
                       static_cast<std::uintmax_t>(info.st_size) > kReadFileLimit;
    return ToolOutcome::error(fmt::format(
        fmt::runtime(large ? "Failed to read file: {}" : "Failed to read file (may be binary): {}"),
        opened.error));
  }
  // The size of the file opened, which is the one the path was resolved to.
  if (::fstat(opened.fd, &info) != 0) {
    const int saved = errno;
    ::close(opened.fd);
    return ToolOutcome::error(fmt::format("Cannot access file: {}", error_text(saved)));
  }
  const auto size = static_cast<std::uintmax_t>(info.st_size);

  std::string content;
  if (size <= kReadFileLimit) {
    // Read no more than the limit even if the file has grown since its size was taken.
    auto bytes = read_prefix(opened.fd, kReadFileLimit);
    if (!bytes)
      return ToolOutcome::error(
          fmt::format("Failed to read file (may be binary): {}", bytes.error()));
    if (!utf8::is_valid(*bytes))
      return ToolOutcome::error(
          "Failed to read file (may be binary): stream did not contain valid UTF-8");
    content = std::move(*bytes);
  } else {
    auto bytes = read_prefix(opened.fd, kReadFileLimit);
    if (!bytes) return ToolOutcome::error(fmt::format("Failed to read file: {}", bytes.error()));
    content = fmt::format("{}\n\n[... truncated at {} KB \u2014 file is {} KB total]",
                          utf8::to_valid(*bytes), kReadFileLimitKb, size / 1024);
  }
  return ToolOutcome::ok(fmt::format("File: {} ({} bytes)\n\n{}", shown, size, content));
}

ToolOutcome save_file_body(const std::string& content, const std::string& filename,
                           const std::string& directory, const KeptOutPaths& kept_out,
                           Desktop* desktop, const FileTarget* named) {
  const std::string name = sanitize_filename(filename);
  if (name.empty()) return ToolOutcome::error("Invalid filename after sanitization.");

  auto resolved = save_file_folder(directory, desktop);
  if (!resolved) return ToolOutcome::error(resolved.error());
  const fs::path& folder = *resolved;

  const fs::path target = folder / name;
  const std::string shown = path_text(target);
  if (!names_no_file(target.native()) && is_kept_out(target, kept_out))
    return ToolOutcome::error(access_denied(shown));

  fs::file_status status;
  if (!read_status(folder, status))
    return ToolOutcome::error(fmt::format("Directory does not exist: {}", path_text(folder)));

  const FileTarget now = save_target_in(folder, name);
  if (named != nullptr && now != *named)
    return ToolOutcome::error(changed_text("saved", shown, true));
  if (now.seen.error != 0)
    return ToolOutcome::error(fmt::format("Failed to write file: {}", error_text(now.seen.error)));
  // A link left at the end is one the system could not follow either (a loop of links).
  if (now.seen.type == S_IFLNK)
    return ToolOutcome::error(fmt::format("Failed to write file: {}", error_text(ELOOP)));
  // A save writes a file: the text of one written into a pipe, a socket or a device goes to
  // whoever reads there, and nothing is saved. (A folder fails at the open.)
  if (const std::string kind = now.non_regular(); !kind.empty() && now.seen.type != S_IFDIR)
    return ToolOutcome::error(fmt::format(
        "Failed to write file: {} is {}, not a regular file; nothing was written there.", shown,
        kind));
  // Emptied only once the open file is known to be the one resolved and no kept-out one.
  const OpenedFile opened = open_as_seen(now, O_WRONLY, kept_out);
  if (opened.changed) return ToolOutcome::error(changed_text("saved", shown, named != nullptr));
  if (opened.kept_out) return ToolOutcome::error(access_denied(shown));
  if (opened.fd < 0)
    return ToolOutcome::error(fmt::format("Failed to write file: {}", opened.error));
  if (auto written = write_whole(opened.fd, content); !written)
    return ToolOutcome::error(fmt::format("Failed to write file: {}", written.error()));
  return ToolOutcome::ok(fmt::format("{} {} ({} bytes) to {}",
                                     now.seen.exists ? "Overwrote" : "Saved", name, content.size(),
                                     shown));
}

}  // namespace pv
