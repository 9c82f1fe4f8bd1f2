#pragma once
// The keys a desktop of the GNOME family keeps for itself, read from its keybinding settings:
// GSettings schemas whose keys hold accelerators ("<Alt>space", or lists of them), as GNOME Shell,
// mutter and gnome-settings-daemon keep them on GNOME, marco on MATE, muffin and Cinnamon on
// Cinnamon (with a list of the user's own shortcuts beside them) and metacity elsewhere. A
// hotkey one of them holds either never reaches the program (the desktop grabs it first) or takes
// the key away from the desktop's own action, so the program refuses it and names the holder.
#include <gio/gio.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/hotkey_text.hpp"

namespace pv::gtk {

// GNOME's accelerator text of a hotkey ("<Control><Shift>k", "<Alt>space").
std::string gnome_accelerator(const Hotkey& hotkey);

// Whether two accelerators name one combination as GTK reads them: modifiers and key without
// regard to case, "<Primary>", "<Ctrl>" and "<Ctl>" as Control, "<Mod1>" as Alt, "<Mod4>" as Super.
bool same_accelerator(std::string_view a, std::string_view b);

// A desktop's list of the user's own shortcuts: the key `list_key` of `list_schema` names the
// entries, each an instance of the relocatable `entry_schema` at `path_prefix` + its name + "/",
// whose "name" says what it does and whose "binding" holds its accelerators.
struct CustomShortcutList {
  std::string list_schema;
  std::string list_key;
  std::string entry_schema;
  std::string path_prefix;
};

class DesktopKeybindings {
 public:
  // The installed ones of `schema_ids` (the others are left out) and of `custom`'s schemas from
  // `schemas` (null: the system's), their values from `backend` (null: the desktop's own store).
  explicit DesktopKeybindings(const std::vector<std::string>& schema_ids,
                              GSettingsSchemaSource* schemas = nullptr,
                              GSettingsBackend* backend = nullptr,
                              const std::optional<CustomShortcutList>& custom = std::nullopt);
  ~DesktopKeybindings();
  DesktopKeybindings(const DesktopKeybindings&) = delete;
  DesktopKeybindings& operator=(const DesktopKeybindings&) = delete;

  // The summary of the first key that holds `hotkey` ("Activate the window menu"; its name when
  // the schema gives no summary), or nothing.
  std::optional<std::string> holder_of(const Hotkey& hotkey) const;
  // The name of the first of the user's own shortcuts that holds `hotkey` (its entry's name when
  // it has none), or nothing.
  std::optional<std::string> custom_holder_of(const Hotkey& hotkey) const;

 private:
  struct Schema {
    GSettings* settings;
    GSettingsSchema* schema;
  };
  std::vector<Schema> schemas_;
  GSettingsBackend* backend_ = nullptr;
  GSettings* custom_list_ = nullptr;  // null: no list of the user's own (or not installed)
  GSettingsSchema* custom_entry_ = nullptr;
  std::string custom_schema_;
  std::string custom_key_;
  std::string custom_prefix_;
};

}  // namespace pv::gtk
