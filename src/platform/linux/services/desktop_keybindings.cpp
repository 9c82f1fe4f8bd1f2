#include "platform/linux/services/desktop_keybindings.hpp"

#include <algorithm>
#include <cctype>

#include "platform/linux/x11/hotkey_grab.hpp"

namespace pv::gtk {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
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

Accelerator read_accelerator(std::string_view text) {
  Accelerator out;
  while (!text.empty() && text.front() == '<') {
    const auto close = text.find('>');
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

}  // namespace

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
                                       GSettingsSchemaSource* schemas, GSettingsBackend* backend) {
  GSettingsSchemaSource* source = schemas ? schemas : g_settings_schema_source_get_default();
  if (source == nullptr) return;
  for (const std::string& id : schema_ids) {
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, id.c_str(), TRUE);
    if (schema == nullptr) continue;
    schemas_.push_back({g_settings_new_full(schema, backend, nullptr), schema});
  }
}

DesktopKeybindings::~DesktopKeybindings() {
  for (const Schema& s : schemas_) {
    g_object_unref(s.settings);
    g_settings_schema_unref(s.schema);
  }
}

std::optional<std::string> DesktopKeybindings::holder_of(const Hotkey& hotkey) const {
  // A key X has no name for is bound nowhere (and must not match the empty entries of a list).
  if (hotkey_keysym_name(hotkey.key).empty()) return std::nullopt;
  const std::string ours = gnome_accelerator(hotkey);
  for (const Schema& s : schemas_) {
    gchar** names = g_settings_schema_list_keys(s.schema);
    std::optional<std::string> holder;
    for (gchar** name = names; *name != nullptr && !holder; ++name) {
      // gnome-settings-daemon's list of custom shortcuts holds paths, not keys.
      if (std::string_view(*name) == "custom-keybindings") continue;
      GSettingsSchemaKey* key = g_settings_schema_get_key(s.schema, *name);
      const auto held = accelerators_of(s.settings, key, *name);
      if (std::any_of(held.begin(), held.end(),
                      [&](const std::string& bound) { return same_accelerator(bound, ours); })) {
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

}  // namespace pv::gtk
