/*
 * Finds out whether a hotkey is already bound in the desktop's settings. The constructor opens the
 * schemas that are installed, and the two lookups read the stored values on each call. Both write
 * the hotkey as accelerator text and compare it through same_accelerator(), which parses both
 * sides, so the spelling and order of modifiers do not matter. They stop at the first match and
 * return a text that names it. GLib aborts on unknown schemas and keys, so existence and type are
 * checked before values are read.
 */
#include "platform/linux/services/desktop_keybindings.hpp"

#include <algorithm>
#include <cctype>

#include "platform/linux/x11/hotkey_grab.hpp"

namespace pv::gtk {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast matters: tolower() is undefined for the negative values a plain char can have.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An accelerator as GTK reads it: modifiers in "<...>", then the key's name. Modifiers other than
// the four a hotkey has count as a bit of their own, so they never match one.
struct Accelerator {
  unsigned modifiers = 0;
  std::string key;
  friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

// "<Primary><Shift>K" becomes Control and Shift with the key "k", the same as "<Shift><Ctrl>k".
// Empty text gives no modifiers and an empty key, so two empty accelerators are equal; the lookups
// rule that case out beforehand.
Accelerator read_accelerator(std::string_view text) {
  Accelerator out;
  while (!text.empty() && text.front() == '<') {
    const auto close = text.find('>');
    // An unclosed "<" ends the modifiers and stays in the key: "<Altk" is the key "<altk" without
    // modifiers.
    if (close == std::string_view::npos) break;
    const std::string name = lower(text.substr(1, close - 1));
    if (name == "control" || name == "ctrl" || name == "ctl" || name == "primary") {
      out.modifiers |= kModCtrl;
    } else if (name == "alt" || name == "mod1") {
      out.modifiers |= kModAlt;
    } else if (name == "shift" || name == "shft") {
      out.modifiers |= kModShift;
    } else if (name == "super" || name == "mod4") {
      out.modifiers |= kModSuper;
    } else {
      // One bit serves all unknown names, so "<Hyper>k" and "<Meta>k" equal each other, but not
      // plain "k".
      out.modifiers |= 0x100;
    }
    text.remove_prefix(close + 1);
  }
  out.key = lower(text);
  return out;
}

// The accelerators a key holds: one for an "s" key, each of an "as" key's; none for other types.
std::vector<std::string> accelerators_of(GSettings* settings, GSettingsSchemaKey* key,
                                         const char* name) {
  std::vector<std::string> out;
  // The type is looked at first because the typed getters below may only be used on a key of their
  // own type.
  const GVariantType* type = g_settings_schema_key_get_value_type(key);
  if (g_variant_type_equal(type, G_VARIANT_TYPE_STRING)) {
    gchar* value = g_settings_get_string(settings, name);
    out.emplace_back(value);
    g_free(value);
  } else if (g_variant_type_equal(type, G_VARIANT_TYPE_STRING_ARRAY)) {
    gchar** values = g_settings_get_strv(settings, name);
    for (gchar** v = values; *v != nullptr; ++v) out.emplace_back(*v);
    g_strfreev(values);
  }
  return out;
}

bool has_key_of_type(GSettingsSchema* schema, const char* name, const GVariantType* type) {
  // Asking a schema for a key it lacks is a fatal error in GLib, hence this test first.
  if (!g_settings_schema_has_key(schema, name)) return false;
  GSettingsSchemaKey* key = g_settings_schema_get_key(schema, name);
  const bool same = g_variant_type_equal(g_settings_schema_key_get_value_type(key), type);
  g_settings_schema_key_unref(key);
  return same;
}

bool holds(const std::vector<std::string>& accelerators, const std::string& ours) {
  return std::any_of(accelerators.begin(), accelerators.end(),
                     [&](const std::string& bound) { return same_accelerator(bound, ours); });
}

// An entry's name in a list of custom shortcuts becomes part of a settings path: one that would
// make no valid path (written by hand) names no shortcut.
bool usable_entry_name(const std::string& name) {
  // A slash would add a level to the path, and an empty name would leave two slashes in a row:
  // "custom0" passes, "a/b" does not.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

}  // namespace

// A key without a name leaves just the modifiers, so the lookups test hotkey_keysym_name() before
// they rely on this text.
std::string gnome_accelerator(const Hotkey& hotkey) {
  std::string out;
  if ((hotkey.modifiers & kModCtrl) != 0) out += "<Control>";
  if ((hotkey.modifiers & kModAlt) != 0) out += "<Alt>";
  if ((hotkey.modifiers & kModShift) != 0) out += "<Shift>";
  if ((hotkey.modifiers & kModSuper) != 0) out += "<Super>";
  return out + hotkey_keysym_name(hotkey.key);
}

bool same_accelerator(std::string_view a, std::string_view b) {
  return read_accelerator(a) == read_accelerator(b);
}

DesktopKeybindings::DesktopKeybindings(const std::vector<std::string>& schema_ids,
                                       GSettingsSchemaSource* schemas, GSettingsBackend* backend,
                                       const std::optional<CustomShortcutList>& custom) {
  GSettingsSchemaSource* source = schemas ? schemas : g_settings_schema_source_get_default();
  // No schemas are installed at all: the object stays empty and both lookups find nothing.
  if (source == nullptr) return;
  for (const std::string& id : schema_ids) {
    // Returns null for a schema that is not installed, where g_settings_new() would abort. TRUE
    // searches the parent sources too.
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, id.c_str(), TRUE);
    if (schema == nullptr) continue;
    // No path is given, so the ids must be of schemas with a fixed path. The reference from the
    // lookup passes to `schemas_`, and the destructor releases it.
    schemas_.push_back({g_settings_new_full(schema, backend, nullptr), schema});
  }
  if (!custom) return;
  GSettingsSchema* list =
      g_settings_schema_source_lookup(source, custom->list_schema.c_str(), TRUE);
  GSettingsSchema* entry =
      g_settings_schema_source_lookup(source, custom->entry_schema.c_str(), TRUE);
  // A schema of another version than the one known here, with other types, is not read.
  if (list != nullptr && entry != nullptr &&
      has_key_of_type(list, custom->list_key.c_str(), G_VARIANT_TYPE_STRING_ARRAY) &&
      g_settings_schema_has_key(entry, "binding") &&
      (!g_settings_schema_has_key(entry, "name") ||
       has_key_of_type(entry, "name", G_VARIANT_TYPE_STRING))) {
    // These members are set together: a non-null `custom_list_` means that `custom_entry_` is
    // there and has a "binding" key, which custom_holder_of() relies on.
    custom_list_ = g_settings_new_full(list, backend, nullptr);
    // A reference of its own, because the one in `entry` is released below in either case.
    custom_entry_ = g_settings_schema_ref(entry);
    custom_schema_ = custom->list_schema;
    custom_key_ = custom->list_key;
    custom_prefix_ = custom->path_prefix;
    // Kept for custom_holder_of(), which opens the entries later and must read them from the same
    // store; null stays null and means the default one.
    if (backend != nullptr) backend_ = static_cast<GSettingsBackend*>(g_object_ref(backend));
  }
  if (list != nullptr) g_settings_schema_unref(list);
  if (entry != nullptr) g_settings_schema_unref(entry);
}

DesktopKeybindings::~DesktopKeybindings() {
  for (const Schema& s : schemas_) {
    g_object_unref(s.settings);
    g_settings_schema_unref(s.schema);
  }
  if (custom_list_ != nullptr) g_object_unref(custom_list_);
  if (custom_entry_ != nullptr) g_settings_schema_unref(custom_entry_);
  if (backend_ != nullptr) g_object_unref(backend_);
}

std::optional<std::string> DesktopKeybindings::holder_of(const Hotkey& hotkey) const {
  // A key X has no name for is bound nowhere (and must not match the empty entries of a list).
  if (hotkey_keysym_name(hotkey.key).empty()) return std::nullopt;
  const std::string ours = gnome_accelerator(hotkey);
  for (const Schema& s : schemas_) {
    gchar** names = g_settings_schema_list_keys(s.schema);
    std::optional<std::string> holder;
    // A match ends the loop through its condition and not by a return, so the key and the list of
    // names are still freed.
    for (gchar** name = names; *name != nullptr && !holder; ++name) {
      // The lists of custom shortcuts hold paths or names, not keys.
      if (std::string_view(*name) == "custom-keybindings" ||
          (custom_list_ != nullptr && custom_key_ == *name &&
           custom_schema_ == g_settings_schema_get_id(s.schema))) {
        // An entry named "k" would otherwise read as an accelerator for the bare key k. Nothing
        // has been acquired yet in this round, so there is nothing to release.
        continue;
      }
      GSettingsSchemaKey* key = g_settings_schema_get_key(s.schema, *name);
      if (holds(accelerators_of(s.settings, key, *name), ours)) {
        // The text belongs to `key`, so it is copied into `holder` before the key is released.
        const char* summary = g_settings_schema_key_get_summary(key);
        holder = summary != nullptr && *summary != '\0' ? summary : *name;
      }
      g_settings_schema_key_unref(key);
    }
    g_strfreev(names);
    if (holder) return holder;
  }
  return std::nullopt;
}

std::optional<std::string> DesktopKeybindings::custom_holder_of(const Hotkey& hotkey) const {
  if (custom_list_ == nullptr || hotkey_keysym_name(hotkey.key).empty()) return std::nullopt;
  const std::string ours = gnome_accelerator(hotkey);
  // The entries share one schema, so a single key object tells accelerators_of() for each of them
  // whether "binding" is a string or a list.
  GSettingsSchemaKey* binding = g_settings_schema_get_key(custom_entry_, "binding");
  std::optional<std::string> holder;
  gchar** entries = g_settings_get_strv(custom_list_, custom_key_.c_str());
  for (gchar** id = entries; *id != nullptr && !holder; ++id) {
    if (!usable_entry_name(*id)) continue;
    // GSettings needs a slash at both ends of a path; with the prefix "/x/keys/", the entry
    // "custom0" is read at "/x/keys/custom0/".
    const std::string path = custom_prefix_ + *id + "/";
    GSettings* entry = g_settings_new_full(custom_entry_, backend_, path.c_str());
    if (holds(accelerators_of(entry, binding, "binding"), ours)) {
      gchar* name = g_settings_schema_has_key(custom_entry_, "name")
                        ? g_settings_get_string(entry, "name")
                        : nullptr;
      // An empty or absent name falls back to the entry's id. Either text is copied here, before
      // `name` and `entries` are freed.
      holder = name != nullptr && *name != '\0' ? name : *id;
      g_free(name);
    }
    g_object_unref(entry);
  }
  g_strfreev(entries);
  g_settings_schema_key_unref(binding);
  return holder;
}

}  // namespace pv::gtk
