// The hotkey as a GNOME custom keyboard shortcut, against gnome-settings-daemon's own schemas
// (as installed) in a settings store of the test's own: the entry it writes, that it keeps the
// user's shortcuts and finds its own again, that it refuses what GNOME's own keybindings or the
// user's other shortcuts hold, and the lines other desktops are told to bind. No display is
// needed.
#include "platform/linux/services/gnome_shortcut.hpp"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gsettingsbackend.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/hotkey_text.hpp"
#include "platform/linux/gtk/session_hotkey.hpp"
#include "support/temp_dir.hpp"

namespace pv::gtk {
namespace {

constexpr const char* kListSchema = "org.gnome.settings-daemon.plugins.media-keys";
// This schema has no fixed path, so a GSettings made on it needs the path of one entry, while the
// list schema is opened without one.
constexpr const char* kEntrySchema =
    "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
constexpr const char* kUserPath =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/";
constexpr const char* kCommand = "/opt/pv/pimvorra --toggle";

std::vector<std::string> strv(GSettings* settings, const char* key) {
  std::vector<std::string> out;
  gchar** values = g_settings_get_strv(settings, key);
  for (gchar** v = values; *v != nullptr; ++v) out.emplace_back(*v);
  g_strfreev(values);
  return out;
}

// GSettings wants a null-terminated array. The pointers borrow from values, which outlives the
// call; an empty vector writes an empty list.
void set_strv(GSettings* settings, const char* key, const std::vector<std::string>& values) {
  std::vector<const gchar*> list;
  for (const auto& v : values) list.push_back(v.c_str());
  list.push_back(nullptr);
  g_settings_set_strv(settings, key, list.data());
}

// Entry{} has three empty strings, which is also how an entry reads when nothing is stored at its
// path, so comparing with it shows that an entry is gone.
struct Entry {
  std::string name, command, binding;
  friend bool operator==(const Entry&, const Entry&) = default;
};

std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << "{" << e.name << ", " << e.command << ", " << e.binding << "}";
}

// The memory backend is shared by the fixture's own GSettings and the shortcut under test, so each
// sees what the other writes, and the settings of whoever runs the tests stay untouched. Each test
// gets a new fixture object and with it an empty store.
class GnomeShortcut : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = g_settings_schema_source_get_default();
    GSettingsSchema* list =
        source_ ? g_settings_schema_source_lookup(source_, kListSchema, TRUE) : nullptr;
    // A skip here keeps the test body from running, but TearDown still runs, hence its null
    // checks. The default source belongs to GLib and is not released there.
    if (list == nullptr) GTEST_SKIP() << "gnome-settings-daemon's schemas are not installed";
    list_ = g_settings_new_full(list, backend_, nullptr);
    g_settings_schema_unref(list);
    entry_schema_ = g_settings_schema_source_lookup(source_, kEntrySchema, TRUE);
    // One shortcut of the user's own, which nothing here may change.
    write_entry(kUserPath, {"Terminal", "xterm", "<Super>t"});
    set_strv(list_, "custom-keybindings", {kUserPath});
  }
  void TearDown() override {
    if (list_) g_object_unref(list_);
    if (entry_schema_) g_settings_schema_unref(entry_schema_);
    g_object_unref(backend_);
  }

  // Each call makes a new object on the same store, which is how a test plays a later run of the
  // program. If create fails, the test is marked as failed and the result is null.
  std::shared_ptr<GnomeCustomShortcut> make() {
    auto made = GnomeCustomShortcut::create(kCommand, source_, backend_);
    EXPECT_TRUE(made) << made.error();
    return made ? *made : nullptr;
  }
  Entry entry(const std::string& path) {
    GSettings* s = g_settings_new_full(entry_schema_, backend_, path.c_str());
    auto text = [&](const char* key) {
      gchar* v = g_settings_get_string(s, key);
      std::string out = v;
      g_free(v);
      return out;
    };
    Entry e{text("name"), text("command"), text("binding")};
    g_object_unref(s);
    return e;
  }
  // Writes the three values only. The entry's path also has to be in custom-keybindings to count
  // as a shortcut, and callers see to that themselves.
  void write_entry(const std::string& path, const Entry& e) {
    GSettings* s = g_settings_new_full(entry_schema_, backend_, path.c_str());
    g_settings_set_string(s, "name", e.name.c_str());
    g_settings_set_string(s, "command", e.command.c_str());
    g_settings_set_string(s, "binding", e.binding.c_str());
    g_object_unref(s);
  }
  std::vector<std::string> listed() { return strv(list_, "custom-keybindings"); }

  GSettingsBackend* backend_ = g_memory_settings_backend_new();
  GSettingsSchemaSource* source_ = nullptr;
  GSettings* list_ = nullptr;
  GSettingsSchema* entry_schema_ = nullptr;
  const Entry user_{"Terminal", "xterm", "<Super>t"};
};

TEST_F(GnomeShortcut, OursIsAppendedKeptInStepAndRemovedAloneLeavingTheUsersShortcuts) {
  auto gnome = make();
  ASSERT_TRUE(gnome);
  ASSERT_TRUE(gnome->register_shortcut("Ctrl+Shift+K"));
  EXPECT_EQ(listed(), (std::vector<std::string>{kUserPath, kGnomeShortcutPath}));
  EXPECT_EQ(entry(kGnomeShortcutPath), (Entry{"PimVorra", kCommand, "<Control><Shift>k"}));
  ASSERT_EQ(gnome->registered().size(), 1u);
  EXPECT_EQ(gnome->registered()[0].text, "Ctrl+Shift+K");

  // A change (as change_hotkey makes it): one entry of ours, with the new key.
  ASSERT_TRUE(gnome->unregister_all());
  EXPECT_EQ(listed(), std::vector<std::string>{kUserPath});
  // Removing has two parts, taking the path out of the list and clearing the values; values left
  // behind at the path would show here.
  EXPECT_EQ(entry(kGnomeShortcutPath), Entry{});
  ASSERT_TRUE(gnome->register_shortcut("Super+F5"));
  EXPECT_EQ(listed(), (std::vector<std::string>{kUserPath, kGnomeShortcutPath}));
  EXPECT_EQ(entry(kGnomeShortcutPath).binding, "<Super>F5");

  // A later run finds its entry again instead of adding a second one.
  auto again = make();
  // The new object knows nothing of the first, so it has to recognise the entry from the store.
  // The key is written by its keysym name, Page_Up for PageUp.
  ASSERT_TRUE(again->register_shortcut("Ctrl+Alt+PageUp"));
  EXPECT_EQ(listed(), (std::vector<std::string>{kUserPath, kGnomeShortcutPath}));
  EXPECT_EQ(entry(kGnomeShortcutPath).binding, "<Control><Alt>Page_Up");
  EXPECT_EQ(entry(kUserPath), user_);
}

TEST_F(GnomeShortcut, AnEntryNamedForUsThatRunsTheToggleIsOurs) {
  const std::string made_by_hand =
      "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom1/";
  const std::string other_toggle =
      "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom2/";
  // Ours by name and command together: the program's path is another one and quoted, yet it runs
  // the toggle. The Player entry below also ends in --toggle but has another name, so it must be
  // left alone.
  write_entry(made_by_hand, {"PimVorra", "'/old place/pimvorra' --toggle", "<Super>space"});
  write_entry(other_toggle, {"Player", "player --toggle", "<Super>p"});
  // The last element is no valid settings path, and GLib does not allow opening a GSettings on it.
  // It has to be passed over and still kept in the list.
  set_strv(list_, "custom-keybindings", {kUserPath, made_by_hand, other_toggle, "not a path"});
  auto gnome = make();
  ASSERT_TRUE(gnome->register_shortcut("Ctrl+Shift+K"));
  EXPECT_EQ(listed(),
            (std::vector<std::string>{kUserPath, made_by_hand, other_toggle, "not a path"}));
  // The entry is rewritten where it stands: new command and key, same path and position, and no
  // second entry at kGnomeShortcutPath.
  EXPECT_EQ(entry(made_by_hand), (Entry{"PimVorra", kCommand, "<Control><Shift>k"}));
  ASSERT_TRUE(gnome->unregister_all());
  EXPECT_EQ(listed(), (std::vector<std::string>{kUserPath, other_toggle, "not a path"}));
  EXPECT_EQ(entry(other_toggle), (Entry{"Player", "player --toggle", "<Super>p"}));
  EXPECT_EQ(entry(kUserPath), user_);
}

// GNOME grabs its own keys before gnome-settings-daemon grabs a custom shortcut's, so a key that
// one of its keybindings holds would never run our command: it is refused, naming the holder.
TEST_F(GnomeShortcut, AKeyGnomeKeepsForItselfIsRefusedAsTakenNamingWhatHoldsIt) {
  struct Case {
    const char* schema;
    const char* key;
    std::vector<std::string> bound;  // the key's accelerators
    const char* hotkey;
    const char* holder;  // empty: not refused
  };
  // Between them the cases vary letter case, <Mod1> for <Alt> and <Primary> for <Control>, a
  // second accelerator in the list, an extra modifier that makes it a different key, and a holder
  // that was moved to another key or unbound.
  const Case cases[] = {
      {"org.gnome.desktop.wm.keybindings",
       "activate-window-menu",
       {"<Alt>space"},
       "Alt+Space",
       "\u201cActivate the window menu\u201d"},  // GNOME's default
      {"org.gnome.desktop.wm.keybindings",
       "activate-window-menu",
       {"<Alt>space"},
       "alt+SPACE",
       "\u201cActivate the window menu\u201d"},
      {"org.gnome.desktop.wm.keybindings",
       "activate-window-menu",
       {"<Mod1>Space", "<Super>m"},
       "Alt+Space",
       "\u201cActivate the window menu\u201d"},
      {"org.gnome.desktop.wm.keybindings",
       "activate-window-menu",
       {"<Alt>space"},
       "Ctrl+Alt+Space",
       ""},
      // The user moved the window menu.
      {"org.gnome.desktop.wm.keybindings", "activate-window-menu", {"<Super>F12"}, "Alt+Space", ""},
      {"org.gnome.desktop.wm.keybindings", "activate-window-menu", {}, "Alt+Space", ""},
      {"org.gnome.shell.keybindings",
       "toggle-overview",
       {"<Super>s"},
       "Super+S",
       "\u201cKeybinding to open the overview\u201d"},
      {"org.gnome.mutter.keybindings",
       "toggle-tiled-left",
       {"<Super>Left"},
       "Super+Left",
       "\u201cView split on left\u201d"},
      {"org.gnome.mutter.wayland.keybindings",
       "switch-to-session-1",
       {"<Primary><Alt>F1"},
       "Ctrl+Alt+F1",
       "\u201cSwitch to VT 1\u201d"},
      {"org.gnome.settings-daemon.plugins.media-keys",
       "screensaver",
       {"<Super>l"},
       "Super+L",
       "\u201cLock screen\u201d"},
      {"org.gnome.settings-daemon.plugins.media-keys",
       "screensaver",
       {"<Control><Alt>l"},
       "Super+L",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.hotkey) + " with " + c.key + " on " +
                 (c.bound.empty() ? "nothing" : c.bound.front()));
    GSettingsSchema* schema = g_settings_schema_source_lookup(source_, c.schema, TRUE);
    if (schema == nullptr) {
      ADD_FAILURE() << c.schema << " is not installed";
      continue;
    }
    GSettings* keys = g_settings_new_full(schema, backend_, nullptr);
    g_settings_schema_unref(schema);
    // Written before make(), so the binding is there whether the shortcut reads it on creation or
    // on registering.
    set_strv(keys, c.key, c.bound);
    auto gnome = make();
    auto registered = gnome->register_shortcut(c.hotkey);
    const bool refused = *c.holder != '\0';
    EXPECT_EQ(registered.has_value(), !refused);
    // error() may be read only when there is no value, so both conditions are needed. For
    // "alt+SPACE" the message begins with "Alt+Space", the hotkey parsed and formatted again.
    if (refused && !registered) {
      EXPECT_EQ(registered.error(), format_hotkey(parse_hotkey(c.hotkey).value()) + " " +
                                        std::string(kShortcutTakenText) + " (GNOME keeps it for " +
                                        c.holder + ")");
      EXPECT_EQ(listed(), std::vector<std::string>{kUserPath});
      EXPECT_TRUE(gnome->registered().empty());
    } else if (registered) {
      EXPECT_EQ(entry(kGnomeShortcutPath).command, kCommand);
    }
    // Also runs after a refusal, where there is nothing to remove and it must still succeed.
    ASSERT_TRUE(gnome->unregister_all());
    // The cases share one store, so the key goes back to its default; otherwise this binding would
    // still be in force for the next ones.
    g_settings_reset(keys, c.key);
    g_object_unref(keys);
  }
}

TEST_F(GnomeShortcut, AKeyAnotherCustomShortcutHoldsIsRefusedButOurOwnIsNot) {
  auto gnome = make();
  // Clashes with the "<Super>t" that SetUp stored for the user's entry, whose name the message has
  // to give.
  const auto refused = gnome->register_shortcut("Super+T");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::string("Super+T ") + std::string(kShortcutTakenText) +
                                 " (GNOME keeps it for the custom shortcut \u201cTerminal\u201d)");
  EXPECT_EQ(listed(), std::vector<std::string>{kUserPath});

  // Our entry holds the key from an earlier run: registering it again is no conflict.
  ASSERT_TRUE(gnome->register_shortcut("Ctrl+Shift+K"));
  auto again = make();
  // The lower-case spelling parses to the same hotkey, so the stored binding stays as it was.
  EXPECT_TRUE(again->register_shortcut("ctrl+shift+k"));
  EXPECT_EQ(entry(kGnomeShortcutPath).binding, "<Control><Shift>k");
  EXPECT_EQ(entry(kUserPath), user_);
}

TEST_F(GnomeShortcut, WithoutTheSchemasThereIsNoGnomeShortcut) {
  // A schema folder with the desktop's window manager keys and nothing of gnome-settings-daemon.
  test::TempDir schemas;
  {
    std::ofstream xml(schemas.path() / "org.gnome.desktop.wm.keybindings.gschema.xml");
    xml << R"(<schemalist><schema id="org.gnome.desktop.wm.keybindings"
        path="/org/gnome/desktop/wm/keybindings/"><key name="activate-window-menu" type="as">
        <default>['&lt;Alt&gt;space']</default></key></schema></schemalist>)";
  }
  const std::string compile = "glib-compile-schemas " + schemas.path().string();
  // GLib loads schemas only in compiled form, so the XML has to go through glib-compile-schemas,
  // which must be on the PATH.
  ASSERT_EQ(std::system(compile.c_str()), 0);
  GError* error = nullptr;
  // The null parent keeps lookups inside this folder. With the default source as parent, the
  // installed schemas would be found and the test would show nothing.
  GSettingsSchemaSource* none =
      g_settings_schema_source_new_from_directory(schemas.path().c_str(), nullptr, TRUE, &error);
  ASSERT_NE(none, nullptr) << (error ? error->message : "");
  auto made = GnomeCustomShortcut::create(kCommand, none, backend_);
  EXPECT_FALSE(made);
  g_settings_schema_source_unref(none);
}

TEST(DesktopHotkeyLines, TheToggleCommandAndTheLinesToBindIt) {
  EXPECT_EQ(toggle_command("/usr/bin/pimvorra"), "/usr/bin/pimvorra --toggle");
  // The space calls for quotes, and inside single quotes an apostrophe is written by closing them,
  // adding an escaped one and opening them again.
  EXPECT_EQ(toggle_command("/home/a b/it's/pimvorra"), R"('/home/a b/it'\''s/pimvorra' --toggle)");
  struct Case {
    const char* desktop;
    const char* hotkey;
    const char* line;
  };
  // sway joins modifiers with plus signs and takes Super as Mod4; Hyprland has them in capitals
  // with spaces between, then the key after a comma. An empty line is expected for LXQt and for a
  // hotkey with an unknown key.
  const Case cases[] = {
      {"sway", "Ctrl+Shift+K", "bindsym Ctrl+Shift+k exec /p --toggle"},
      {"sway", "alt+space", "bindsym Alt+space exec /p --toggle"},
      {"sway", "Super+F5", "bindsym Mod4+F5 exec /p --toggle"},
      {"Hyprland", "Ctrl+Alt+PageDown", "bind = CTRL ALT, Page_Down, exec, /p --toggle"},
      {"Hyprland", "Ctrl+/", "bind = CTRL, slash, exec, /p --toggle"},
      {"LXQt", "Ctrl+Shift+K", ""},
      {"sway", "Ctrl+NoSuchKey", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.desktop) + " " + c.hotkey);
    EXPECT_EQ(desktop_bind_line(c.desktop, c.hotkey, "/p --toggle"), c.line);
  }
  EXPECT_EQ(gnome_accelerator(parse_hotkey("Ctrl+Alt+Shift+Super+Enter").value()),
            "<Control><Alt><Shift><Super>Return");
}

}  // namespace
}  // namespace pv::gtk
