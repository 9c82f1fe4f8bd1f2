#include "platform/linux/posix/xdg_user_dirs.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

namespace pv::xdg {

namespace fs = std::filesystem;

namespace {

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

}  // namespace

std::optional<fs::path> user_dir(std::string_view name, const fs::path& home) {
  const std::string variable = "XDG_" + std::string(name) + "_DIR";
  std::optional<fs::path> found;
  if (auto file = config_file(home)) {
    std::ifstream in(*file);
    std::string line;
    while (std::getline(in, line)) {
      if (auto value = parse_line(line, variable, home)) found = std::move(value);
    }
  }
  if (found) return without_trailing_slash(found->string());
  if (const char* value = std::getenv(variable.c_str());
      value && *value && fs::path(value).is_absolute())
    return without_trailing_slash(value);
  return std::nullopt;
}

}  // namespace pv::xdg
