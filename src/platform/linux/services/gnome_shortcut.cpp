/*
 * Keeps one hotkey as an entry in GNOME's custom shortcut list, working only through GSettings.
 * `create` looks up the two schemas and hands the opened list settings and the entry schema to the
 * object, which opens a short-lived settings object for each entry it reads or writes.
 * `register_shortcut` first asks `holder_of` for a conflict, then fills the entry and lists it;
 * `unregister_all` undoes both. `is_ours` decides for all of them which entries belong to the
 * program, so an entry left by an earlier run is found again.
 */
#include "platform/linux/services/gnome_shortcut.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "framework/hotkey_text.hpp"
#include "platform/linux/x11/hotkey_grab.hpp"

namespace pv::gtk {
namespace {

constexpr const char* kMediaKeysSchema = "org.gnome.settings-daemon.plugins.media-keys";
// Relocatable: the schema has no path of its own, so each use needs the entry's path from the list
// (see `entry_at`).
constexpr const char* kEntrySchema =
    "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
constexpr const char* kListKey = "custom-keybindings";
// Where GNOME keeps the keys it grabs itself: the window manager's, the shell's, mutter's (on
// Wayland too) and gnome-settings-daemon's media keys.
std::vector<std::string> gnome_key_schemas() {
  return {"org.gnome.desktop.wm.keybindings", "org.gnome.shell.keybindings",
          "org.gnome.mutter.keybindings", "org.gnome.mutter.wayland.keybindings", kMediaKeysSchema};
}

std::vector<std::string> strings_of(GSettings* settings, const char* key) {
  std::vector<std::string> out;
  gchar** values = g_settings_get_strv(settings, key);
  for (gchar** v = values; v != nullptr && *v != nullptr; ++v) out.emplace_back(*v);
  g_strfreev(values);
  return out;
}

// `list` only borrows the strings of `values`, which outlive the call; GSettings finds the end of
// the array by the closing null.
void set_strings(GSettings* settings, const char* key, const std::vector<std::string>& values) {
  std::vector<const gchar*> list;
  list.reserve(values.size() + 1);
  for (const auto& value : values) list.push_back(value.c_str());
  list.push_back(nullptr);
  g_settings_set_strv(settings, key, list.data());
}

std::string string_of(GSettings* settings, const char* key) {
  gchar* value = g_settings_get_string(settings, key);
  std::string out = value != nullptr ? value : "";
  g_free(value);
  return out;
}

// GSettings takes only paths that begin and end with "/" and hold no "//"; an entry of the list
// written by hand may be anything.
bool usable_path(const std::string& path) {
  // The length test refuses a lone "/", which would pass as both first and last character.
  return path.size() >= 2 && path.front() == '/' && path.back() == '/' &&
         path.find("//") == std::string::npos;
}

GSettingsSchema* lookup(GSettingsSchemaSource* source, const char* id) {
  // TRUE searches the parent sources as well. A schema that is found comes with a reference the
  // caller must release.
  return source != nullptr ? g_settings_schema_source_lookup(source, id, TRUE) : nullptr;
}

}  // namespace

Result<std::shared_ptr<GnomeCustomShortcut>> GnomeCustomShortcut::create(
    std::string command, GSettingsSchemaSource* schemas, GSettingsBackend* backend) {
  // The default source is borrowed, never released here, and may be null when the system has no
  // schemas; `lookup` then finds nothing and the failure below is returned.
  GSettingsSchemaSource* source = schemas ? schemas : g_settings_schema_source_get_default();
  GSettingsSchema* list_schema = lookup(source, kMediaKeysSchema);
  GSettingsSchema* entry_schema = lookup(source, kEntrySchema);
  if (list_schema == nullptr || entry_schema == nullptr ||
      !g_settings_schema_has_key(list_schema, kListKey)) {
    if (list_schema) g_settings_schema_unref(list_schema);
    if (entry_schema) g_settings_schema_unref(entry_schema);
    return fail("GNOME's keyboard shortcut settings are not installed (gnome-settings-daemon)");
  }
  GSettings* media_keys = g_settings_new_full(list_schema, backend, nullptr);
  // The settings object holds its own reference to the schema. `entry_schema` is not released
  // here, because the new object takes that reference over.
  g_settings_schema_unref(list_schema);
  // The object uses the backend again for every entry it opens, so it needs a reference of its
  // own, dropped in the destructor.
  if (backend) g_object_ref(backend);
  return std::shared_ptr<GnomeCustomShortcut>(
      new GnomeCustomShortcut(std::move(command), source, backend, media_keys, entry_schema));
}

GnomeCustomShortcut::GnomeCustomShortcut(std::string command, GSettingsSchemaSource* schemas,
                                         GSettingsBackend* backend, GSettings* media_keys,
                                         GSettingsSchema* entry_schema)
    : command_(std::move(command)),
      backend_(backend),
      media_keys_(media_keys),
      entry_schema_(entry_schema),
      gnome_keys_(gnome_key_schemas(), schemas, backend) {}

// Releases only the handles; the stored entry and the list stay as they are.
GnomeCustomShortcut::~GnomeCustomShortcut() {
  g_object_unref(media_keys_);
  g_settings_schema_unref(entry_schema_);
  if (backend_) g_object_unref(backend_);
}

// The path must have passed `usable_path` or be our own constant. The caller releases the result.
GSettings* GnomeCustomShortcut::entry_at(const std::string& path) const {
  return g_settings_new_full(entry_schema_, backend_, path.c_str());
}

bool GnomeCustomShortcut::is_ours(const std::string& path) const {
  // Our own path counts whatever is stored there, so an entry that is empty or half filled is
  // still taken over or cleared.
  if (path == kGnomeShortcutPath) return true;
  if (!usable_path(path)) return false;
  GSettings* entry = entry_at(path);
  const std::string name = string_of(entry, "name");
  const std::string command = string_of(entry, "command");
  g_object_unref(entry);
  constexpr std::string_view kToggle = " --toggle";
  // The size test keeps the subtraction from wrapping below zero and asks for a program before the
  // option: "app --toggle" matches, " --toggle" alone does not.
  return name == kGnomeShortcutName && command.size() > kToggle.size() &&
         command.compare(command.size() - kToggle.size(), kToggle.size(), kToggle) == 0;
}

std::optional<std::string> GnomeCustomShortcut::holder_of(const Hotkey& hotkey) const {
  if (auto summary = gnome_keys_.holder_of(hotkey)) return fmt::format("\u201c{}\u201d", *summary);
  const std::string ours = gnome_accelerator(hotkey);
  for (const std::string& path : strings_of(media_keys_, kListKey)) {
    // Skipping our own entry lets a key stored by an earlier run be registered again instead of
    // being refused as taken.
    if (!usable_path(path) || is_ours(path)) continue;
    GSettings* entry = entry_at(path);
    const std::string binding = string_of(entry, "binding");
    const std::string name = string_of(entry, "name");
    g_object_unref(entry);
    // An entry without a binding holds no key, so it can't conflict.
    if (!binding.empty() && same_accelerator(binding, ours)) {
      return fmt::format("the custom shortcut \u201c{}\u201d", name.empty() ? path : name);
    }
  }
  return std::nullopt;
}

// Every refusal comes before the first write, so a refused text leaves both the settings and
// `registered_` unchanged.
Result<void> GnomeCustomShortcut::register_shortcut(std::string_view text) {
  auto hotkey = parse_hotkey(text);
  if (!hotkey) return fail(hotkey.error());
  for (const auto& existing : registered_) {
    if (existing.hotkey == *hotkey) {
      return fail(fmt::format("'{}' is already registered", format_hotkey(*hotkey)));
    }
  }
  const std::string accelerator = gnome_accelerator(*hotkey);
  if (accelerator.empty() || hotkey_keysym_name(hotkey->key).empty()) {
    return fail(fmt::format("GNOME has no name for the key '{}'", key_name(hotkey->key)));
  }
  // GNOME grabs its own keys first, and of two custom shortcuts on one key only one runs: the
  // desktop would never run our command.
  if (auto holder = holder_of(*hotkey)) {
    return fail(fmt::format("{} {} (GNOME keeps it for {})", format_hotkey(*hotkey),
                            kShortcutTakenText, *holder));
  }
  std::vector<std::string> list = strings_of(media_keys_, kListKey);
  const auto found =
      std::find_if(list.begin(), list.end(), [&](const std::string& p) { return is_ours(p); });
  // An entry of ours at another path is reused where it stands, so no second one is added beside
  // it.
  const std::string path = found != list.end() ? *found : kGnomeShortcutPath;
  GSettings* entry = entry_at(path);
  // The binding goes last, and each write runs only if the one before it succeeded: no key is
  // bound to an entry whose command was not stored.
  const bool written = g_settings_set_string(entry, "name", kGnomeShortcutName) &&
                       g_settings_set_string(entry, "command", command_.c_str()) &&
                       g_settings_set_string(entry, "binding", accelerator.c_str());
  g_object_unref(entry);
  if (!written) return fail("GNOME's keyboard shortcut settings cannot be written");
  // Listed only once its values are set, so the list doesn't point to an entry still to be filled.
  // An entry already listed leaves the list untouched.
  if (found == list.end()) {
    list.push_back(path);
    set_strings(media_keys_, kListKey, list);
  }
  // Written through before the change is reported: the desktop reads it from its store.
  g_settings_sync();
  // There is a single entry, so a new key replaces the one registered before.
  registered_.assign(1, Shortcut{std::string(text), *hotkey});
  return {};
}

// Removes every listed entry that `is_ours` accepts, even if there are several, and none is needed
// for success.
Result<void> GnomeCustomShortcut::unregister_all() {
  std::vector<std::string> kept;
  for (const std::string& path : strings_of(media_keys_, kListKey)) {
    if (!is_ours(path)) {
      kept.push_back(path);
      continue;
    }
    GSettings* entry = entry_at(path);
    // The entry must be cleared as well as unlisted: leaving the list doesn't delete the values
    // stored at its path.
    for (const char* key : {"name", "command", "binding"}) g_settings_reset(entry, key);
    g_object_unref(entry);
  }
  set_strings(media_keys_, kListKey, kept);
  g_settings_sync();
  registered_.clear();
  return {};
}

}  // namespace pv::gtk
