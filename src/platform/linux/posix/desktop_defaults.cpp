/*
 * Works out which programs the user's desktop has chosen, by reading ini-style configuration files
 * and GSettings. One path starts from a file: its MIME type is found, the ids configured for that
 * type are gathered in order of precedence, and application_for_job weighs them against the
 * installed entries. The other starts from the current desktops' names and asks each one's own
 * settings for a terminal command, of which the first word is kept. Both rely on the folder order
 * of config_dirs, where the user's folder precedes the system's. Nothing is cached, so each call
 * reads the environment and files anew.
 */
#include "platform/linux/posix/desktop_defaults.hpp"

#include <gio/gio.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/linux/posix/desktop_entries.hpp"
#include "platform/linux/posix/desktop_session.hpp"

namespace pv::xdg {

namespace fs = std::filesystem;

namespace {

// A relative path is treated like an unset variable, so a relative XDG_CONFIG_HOME makes
// config_dirs fall back to HOME.
std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0' || !fs::path(v).is_absolute()) return std::nullopt;
  return fs::path(v);
}

// $XDG_CONFIG_HOME (default ~/.config), then each absolute folder of $XDG_CONFIG_DIRS (default
// /etc/xdg).
std::vector<fs::path> config_dirs() {
  std::vector<fs::path> dirs;
  if (auto home = absolute_env("XDG_CONFIG_HOME"))
    dirs.push_back(*home);
  else if (auto h = absolute_env("HOME"))
    dirs.push_back(*h / ".config");
  const char* list = std::getenv("XDG_CONFIG_DIRS");
  const std::string_view rest = list != nullptr && *list != '\0' ? list : "/etc/xdg";
  std::size_t start = 0;
  // The bound includes size() so that a final empty piece is still visited; like any empty or
  // relative piece, it fails is_absolute() and is dropped. "/a:/b" gives the pieces at 0 and 3,
  // then start becomes 6 and the loop ends.
  while (start <= rest.size()) {
    std::size_t end = rest.find(':', start);
    if (end == std::string_view::npos) end = rest.size();
    const fs::path dir(rest.substr(start, end - start));
    if (dir.is_absolute()) dirs.push_back(dir);
    start = end + 1;
  }
  return dirs;
}

// Stripping "\r" lets files with CRLF line ends compare equal too.
std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r") - b + 1));
}

// The value of `key` in `group` of an ini-style file (the last line of it counts), or none.
std::optional<std::string> ini_value(const fs::path& file, std::string_view group,
                                     std::string_view key) {
  // A file that cannot be opened makes the first getline fail, so it gives none just as a missing
  // key does.
  std::ifstream in(file);
  std::optional<std::string> value;
  bool in_group = false;
  for (std::string line; std::getline(in, line);) {
    const std::string text = trim(line);
    if (text.empty() || text[0] == '#') continue;
    if (text[0] == '[') {
      // The 2 is for the brackets: "[General]" has 9 characters, 7 of them the group's name.
      in_group = text.size() == group.size() + 2 && text.compare(1, group.size(), group) == 0;
      continue;
    }
    // Only the first '=' splits the line, so a value may contain more of them. A key with nothing
    // after it gives an empty string, which callers can tell from none.
    const auto eq = text.find('=');
    if (in_group && eq != std::string::npos && trim(text.substr(0, eq)) == key)
      value = trim(text.substr(eq + 1));
  }
  return value;
}

std::optional<std::string> first_word(const std::string& command) {
  const std::string text = trim(command);
  if (text.empty()) return std::nullopt;
  return text.substr(0, text.find_first_of(" \t"));
}

// A string key of an installed GSettings schema; none where the schema or the key is missing.
std::optional<std::string> gsettings_string(const char* schema_id, const char* key) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return std::nullopt;
  const std::unique_ptr<GSettingsSchema, decltype(&g_settings_schema_unref)> schema(
      g_settings_schema_source_lookup(source, schema_id, TRUE), g_settings_schema_unref);
  // The checks come before the GSettings object is used because GLib aborts the program on a
  // missing schema or key instead of returning an error.
  if (!schema || !g_settings_schema_has_key(schema.get(), key)) return std::nullopt;
  const std::unique_ptr<GSettingsSchemaKey, decltype(&g_settings_schema_key_unref)> schema_key(
      g_settings_schema_get_key(schema.get(), key), g_settings_schema_key_unref);
  if (!g_variant_type_equal(g_settings_schema_key_get_value_type(schema_key.get()),
                            G_VARIANT_TYPE_STRING))
    return std::nullopt;
  const std::unique_ptr<GSettings, decltype(&g_object_unref)> settings(
      g_settings_new_full(schema.get(), nullptr, nullptr), g_object_unref);
  const std::unique_ptr<gchar, decltype(&g_free)> value(g_settings_get_string(settings.get(), key),
                                                        g_free);
  return std::string(value ? value.get() : "");
}

struct TerminalSchema {
  std::string_view desktop;  // as XDG_CURRENT_DESKTOP names it
  const char* schema;
};
constexpr TerminalSchema kTerminalSchemas[] = {
    {"MATE", "org.mate.applications-terminal"},
    {"X-Cinnamon", "org.cinnamon.desktop.default-applications.terminal"},
    {"GNOME", "org.gnome.desktop.default-applications.terminal"},
};

// LXQt's session settings name the terminal in the environment they give the session
// (TERM=qterminal in lxqt/session.conf's [Environment] group); the user's file before the
// system's. None where no file names one.
std::optional<std::string> lxqt_terminal() {
  // The first file that has the key ends the search, even if its value is blank and first_word
  // gives none.
  for (const auto& dir : config_dirs())
    if (auto value = ini_value(dir / "lxqt/session.conf", "Environment", "TERM"))
      return first_word(*value);
  return std::nullopt;
}

std::optional<std::string> kde_terminal() {
  for (const auto& dir : config_dirs())
    if (auto value = ini_value(dir / "kdeglobals", "General", "TerminalApplication"))
      return first_word(*value);
  return "konsole";  // KDE's own default
}

// The MIME type of a file or folder that exists, or none.
std::optional<std::string> mime_type_of(const fs::path& path) {
  // status follows links, so a link to a folder counts as a folder and a dangling link gives none.
  // The error_code form keeps a failure from throwing.
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return std::nullopt;
  if (fs::is_directory(status)) return "inode/directory";
  const std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(path.c_str()),
                                                               g_object_unref);
  const std::unique_ptr<GFileInfo, decltype(&g_object_unref)> info(
      g_file_query_info(file.get(), G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE,
                        nullptr, nullptr),
      g_object_unref);
  // The string belongs to `info`, which must outlive the conversion below.
  const char* type = info ? g_file_info_get_content_type(info.get()) : nullptr;
  if (type == nullptr) return std::nullopt;
  const std::unique_ptr<gchar, decltype(&g_free)> mime(g_content_type_get_mime_type(type), g_free);
  if (!mime) return std::nullopt;
  return std::string(mime.get());
}

}  // namespace

std::optional<fs::path> handler_for_file(const fs::path& path) {
  const auto mime = mime_type_of(path);
  if (!mime) return std::nullopt;
  // The empty category switches off matching by category. A default ranks by its index and any
  // other handler by the list's size: with two ids, defaults rank 0 and 1, the rest 2. Ids with no
  // installed entry are passed over.
  auto handler = application_for_job(application_dirs(), "", *mime, default_application_ids(*mime));
  if (!handler) return std::nullopt;
  return handler->entry.file;
}

std::vector<std::string> default_application_ids(std::string_view mime_type) {
  std::vector<fs::path> folders = config_dirs();
  for (const auto& dir : application_dirs()) folders.push_back(dir);
  std::vector<std::string> lists;
  for (auto desktop : posix::current_desktops()) {
    for (auto& c : desktop) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    lists.push_back(desktop + "-mimeapps.list");
  }
  lists.emplace_back("mimeapps.list");
  std::vector<std::string> ids;
  // Folders form the outer loop, so the user's plain mimeapps.list outranks a desktop-specific
  // list in a system folder.
  for (const auto& folder : folders)
    for (const auto& list : lists) {
      const auto value = ini_value(folder / list, "Default Applications", mime_type);
      if (!value) continue;
      std::size_t start = 0;
      while (start < value->size()) {
        std::size_t end = value->find(';', start);
        if (end == std::string::npos) end = value->size();
        // Empty items are skipped, so "a.desktop;;b.desktop;" gives two ids. Duplicates stay,
        // since application_for_job looks up the first position.
        if (std::string id = trim(std::string_view(*value).substr(start, end - start)); !id.empty())
          ids.push_back(std::move(id));
        start = end + 1;
      }
    }
  return ids;
}

std::optional<std::string> desktop_terminal_program() {
  for (const auto& desktop : posix::current_desktops()) {
    // KDE ends the search here whatever kde_terminal returns, while an LXQt without a usable value
    // lets the next desktop name be tried.
    if (desktop == "KDE") return kde_terminal();
    if (desktop == "LXQt")
      if (auto program = lxqt_terminal()) return program;
    for (const auto& entry : kTerminalSchemas)
      if (desktop == entry.desktop)
        if (auto exec = gsettings_string(entry.schema, "exec")) return first_word(*exec);
  }
  return std::nullopt;
}

}  // namespace pv::xdg
