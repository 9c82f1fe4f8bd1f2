// The tray item on the session bus: with a StatusNotifier watcher running (ayatana's application
// service), the item registers and its menu is readable and clickable over D-Bus; without one the
// tray still builds (the XEmbed fallback). Run inside scripts/desktop-session.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "desktop_harness.hpp"
#include "framework/tray.hpp"
#include "lib/tray_handlers.hpp"

// GTK runs inside this test process here; fontconfig and JavaScriptCore keep caches for the
// process's life, which LeakSanitizer would report at exit. Our own code is not suppressed.
extern "C" const char* __lsan_default_suppressions() {
  // One pattern per line; LeakSanitizer drops a leak when a pattern matches a function, source
  // file or library in its allocation stack.
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}

namespace pv {
namespace {

constexpr const char* kWatcherBinary =
    "/usr/libexec/ayatana-indicator-application/ayatana-indicator-application-service";

// A variable that is set but empty counts as missing, so both the display and the bus address must
// hold text.
bool have_session() {
  return std::getenv("DISPLAY") && *std::getenv("DISPLAY") &&
         std::getenv("DBUS_SESSION_BUS_ADDRESS") && *std::getenv("DBUS_SESSION_BUS_ADDRESS");
}

// The item lives in this process and answers on this main loop, so every call is made
// asynchronously and the loop turns until the reply is in.
GVariant* call(GDBusConnection* bus, const std::string& name, const std::string& path,
               const char* iface, const char* method, GVariant* args, const char* reply) {
  // Lives on this stack frame and is filled in by the callback, so the frame must not end before
  // the callback has run.
  struct Pending {
    bool done = false;
    GVariant* value = nullptr;
  } pending;
  // The call gives up after 3000 ms, less than the 5 s the loop below may turn, so a peer that
  // stays silent ends in an error callback while `pending` still exists. A non-null `reply` makes
  // a result of another type an error too.
  g_dbus_connection_call(
      bus, name.c_str(), path.c_str(), iface, method, args, reply ? G_VARIANT_TYPE(reply) : nullptr,
      G_DBUS_CALL_FLAGS_NONE, 3000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        GError* error = nullptr;
        // Null on error, so callers see a failed call, a timeout and a wrong reply type alike as a
        // null result. Otherwise the caller owns the reference.
        p->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (error) g_error_free(error);
        p->done = true;
      },
      &pending);
  desktop::spin_main_loop_until([&] { return pending.done; }, std::chrono::seconds(5));
  return pending.value;
}

// Reads one property through the standard Properties interface. The result is the inner value with
// its own reference, which the caller must unref; null means the call failed.
GVariant* property(GDBusConnection* bus, const std::string& name, const std::string& path,
                   const char* iface, const char* prop) {
  GVariant* reply = call(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", iface, prop), "(v)");
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  // Unpacking "v" takes a new reference to the inner value, so it outlives the reply released
  // next.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

std::vector<std::string> registered_items(GDBusConnection* bus) {
  std::vector<std::string> items;
  GVariant* value = property(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                             "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems");
  if (!value) return items;
  GVariantIter iter;
  g_variant_iter_init(&iter, value);
  // "&s" lends a pointer into `value`, which is why each string is copied into the vector before
  // `value` is released.
  const char* item = nullptr;
  while (g_variant_iter_next(&iter, "&s", &item)) items.emplace_back(item);
  g_variant_unref(value);
  return items;
}

// One top-level menu item as read over D-Bus; label and type stay empty when the reply does not
// carry them.
struct MenuEntry {
  int id;
  std::string label;
  std::string type;
};

// Asks for the layout below the root (id 0) at unlimited depth (-1), but keeps only the root's
// direct children, in menu order. A failed call gives an empty list, which a polling caller can
// simply retry.
std::vector<MenuEntry> menu_entries(GDBusConnection* bus, const std::string& name,
                                    const std::string& path) {
  std::vector<MenuEntry> entries;
  const char* props[] = {"label", "type", nullptr};
  GVariant* reply = call(bus, name, path, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii^as)", 0, -1, props), "(u(ia{sv}av))");
  if (!reply) return entries;
  guint32 revision = 0;
  gint32 root_id = 0;
  GVariant* root_props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(reply, "(u(i@a{sv}@av))", &revision, &root_id, &root_props, &children);
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* child = nullptr;
  // Each child arrives boxed in a variant, and "v" hands over a new reference on every turn, so
  // the loop releases it itself.
  while (g_variant_iter_next(&iter, "v", &child)) {
    gint32 id = 0;
    GVariant* child_props = nullptr;
    GVariant* grand = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &id, &child_props, &grand);
    MenuEntry entry{id, "", ""};
    const char* text = nullptr;
    // The text is borrowed from `child_props` and must be copied before that is released below.
    if (g_variant_lookup(child_props, "label", "&s", &text)) entry.label = text;
    if (g_variant_lookup(child_props, "type", "&s", &text)) entry.type = text;
    entries.push_back(entry);
    g_variant_unref(child_props);
    g_variant_unref(grand);
    g_variant_unref(child);
  }
  g_variant_unref(root_props);
  g_variant_unref(children);
  g_variant_unref(reply);
  return entries;
}

// The callbacks keep a reference to `chosen` and the pointer `clicks`, so both must outlive the
// tray; the tests declare them before it, and so destroy them after it.
TrayConfig program_tray(std::vector<std::string>& chosen,
                        std::vector<TrayIconEvent>* clicks = nullptr) {
  TrayConfig config;
  config.icon_width = 32;
  config.icon_height = 32;
  // Four bytes for each pixel: 32 * 32 * 4 = 4096, the size the test later expects of the icon on
  // the bus.
  config.icon_rgba.assign(32 * 32 * 4, 0x80);
  config.menu = tray_menu();
  HotkeyStatus in_force;
  in_force.active = true;
  in_force.hotkey = "Alt+Space";
  config.tooltip = tray_tooltip(in_force);
  // Left clicks go to `on_icon` rather than opening the menu; the test checks this as ItemIsMenu
  // being false and Activate arriving as a click.
  config.menu_on_left_click = false;
  config.on_menu = [&chosen](const TrayMenuEvent& event) { chosen.push_back(event.id); };
  if (clicks) config.on_icon = [clicks](const TrayIconEvent& event) { clicks->push_back(event); };
  return config;
}

// Gives each test its own reference to the session bus and, if it asks for one, a watcher process
// that ends with the test.
class TrayDbus : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping has to come before gtk_init, which ends the whole process when it cannot open a
    // display.
    if (!have_session()) GTEST_SKIP() << "no X display or session bus";
    gtk_init(nullptr, nullptr);
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus_, nullptr);
  }
  // Also runs after a skipped SetUp, when no watcher was started and `bus_` is still null.
  void TearDown() override {
    stop_watcher();
    if (bus_) g_object_unref(bus_);
  }

  void start_watcher() {
    char* argv[] = {const_cast<char*>(kWatcherBinary), nullptr};
    ASSERT_EQ(posix_spawn(&watcher_, kWatcherBinary, nullptr, nullptr, argv, environ), 0);
    // A successful spawn only means the process exists; items can register once it owns the
    // watcher name, so wait for that.
    ASSERT_TRUE(desktop::spin_main_loop_until(
        [&] { return name_has_owner("org.kde.StatusNotifierWatcher"); }, std::chrono::seconds(10)))
        << "the watcher did not come up";
  }
  void stop_watcher() {
    if (watcher_ <= 0) return;
    kill(watcher_, SIGTERM);
    int status = 0;
    // Waits for the process to be gone, not just signalled, since the fallback test needs the
    // watcher name to be free. Setting the pid to 0 afterwards makes a second call do nothing.
    waitpid(watcher_, &status, 0);
    watcher_ = 0;
  }
  bool name_has_owner(const char* name) {
    GVariant* reply =
        call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
             "NameHasOwner", g_variant_new("(s)", name), "(b)");
    // A failed call reads as "no owner", which lets start_watcher keep polling.
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
  }

  GDBusConnection* bus_ = nullptr;
  // 0 while no watcher is running.
  pid_t watcher_ = 0;
};

TEST_F(TrayDbus, TheMenuIsOnTheSessionBusAndItsItemsWork) {
  start_watcher();
  std::vector<std::string> chosen;
  std::vector<TrayIconEvent> clicks;
  auto tray = build_system_tray(program_tray(chosen, &clicks));
  ASSERT_TRUE(tray) << tray.error();

  std::vector<std::string> items;
  // Registration needs this process's main loop, so the list is polled while the loop turns; the
  // last answer stays in `items` for use below.
  ASSERT_TRUE(desktop::spin_main_loop_until(
      [&] {
        items = registered_items(bus_);
        return !items.empty();
      },
      std::chrono::seconds(10)))
      << "the item never registered with the watcher";
  EXPECT_TRUE(desktop::spin_main_loop_until([&] { return (*tray)->is_status_notifier(); },
                                            std::chrono::seconds(5)));

  // "<bus name>/<object path>"
  const std::string item = items.front();
  // The slash stays with the path: ":1.42/a/b" gives the name ":1.42" and the path "/a/b".
  const auto slash = item.find('/');
  ASSERT_NE(slash, std::string::npos) << item;
  const std::string name = item.substr(0, slash);
  const std::string path = item.substr(slash);

  GVariant* title = property(bus_, name, path, "org.kde.StatusNotifierItem", "Title");
  ASSERT_NE(title, nullptr);
  EXPECT_STREQ(g_variant_get_string(title, nullptr), "PimVorra \u2014 Alt+Space to search");
  g_variant_unref(title);

  // The host shows the tooltip, and its left click calls Activate: the icon's left click, at
  // the release of the button, which shows the main window.
  GVariant* tooltip = property(bus_, name, path, "org.kde.StatusNotifierItem", "ToolTip");
  ASSERT_NE(tooltip, nullptr) << "no ToolTip";
  const char* tip_title = nullptr;
  const char* tip_text = nullptr;
  // The null arguments skip the icon name and icon pixmaps. Both texts are borrowed from
  // `tooltip`, so they are compared before it is released.
  g_variant_get(tooltip, "(&s@a(iiay)&s&s)", nullptr, nullptr, &tip_title, &tip_text);
  EXPECT_STREQ(tip_title, "PimVorra \u2014 Alt+Space to search");
  g_variant_unref(tooltip);
  GVariant* is_menu = property(bus_, name, path, "org.kde.StatusNotifierItem", "ItemIsMenu");
  ASSERT_NE(is_menu, nullptr);
  EXPECT_FALSE(g_variant_get_boolean(is_menu));
  g_variant_unref(is_menu);
  // Sends a click at position (10, 10) and tells whether the item answered with the expected empty
  // reply.
  const auto click = [&](const char* method) {
    GVariant* done = call(bus_, name, path, "org.kde.StatusNotifierItem", method,
                          g_variant_new("(ii)", 10, 10), "()");
    if (done) g_variant_unref(done);
    return done != nullptr;
  };
  ASSERT_TRUE(click("Activate"));
  // No further waiting here: the handler must already have run by the time the reply to Activate
  // is in.
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].kind, TrayIconEvent::Kind::Click);
  EXPECT_EQ(clicks[0].button, TrayIconEvent::Button::Left);
  EXPECT_EQ(clicks[0].state, TrayIconEvent::ButtonState::Up);
  // The middle button's SecondaryActivate is answered and is no left click.
  ASSERT_TRUE(click("SecondaryActivate"));
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_NE(clicks[1].button, TrayIconEvent::Button::Left);
  GVariant* pixmap = property(bus_, name, path, "org.kde.StatusNotifierItem", "IconPixmap");
  ASSERT_NE(pixmap, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmap), 1u);
  gint32 width = 0, height = 0;
  GVariant* pixels = nullptr;
  g_variant_get_child(pixmap, 0, "(ii@ay)", &width, &height, &pixels);
  EXPECT_EQ(width, 32);
  EXPECT_EQ(height, 32);
  EXPECT_EQ(g_variant_n_children(pixels), 32u * 32u * 4u);
  g_variant_unref(pixels);
  g_variant_unref(pixmap);

  GVariant* menu = property(bus_, name, path, "org.kde.StatusNotifierItem", "Menu");
  ASSERT_NE(menu, nullptr);
  const std::string menu_path = g_variant_get_string(menu, nullptr);
  g_variant_unref(menu);

  std::vector<MenuEntry> entries;
  // Three entries are expected: two items with a separator between them. The layout is read again
  // until it is complete.
  ASSERT_TRUE(desktop::spin_main_loop_until(
      [&] {
        entries = menu_entries(bus_, name, menu_path);
        return entries.size() == 3;
      },
      std::chrono::seconds(5)));
  EXPECT_EQ(entries[0].label, "Open Settings");
  EXPECT_EQ(entries[1].type, "separator");
  EXPECT_EQ(entries[2].label, "Quit PimVorra");

  // Clicking an entry over D-Bus reaches the menu handler with the item's id.
  for (int index : {0, 2}) {
    // The arguments are item id, event type, event data and timestamp. Indexes 0 and 2 pass over
    // the separator at 1, and the ids come from the layout just read.
    GVariant* done = call(
        bus_, name, menu_path, "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", entries[index].id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (done) g_variant_unref(done);
  }
  ASSERT_TRUE(
      desktop::spin_main_loop_until([&] { return chosen.size() == 2; }, std::chrono::seconds(5)));
  EXPECT_EQ(chosen, (std::vector<std::string>{"settings", "quit"}));

  // Removing the tray takes the item off the bus (the watcher itself forgets items only when
  // their connection ends).
  tray->reset();
  // The call fails once no object answers at the path, and property() turns that into the null
  // awaited here.
  EXPECT_TRUE(desktop::spin_main_loop_until(
      [&] {
        GVariant* id = property(bus_, name, path, "org.kde.StatusNotifierItem", "Id");
        if (id) g_variant_unref(id);
        return id == nullptr;
      },
      std::chrono::seconds(5)));
}

TEST_F(TrayDbus, WithoutAWatcherTheTrayFallsBack) {
  // Guards the premise: with a watcher left over from elsewhere on the bus, the item could
  // register and the fallback would not be tested.
  ASSERT_FALSE(name_has_owner("org.kde.StatusNotifierWatcher"));
  std::vector<std::string> chosen;
  auto tray = build_system_tray(program_tray(chosen));
  ASSERT_TRUE(tray) << tray.error();
  // The condition is never true, so the loop turns for the full 500 ms, giving a wrong
  // registration time to show before the check.
  desktop::spin_main_loop_until([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_FALSE((*tray)->is_status_notifier());
}

}  // namespace
}  // namespace pv
