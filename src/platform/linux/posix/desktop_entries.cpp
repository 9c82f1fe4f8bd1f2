#include "platform/linux/posix/desktop_entries.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string_view>

namespace pv::xdg {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

struct ParsedEntry {
  bool application = false;
  bool no_display = false;
  bool hidden = false;
  std::string name;
  std::vector<std::string> categories;
  std::optional<std::vector<std::string>> only_show_in, not_show_in;
  std::string exec;
};

// A list value ("A;B;"): its items, empty ones left out.
std::vector<std::string> list_of(const std::string& value) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start < value.size()) {
    std::size_t end = value.find(';', start);
    if (end == std::string::npos) end = value.size();
    if (end > start) items.push_back(value.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

bool holds(const std::vector<std::string>& items, std::string_view item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// Whether the current desktop (XDG_CURRENT_DESKTOP, a colon-separated list, most specific first)
// shows the entry: the first of its names that OnlyShowIn or NotShowIn lists decides; when none
// is listed, an entry limited by OnlyShowIn is for other desktops. As the menu and GLib judge it.
bool shown_here(const ParsedEntry& e) {
  if (!e.only_show_in && !e.not_show_in) return true;
  const char* current = std::getenv("XDG_CURRENT_DESKTOP");
  const std::string desktops = current ? current : "";
  std::size_t start = 0;
  while (start < desktops.size()) {
    std::size_t end = desktops.find(':', start);
    if (end == std::string::npos) end = desktops.size();
    const std::string desktop = desktops.substr(start, end - start);
    if (!desktop.empty()) {
      if (e.only_show_in && holds(*e.only_show_in, desktop)) return true;
      if (e.not_show_in && holds(*e.not_show_in, desktop)) return false;
    }
    start = end + 1;
  }
  return !e.only_show_in;
}

bool offered(const ParsedEntry& e) {
  return e.application && !e.no_display && !e.hidden && shown_here(e);
}

// An entry that configures a program rather than starting it: of the Settings category, or one
// whose command asks a program for its preferences ("xfce4-terminal --preferences").
bool settings_entry(const ParsedEntry& e) {
  if (holds(e.categories, "Settings")) return true;
  std::size_t start = 0;
  while (start < e.exec.size()) {
    std::size_t end = e.exec.find_first_of(" \t", start);
    if (end == std::string::npos) end = e.exec.size();
    const std::string_view word = std::string_view(e.exec).substr(start, end - start);
    if (word == "--preferences" || word == "--settings") return true;
    start = end + 1;
  }
  return false;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

ParsedEntry parse(const fs::path& file) {
  ParsedEntry e;
  std::ifstream in(file);
  std::string line;
  bool in_main_group = false;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(line.substr(0, eq));
    const std::string value = trim(line.substr(eq + 1));
    if (key == "Type")
      e.application = value == "Application";
    else if (key == "Name")
      e.name = value;
    else if (key == "NoDisplay")
      e.no_display = value == "true";
    else if (key == "Hidden")
      e.hidden = value == "true";
    else if (key == "Categories")
      e.categories = list_of(value);
    else if (key == "OnlyShowIn")
      e.only_show_in = list_of(value);
    else if (key == "NotShowIn")
      e.not_show_in = list_of(value);
    else if (key == "Exec")
      e.exec = value;
  }
  return e;
}

// Every *.desktop file below `dir` with its id, in byte order of the ids.
std::vector<std::pair<std::string, fs::path>> files_of(const fs::path& dir) {
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it.depth() > 8) {  // a link loop or an absurd tree
      it.disable_recursion_pending();
      continue;
    }
    const fs::path& p = it->path();
    std::error_code fe;
    if (p.extension() != ".desktop" || !fs::is_regular_file(p, fe)) continue;
    std::string id = p.lexically_relative(dir).generic_string();
    std::replace(id.begin(), id.end(), '/', '-');
    out.emplace_back(std::move(id), p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The first offered application that `match` accepts, an application's main entry before any
// settings entry (which is taken only when no main entry matches).
template <class Match>
std::optional<DesktopEntry> first_application(const std::vector<fs::path>& dirs, Match match) {
  std::set<std::string> seen;
  std::optional<DesktopEntry> settings;
  for (const auto& dir : dirs)
    for (auto& [id, file] : files_of(dir)) {
      if (!seen.insert(id).second) continue;
      ParsedEntry parsed = parse(file);
      if (!offered(parsed)) continue;
      DesktopEntry entry{id, file, parsed.name, parsed.categories, settings_entry(parsed)};
      if (!match(entry)) continue;
      if (!entry.settings) return entry;
      if (!settings) settings = std::move(entry);
    }
  return settings;
}

}  // namespace

std::vector<fs::path> application_dirs() {
  std::vector<fs::path> dirs;
  if (auto home = env("XDG_DATA_HOME"); home && fs::path(*home).is_absolute())
    dirs.push_back(fs::path(*home) / "applications");
  else if (auto h = env("HOME"))
    dirs.push_back(fs::path(*h) / ".local/share/applications");
  const std::string list = env("XDG_DATA_DIRS").value_or("/usr/local/share:/usr/share");
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    const fs::path dir = list.substr(start, end - start);
    if (dir.is_absolute()) dirs.push_back(dir / "applications");
    start = end + 1;
  }
  return dirs;
}

std::vector<DesktopEntry> list_applications(const std::vector<fs::path>& dirs) {
  std::vector<DesktopEntry> all;
  first_application(dirs, [&](const DesktopEntry& e) {
    all.push_back(e);
    return false;
  });
  return all;
}

std::optional<DesktopEntry> find_application_by_name(const std::vector<fs::path>& dirs,
                                                     const std::string& lower_name) {
  const std::string needle = unicode_lower(lower_name);
  return first_application(dirs, [&](const DesktopEntry& e) {
    return unicode_lower(e.name).find(needle) != std::string::npos;
  });
}

std::optional<DesktopEntry> find_application_by_id(const std::vector<fs::path>& dirs,
                                                   const std::string& id) {
  return first_application(dirs, [&](const DesktopEntry& e) { return e.id == id; });
}

std::optional<DesktopEntry> find_terminal_emulator(const std::vector<fs::path>& dirs) {
  return first_application(
      dirs, [](const DesktopEntry& e) { return holds(e.categories, "TerminalEmulator"); });
}

bool is_settings_entry(const fs::path& file) {
  return settings_entry(parse(file));
}

bool offers_entry(const std::vector<fs::path>& dirs, const fs::path& file) {
  const fs::path wanted = file.lexically_normal();
  fs::path counted = wanted;  // the file that counts for the entry's id
  for (const auto& dir : dirs) {
    const fs::path rel = wanted.lexically_relative(dir.lexically_normal());
    if (rel.empty() || *rel.begin() == "..") continue;
    std::string id = rel.generic_string();
    std::replace(id.begin(), id.end(), '/', '-');
    for (const auto& d : dirs) {
      const auto files = files_of(d);
      const auto it = std::lower_bound(files.begin(), files.end(), id,
                                       [](const std::pair<std::string, fs::path>& f,
                                          const std::string& key) { return f.first < key; });
      if (it != files.end() && it->first == id) {
        counted = it->second.lexically_normal();
        break;
      }
    }
    break;
  }
  if (counted != wanted) return false;
  return offered(parse(file));
}

std::string unicode_lower(const std::string& text) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    char32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    bool valid = len > 0 && i + static_cast<std::size_t>(len) <= text.size();
    for (int k = 1; valid && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      valid = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!valid) {
      out += text[i++];
      continue;
    }
    char32_t lower = cp;
    if (cp < 0x80)
      lower = (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    else if (utf8)
      lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    if (lower < 0x80) {
      out += static_cast<char>(lower);
    } else if (lower < 0x800) {
      out += static_cast<char>(0xC0 | (lower >> 6));
      out += static_cast<char>(0x80 | (lower & 0x3F));
    } else if (lower < 0x10000) {
      out += static_cast<char>(0xE0 | (lower >> 12));
      out += static_cast<char>(0x80 | ((lower >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (lower & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (lower >> 18));
      out += static_cast<char>(0x80 | ((lower >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((lower >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (lower & 0x3F));
    }
    i += static_cast<std::size_t>(len);
  }
  return out;
}

}  // namespace pv::xdg
