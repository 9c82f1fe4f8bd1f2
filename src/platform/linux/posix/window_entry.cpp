/*
 * Matches a running process to a menu application, from an index that is built once by load and
 * then only read. load turns each listed desktop entry into a record with a program file name and
 * a lower-cased id stem, then gathers D-Bus services and the entries named after them. for_process
 * collects the records that fit an executable and lets the window's class choose among them. The
 * order in which load fills the lists matters, since the first record found wins when the class
 * decides nothing.
 */
#include "platform/linux/posix/window_entry.hpp"

#include <glib.h>

#include <algorithm>
#include <memory>
#include <set>

#include "platform/linux/posix/desktop_entries.hpp"

namespace pv::xdg {

namespace fs = std::filesystem;

namespace {

// Only A to Z change, whatever the locale, so the bytes of a UTF-8 name outside ASCII stay as they
// are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A path ending in "/" gives an empty name, which for_process treats as no program.
std::string file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The program a command line starts: its first word, quotes taken off.
std::string command_program(std::string_view exec) {
  if (!exec.empty() && exec.front() == '"') {
    const auto close = exec.find('"', 1);
    // For "/opt/a b/x" in quotes the closing quote is at 11, so 10 characters are taken from
    // position 1 and the space survives. Without a closing quote the rest of the text is taken.
    return std::string(exec.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  return std::string(exec.substr(0, exec.find_first_of(" \t")));
}

// "org.xfce.mousepad" is known as "mousepad" too.
bool stem_names(const std::string& stem, const std::string& lower_name) {
  // for_process passes an empty class or instance by default; without this check it would match a
  // stem that ends in a dot.
  if (lower_name.empty()) return false;
  if (stem == lower_name) return true;
  const auto dot = stem.rfind('.');
  return dot != std::string::npos && stem.compare(dot + 1, std::string::npos, lower_name) == 0;
}

}  // namespace

ApplicationIndex::Entry ApplicationIndex::entry_of(const DesktopEntry& listed) {
  Entry entry;
  entry.app.id = listed.id;
  entry.app.name = listed.shown_name.empty() ? listed.name : listed.shown_name;
  // The names its program goes by count as its names: "GNOME Terminal" is the window of
  // gnome-terminal-server, whose entry's Name is "Terminal".
  for (const auto* texts : {&listed.names, &listed.generic_names, &listed.program_names})
    for (const auto& text : *texts)
      if (!text.empty() &&
          std::find(entry.app.names.begin(), entry.app.names.end(), text) == entry.app.names.end())
        entry.app.names.push_back(text);
  entry.app.categories = listed.categories;
  // Only the file name is kept, so an Exec with a full path and one with a bare name compare
  // alike.
  entry.program = file_name_of(command_program(listed.exec));
  std::string stem = listed.id;
  constexpr std::string_view kSuffix = ".desktop";
  if (stem.ends_with(kSuffix)) stem.resize(stem.size() - kSuffix.size());
  entry.stem = ascii_lower(stem);
  return entry;
}

namespace {

// The D-Bus services of the session bus in `dir`: their names and the programs they start.
std::vector<std::pair<std::string, std::string>> read_services(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  std::vector<fs::path> files;
  // A missing folder sets ec and gives an empty range, so it simply yields no services.
  for (const auto& file : fs::directory_iterator(dir, ec))
    if (file.path().extension() == ".service") files.push_back(file.path());
  // Directory order is unspecified; sorting keeps the order of services, and so of the entries
  // found through them, the same from run to run.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> keys(g_key_file_new(), &g_key_file_free);
    if (!g_key_file_load_from_file(keys.get(), file.c_str(), G_KEY_FILE_NONE, nullptr)) continue;
    const auto value = [&](const char* key) {
      std::unique_ptr<char, decltype(&g_free)> text(
          g_key_file_get_string(keys.get(), "D-BUS Service", key, nullptr), &g_free);
      return std::string(text ? text.get() : "");
    };
    std::string name = value("Name"), command = command_program(value("Exec"));
    // for_process reads the first character of each command, so an empty one must not get into the
    // list.
    if (!name.empty() && !command.empty()) out.emplace_back(std::move(name), std::move(command));
  }
  return out;
}

}  // namespace

ApplicationIndex ApplicationIndex::load(const std::vector<fs::path>& dirs) {
  ApplicationIndex index;
  auto listed = list_applications(dirs);
  // A program's main entry first, its settings entries after it.
  std::stable_partition(listed.begin(), listed.end(),
                        [](const DesktopEntry& e) { return !e.settings; });
  for (const auto& entry : listed) index.entries_.push_back(entry_of(entry));

  std::set<fs::path> service_dirs;
  for (const auto& dir : dirs) {
    const fs::path services = dir.parent_path() / "dbus-1/services";
    // Two folders with the same parent share one services folder, which is read once.
    if (!service_dirs.insert(services).second) continue;
    for (auto& [name, command] : read_services(services))
      index.services_.push_back({std::move(name), std::move(command)});
  }
  // A service's entry that this desktop's menu leaves out still names the service's program.
  std::set<std::string> ids;
  for (const auto& entry : index.entries_) ids.insert(entry.app.id);
  for (const auto& service : index.services_) {
    const std::string id = service.name + ".desktop";
    // The insert fails for an id the menu already lists and for a service name seen before, so no
    // entry is added twice.
    if (!ids.insert(id).second) continue;
    for (const auto& dir : dirs) {
      std::error_code ec;
      if (!fs::is_regular_file(dir / id, ec)) continue;
      // The first folder holding the file decides: the search stops there even if the entry cannot
      // be read.
      if (auto entry = read_entry(dir / id)) index.service_entries_.push_back(entry_of(*entry));
      break;
    }
  }
  return index;
}

std::optional<DesktopApp> ApplicationIndex::for_process(std::string_view image,
                                                        std::string_view instance,
                                                        std::string_view class_name) const {
  const std::string file = file_name_of(image);
  if (file.empty()) return std::nullopt;
  const std::string lower = ascii_lower(file);
  // The names of the services this executable provides.
  std::set<std::string> served;
  for (const auto& service : services_) {
    // A command with a full path must equal the image as text; a bare name matches that file name
    // in any folder.
    const bool runs = service.command.front() == '/' ? service.command == image
                                                     : file_name_of(service.command) == file;
    if (runs) served.insert(service.name + ".desktop");
  }
  std::vector<const Entry*> found;
  for (const auto& entry : entries_)
    if (entry.program == file || stem_names(entry.stem, lower) || served.count(entry.app.id))
      found.push_back(&entry);
  // These entries count only through their service, not by program or stem, since the menu does
  // not offer them.
  for (const auto& entry : service_entries_)
    if (served.count(entry.app.id)) found.push_back(&entry);
  if (found.empty()) return std::nullopt;
  const std::string a = ascii_lower(class_name), b = ascii_lower(instance);
  // The order of the entries comes first: an earlier one named by the instance wins over a later
  // one named by the class.
  for (const Entry* entry : found)
    if (stem_names(entry->stem, a) || stem_names(entry->stem, b)) return entry->app;
  return found.front()->app;
}

}  // namespace pv::xdg
