#pragma once
// The hotkey as a GNOME custom keyboard shortcut, for GNOME on Wayland, where a key grab of the
// program's own fires only while one of its windows has the focus. The entry lives in
// gnome-settings-daemon's media-keys settings (the list `custom-keybindings` and one relocatable
// `custom-keybinding` per entry: name, command, binding); the desktop runs its command on the
// key, and the command (the program with --toggle) hands the toggle to the running copy. The
// entry stays when the program ends, so the key starts the program then. Nothing of the user's
// own shortcuts is touched: ours is the entry at our path, or one named "PimVorra" that runs
// --toggle, and the list keeps every other entry in its order.
#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.hpp"
#include "framework/shortcut.hpp"
#include "platform/linux/services/desktop_keybindings.hpp"

namespace pv::gtk {

inline constexpr const char* kGnomeShortcutName = "PimVorra";
inline constexpr const char* kGnomeShortcutPath =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/pimvorra/";

class GnomeCustomShortcut final : public ShortcutManager {
 public:
  // `command` is what the entry runs. The schemas come from `schemas` (null: the system's) and
  // the values go to `backend` (null: the desktop's own store). Fails when gnome-settings-daemon's
  // schemas are not installed.
  static Result<std::shared_ptr<GnomeCustomShortcut>> create(
      std::string command, GSettingsSchemaSource* schemas = nullptr,
      GSettingsBackend* backend = nullptr);
  ~GnomeCustomShortcut() override;
  GnomeCustomShortcut(const GnomeCustomShortcut&) = delete;
  GnomeCustomShortcut& operator=(const GnomeCustomShortcut&) = delete;

  // Writes our entry (appended to the list when it is not there). Refused when the text cannot be
  // read, or when one of GNOME's own keybindings (the window manager's, the shell's, mutter's,
  // the media keys') or another custom shortcut holds the combination: the desktop would never
  // run the command then. The refusal names the holder.
  Result<void> register_shortcut(std::string_view text) override;
  // Takes our entry out of the list and clears it.
  Result<void> unregister_all() override;
  std::vector<Shortcut> registered() const override { return registered_; }
  // The desktop runs the command instead; the handler is never called.
  void set_handler(Handler /*handler*/) override {}

 private:
  GnomeCustomShortcut(std::string command, GSettingsSchemaSource* schemas,
                      GSettingsBackend* backend, GSettings* media_keys,
                      GSettingsSchema* entry_schema);
  GSettings* entry_at(const std::string& path) const;
  bool is_ours(const std::string& path) const;
  // What holds the combination ("“Activate the window menu”", "the custom shortcut “Terminal”"),
  // or nothing.
  std::optional<std::string> holder_of(const Hotkey& hotkey) const;

  std::string command_;
  GSettingsBackend* backend_;
  GSettings* media_keys_;
  GSettingsSchema* entry_schema_;
  DesktopKeybindings gnome_keys_;
  std::vector<Shortcut> registered_;
};

}  // namespace pv::gtk
