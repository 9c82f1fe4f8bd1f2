#include "platform/linux/posix/desktop_entries.hpp"

#include <glib.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string_view>
#include <tuple>

#include "framework/desktop.hpp"
#include "platform/linux/posix/desktop_session.hpp"

namespace pv::xdg {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// The desktops whose names an entry may carry in its Categories or as the vendor part of its own
// keys (X-KDE-..., X-MATE-...), as the freedesktop.org registry names them.
constexpr std::array<std::string_view, 13> kDesktopNames{
    "GNOME", "KDE",    "XFCE",     "MATE", "LXDE",          "LXQt", "Cinnamon",
    "Unity", "Budgie", "Pantheon", "DDE",  "Enlightenment", "TDE"};

struct ParsedEntry {
  bool readable = false;
  bool application = false;
  bool no_display = false;
  bool hidden = false;
  std::string name;
  std::vector<std::string> categories;
  std::optional<std::vector<std::string>> only_show_in, not_show_in;
  std::string exec;
  std::string startup_wm_class;
  std::vector<std::string> mime_types;
  std::vector<std::string> key_desktops;  // from keys of a desktop's own (X-KDE-...)
  // Name, GenericName and Keywords by locale ("" for the key without one).
  std::map<std::string, std::map<std::string, std::string>, std::less<>> texts;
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
  for (const auto& desktop : posix::current_desktops()) {
    if (e.only_show_in && holds(*e.only_show_in, desktop)) return true;
    if (e.not_show_in && holds(*e.not_show_in, desktop)) return false;
  }
  return !e.only_show_in;
}

// Shown on this desktop at all: NoDisplay handlers still count (they open files for the menu's
// programs), Hidden ones are deleted.
bool present(const ParsedEntry& e) {
  return e.readable && e.application && !e.hidden && shown_here(e);
}

// The program of a command line: its first word, quotes taken off.
std::string program_of(const std::string& exec) {
  if (!exec.empty() && exec.front() == '"') {
    const auto close = exec.find('"', 1);
    return exec.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  return exec.substr(0, exec.find_first_of(" \t"));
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

// "X-KDE-Foo" -> "KDE" where that is a desktop's name.
std::optional<std::string> desktop_of_key(const std::string& key) {
  if (!key.starts_with("X-")) return std::nullopt;
  const auto dash = key.find('-', 2);
  if (dash == std::string::npos) return std::nullopt;
  const std::string vendor = key.substr(2, dash - 2);
  for (const auto name : kDesktopNames)
    if (posix::has_desktop({vendor}, name)) return std::string(name);
  return std::nullopt;
}

// The desktop whose project a reverse-DNS id names ("org.xfce.mousepad.desktop": "XFCE").
std::optional<std::string> desktop_of_id(const std::string& id) {
  const auto first_dot = id.find('.');
  if (first_dot == std::string::npos) return std::nullopt;
  const auto second_dot = id.find('.', first_dot + 1);
  if (second_dot == std::string::npos || id.find('.', second_dot + 1) == std::string::npos)
    return std::nullopt;  // "vendor.desktop" or "tld.vendor.desktop": no program part
  const std::string vendor = id.substr(first_dot + 1, second_dot - first_dot - 1);
  for (const auto name : kDesktopNames)
    if (posix::has_desktop({vendor}, name)) return std::string(name);
  return std::nullopt;
}

ParsedEntry parse(const fs::path& file) {
  ParsedEntry e;
  std::ifstream in(file);
  e.readable = in.is_open();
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
    std::string key = trim(line.substr(0, eq));
    const std::string value = trim(line.substr(eq + 1));
    std::string locale;
    if (const auto open = key.find('['); open != std::string::npos && key.back() == ']') {
      locale = key.substr(open + 1, key.size() - open - 2);
      key.resize(open);
    }
    if (key == "Name" || key == "GenericName" || key == "Keywords") e.texts[key][locale] = value;
    if (!locale.empty()) continue;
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
    else if (key == "MimeType")
      e.mime_types = list_of(value);
    else if (key == "StartupWMClass")
      e.startup_wm_class = value;
    else if (auto desktop = desktop_of_key(key); desktop && !holds(e.key_desktops, *desktop))
      e.key_desktops.push_back(*desktop);
  }
  return e;
}

// The user's languages as the locale suffixes of keys name them ("de_DE", "de"), best first.
std::vector<std::string> user_languages() {
  std::vector<std::string> out;
  for (const gchar* const* name = g_get_language_names(); *name; ++name)
    if (std::string_view(*name) != "C") out.emplace_back(*name);
  return out;
}

DesktopEntry make_entry(std::string id, fs::path file, const ParsedEntry& parsed) {
  DesktopEntry entry;
  entry.id = std::move(id);
  entry.file = std::move(file);
  entry.name = parsed.name;
  entry.shown_name = parsed.name;
  entry.categories = parsed.categories;
  entry.settings = settings_entry(parsed);
  entry.no_display = parsed.no_display;
  entry.mime_types = parsed.mime_types;
  entry.exec = parsed.exec;
  const std::vector<std::string> languages = user_languages();
  const auto values = [&](std::string_view key) {
    std::vector<std::string> out;
    const auto texts = parsed.texts.find(key);
    if (texts == parsed.texts.end()) return out;
    if (auto english = texts->second.find(""); english != texts->second.end())
      out.push_back(english->second);
    for (const auto& language : languages)
      if (auto local = texts->second.find(language); local != texts->second.end())
        out.push_back(local->second);
    return out;
  };
  for (const auto& language : languages) {
    const auto& names = parsed.texts.find("Name");
    if (names == parsed.texts.end()) break;
    if (auto local = names->second.find(language); local != names->second.end()) {
      entry.shown_name = local->second;
      break;
    }
  }
  for (auto& name : values("Name")) entry.names.push_back(unicode_lower(name));
  for (auto& name : values("GenericName")) entry.generic_names.push_back(unicode_lower(name));
  for (auto& list : values("Keywords"))
    for (auto& keyword : list_of(list)) entry.keywords.push_back(unicode_lower(keyword));
  if (!parsed.startup_wm_class.empty()) {
    std::string words = unicode_lower(parsed.startup_wm_class);
    std::replace_if(
        words.begin(), words.end(), [](char c) { return c == '-' || c == '_'; }, ' ');
    entry.program_names.push_back(std::move(words));
  }
  const auto add_desktop = [&](const std::string& desktop) {
    if (!holds(entry.made_for, desktop)) entry.made_for.push_back(desktop);
  };
  if (parsed.only_show_in) {
    entry.only_show_in = *parsed.only_show_in;
    for (const auto& desktop : *parsed.only_show_in) add_desktop(desktop);
  }
  for (const auto& category : parsed.categories)
    if (std::find(kDesktopNames.begin(), kDesktopNames.end(), category) != kDesktopNames.end())
      add_desktop(category);
  if (auto desktop = desktop_of_id(entry.id)) add_desktop(*desktop);
  entry.key_desktops = parsed.key_desktops;
  return entry;
}

Preference preference_of(const DesktopEntry& entry, const std::vector<std::string>& current) {
  const auto any_current = [&](const std::vector<std::string>& desktops) {
    return std::any_of(desktops.begin(), desktops.end(), [&](const std::string& desktop) {
      return posix::has_desktop(current, desktop);
    });
  };
  if (any_current(entry.made_for)) return Preference::this_desktop;
  if (any_current(entry.key_desktops)) return Preference::works_here;
  if (entry.made_for.empty()) return Preference::any_desktop;
  return Preference::other_desktop;
}

// What the launcher weighs in an entry; `shown_here` as shown_here() judged its file.
AppEntryFacts facts_of(const DesktopEntry& entry, bool shown_here,
                       const std::vector<std::string>& current) {
  AppEntryFacts facts;
  facts.shown_here = shown_here;
  facts.own_desktop =
      std::any_of(entry.only_show_in.begin(), entry.only_show_in.end(),
                  [&](const std::string& desktop) { return holds(current, desktop); });
  facts.settings = entry.settings;
  facts.closeness =
      static_cast<int>(preference_of(entry, current)) - static_cast<int>(Preference::this_desktop);
  facts.names = entry.names;
  facts.program_names = entry.program_names;
  facts.generic_names = entry.generic_names;
  facts.keywords = entry.keywords;
  return facts;
}

// The id of a file without ".desktop": the menu's order compares these, so that a program's
// entry ("qterminal") comes before the entries named after it ("qterminal-drop").
std::string_view id_stem(std::string_view id) {
  constexpr std::string_view kSuffix = ".desktop";
  return id.ends_with(kSuffix) ? id.substr(0, id.size() - kSuffix.size()) : id;
}

bool menu_order(const std::pair<std::string, fs::path>& a,
                const std::pair<std::string, fs::path>& b) {
  const auto sa = id_stem(a.first), sb = id_stem(b.first);
  if (sa != sb) return sa < sb;
  return a < b;
}

// Every *.desktop file below `dir` with its id, in menu order.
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
  std::sort(out.begin(), out.end(), menu_order);
  return out;
}

// Calls `visit` with each application shown on this desktop (NoDisplay ones included) in menu
// order: the first file of each id counts; `visit` returns false to stop.
template <class Visit>
void for_each_present(const std::vector<fs::path>& dirs, Visit visit) {
  std::set<std::string> seen;
  for (const auto& dir : dirs)
    for (auto& [id, file] : files_of(dir)) {
      if (!seen.insert(id).second) continue;
      const ParsedEntry parsed = parse(file);
      if (!present(parsed)) continue;
      if (!visit(make_entry(id, file, parsed))) return;
    }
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
  for_each_present(dirs, [&](DesktopEntry&& e) {
    if (!e.no_display) all.push_back(std::move(e));
    return true;
  });
  return all;
}

std::optional<DesktopEntry> find_application_by_name(const std::vector<fs::path>& dirs,
                                                     const std::string& lower_name) {
  const std::string needle = unicode_lower(lower_name);
  const auto current = posix::current_desktops();
  std::optional<DesktopEntry> best;
  AppMatchRank best_rank{};
  for_each_present(dirs, [&](DesktopEntry&& e) {
    if (e.no_display) return true;
    const auto rank = rank_app_entry(facts_of(e, true, current), needle, std::nullopt);
    if (!rank) return true;
    if (!best || *rank < best_rank) {
      best = std::move(e);
      best_rank = *rank;
    }
    return true;
  });
  return best;
}

std::optional<DesktopEntry> find_application_by_id(const std::vector<fs::path>& dirs,
                                                   const std::string& id) {
  std::optional<DesktopEntry> found;
  for_each_present(dirs, [&](DesktopEntry&& e) {
    if (e.id != id) return true;
    found = std::move(e);
    return false;
  });
  return found;
}

std::optional<RankedEntry> application_for_job(const std::vector<fs::path>& dirs,
                                               std::string_view category,
                                               std::string_view mime_type,
                                               const std::vector<std::string>& default_ids) {
  const auto current = posix::current_desktops();
  // Defaults by their place in `default_ids`, then preference, the category before the type.
  using Rank = std::tuple<std::size_t, Preference, bool>;
  std::optional<RankedEntry> best;
  Rank best_rank{};
  for_each_present(dirs, [&](DesktopEntry&& e) {
    if (e.settings) return true;
    const auto default_at = std::find(default_ids.begin(), default_ids.end(), e.id);
    const bool of_category = !category.empty() && !e.no_display && holds(e.categories, category);
    const bool of_type = !mime_type.empty() && holds(e.mime_types, mime_type);
    if (default_at == default_ids.end() && !of_category && !of_type) return true;
    const bool is_default = default_at != default_ids.end();
    const Preference preference =
        is_default ? Preference::desktop_default : preference_of(e, current);
    const Rank rank{static_cast<std::size_t>(default_at - default_ids.begin()), preference,
                    !of_category};
    if (!best || rank < best_rank) {
      best = RankedEntry{std::move(e), preference};
      best_rank = rank;
    }
    return true;
  });
  return best;
}

std::optional<DesktopEntry> find_application_running(const std::vector<fs::path>& dirs,
                                                     std::string_view category,
                                                     const std::string& program) {
  const auto base = [](std::string path) {
    path = fs::path(path).filename().string();
    if (path.ends_with(".wrapper")) path.resize(path.size() - std::string_view(".wrapper").size());
    return path;
  };
  const std::string wanted = base(program);
  std::optional<DesktopEntry> found;
  if (wanted.empty()) return found;
  for_each_present(dirs, [&](DesktopEntry&& e) {
    if (e.no_display || e.settings || (!category.empty() && !holds(e.categories, category)) ||
        base(program_of(e.exec)) != wanted)
      return true;
    found = std::move(e);
    return false;
  });
  return found;
}

namespace {

// The file that counts for `id` in `dir` (the first in menu order, as files_of lists them), or
// none: each dash of the id may stand for a subfolder ("pv-sub.desktop" is pv/sub.desktop too).
std::optional<fs::path> file_of_id(const fs::path& dir, std::string_view id, int depth = 0) {
  std::optional<fs::path> first;
  const auto take = [&](const fs::path& file) {
    if (!first || file < *first) first = file;
  };
  std::error_code ec;
  if (const fs::path plain = dir / std::string(id); fs::is_regular_file(plain, ec)) take(plain);
  if (depth >= 8) return first;  // as deep as files_of reads
  for (auto dash = id.find('-'); dash != std::string_view::npos; dash = id.find('-', dash + 1)) {
    const fs::path sub = dir / std::string(id.substr(0, dash));
    if (!fs::is_directory(fs::symlink_status(sub, ec))) continue;  // files_of follows no link
    if (auto file = file_of_id(sub, id.substr(dash + 1), depth + 1)) take(*file);
  }
  return first;
}

// Whether `file` is the file that counts for its id under `dirs` (no file of that id in an
// earlier folder, or earlier in the menu order of its own, overrides it); a file under none of
// `dirs` counts for itself.
bool counts_for_its_id(const std::vector<fs::path>& dirs, const fs::path& file) {
  const fs::path wanted = file.lexically_normal();
  for (const auto& dir : dirs) {
    const fs::path rel = wanted.lexically_relative(dir.lexically_normal());
    if (rel.empty() || *rel.begin() == "..") continue;
    std::string id = rel.generic_string();
    std::replace(id.begin(), id.end(), '/', '-');
    for (const auto& d : dirs)
      if (auto counted = file_of_id(d, id)) return counted->lexically_normal() == wanted;
    return true;
  }
  return true;
}

}  // namespace

std::optional<AppEntryFacts> launcher_facts(const std::vector<fs::path>& dirs,
                                            const fs::path& file) {
  const ParsedEntry parsed = parse(file);
  if (!parsed.readable || !parsed.application || parsed.hidden || parsed.no_display ||
      !counts_for_its_id(dirs, file))
    return std::nullopt;
  return facts_of(make_entry(file.filename().string(), file, parsed), shown_here(parsed),
                  posix::current_desktops());
}

std::optional<DesktopEntry> read_entry(const fs::path& file) {
  const ParsedEntry parsed = parse(file);
  if (!parsed.readable) return std::nullopt;
  return make_entry(file.filename().string(), file, parsed);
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
