#include "platform/linux/posix/xdg_user_dirs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace pv::xdg {

namespace fs = std::filesystem;

namespace {

// user-dirs.dirs is a few lines the desktop writes; a file larger than this is none, and a line
// longer than this names no folder (a path is at most PATH_MAX bytes).
constexpr std::size_t kMaxFileBytes = std::size_t{64} * 1024;
constexpr std::size_t kMaxLineBytes = std::size_t{8} * 1024;

std::string_view skip_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The value of one line `VARIABLE="value"` of user-dirs.dirs for `variable`, with "$HOME"
// replaced by `home`; none for any other line. The file is written for a shell to read, so a
// backslash inside the quotes keeps the character after it.
std::optional<fs::path> parse_line(std::string_view line, std::string_view variable,
                                   const fs::path& home) {
  line = skip_blanks(line);
  if (!line.starts_with(variable)) return std::nullopt;
  line = skip_blanks(line.substr(variable.size()));
  if (!line.starts_with('=')) return std::nullopt;
  line = skip_blanks(line.substr(1));
  if (!line.starts_with('"')) return std::nullopt;
  line.remove_prefix(1);
  std::string value;
  bool closed = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      value += line[++i];
    } else if (line[i] == '"') {
      closed = true;
      break;
    } else {
      value += line[i];
    }
  }
  if (!closed) return std::nullopt;
  constexpr std::string_view kHome = "$HOME";
  if (value == kHome) return home;
  if (value.starts_with(std::string(kHome) + "/")) {
    const std::string rest = value.substr(kHome.size() + 1);
    return rest.empty() ? home : home / rest;
  }
  if (value.starts_with('/')) return fs::path(value);
  return std::nullopt;  // the format allows nothing else
}

// The folder without trailing slashes, as the desktop reports it ("/" stays).
fs::path without_trailing_slash(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

std::optional<fs::path> config_file(const fs::path& home) {
  if (const char* config = std::getenv("XDG_CONFIG_HOME");
      config && *config && fs::path(config).is_absolute())
    return fs::path(config) / "user-dirs.dirs";
  if (home.empty()) return std::nullopt;
  return home / ".config" / "user-dirs.dirs";
}

// The text of user-dirs.dirs, only when it is a regular file no larger than the bound. It is
// opened without blocking, so a FIFO or a device put there cannot hold the tool (and its
// consent box) forever, and the read stops at the bound whatever the file claims.
std::optional<std::string> read_config(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uintmax_t>(info.st_size) > kMaxFileBytes) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text(kMaxFileBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > kMaxFileBytes) return std::nullopt;  // grew past the bound meanwhile
  text.resize(got);
  return text;
}

}  // namespace

std::optional<fs::path> user_dir(std::string_view name, const fs::path& home) {
  const std::string variable = "XDG_" + std::string(name) + "_DIR";
  std::optional<fs::path> found;
  if (auto file = config_file(home)) {
    if (auto text = read_config(*file)) {
      const std::string_view all(*text);
      for (std::size_t at = 0; at < all.size();) {
        const std::size_t end = std::min(all.find('\n', at), all.size());
        const std::string_view line = all.substr(at, end - at);
        if (line.size() <= kMaxLineBytes) {
          if (auto value = parse_line(line, variable, home)) found = std::move(value);
        }
        at = end + 1;
      }
    }
  }
  if (found) return without_trailing_slash(found->string());
  if (const char* value = std::getenv(variable.c_str());
      value && *value && fs::path(value).is_absolute())
    return without_trailing_slash(value);
  return std::nullopt;
}

}  // namespace pv::xdg
