#include "framework/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace pv {
namespace {

// Only the user's own entry is narrowed: a folder like /tmp shared with others is left as it is.
Result<void> narrow(const std::filesystem::path& path, mode_t mode) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return fail(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
  }
  if (info.st_uid != ::geteuid() || (info.st_mode & 0777) == mode) return {};
  if (::chmod(path.c_str(), mode) != 0) {
    return fail(
        fmt::format("cannot set the permissions of {}: {}", path.string(), std::strerror(errno)));
  }
  return {};
}

}  // namespace

Result<void> create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return fail("no folder to create");
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return fail(fmt::format("cannot create {}: {}", partial.string(), std::strerror(errno)));
  }
  if (!std::filesystem::is_directory(dir)) {
    return fail(fmt::format("cannot create {}: Not a directory", dir.string()));
  }
  return narrow(dir, 0700);
}

Result<void> make_private_file(const std::filesystem::path& file, bool narrow_only) {
  if (narrow_only) {
    if (::access(file.c_str(), F_OK) != 0) return {};
    return narrow(file, 0600);
  }
  // An existing file is never opened here: closing a descriptor drops every POSIX lock this
  // process holds on the file, and SQLite keeps its locks on the database that way, so an open
  // and close beside a live connection would let another process reset the journal under it.
  if (::access(file.c_str(), F_OK) == 0) return narrow(file, 0600);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) return narrow(file, 0600);
  if (fd < 0) return fail(fmt::format("cannot open {}: {}", file.string(), std::strerror(errno)));
  ::close(fd);
  return narrow(file, 0600);
}

}  // namespace pv
