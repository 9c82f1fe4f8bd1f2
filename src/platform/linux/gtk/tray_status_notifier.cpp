// The tray icon as a StatusNotifier item of our own on the session bus (org.kde.StatusNotifierItem,
// its menu beside it through libdbusmenu), registered with the StatusNotifier watcher; while no
// watcher is there, an XEmbed icon (a GtkStatusIcon) takes its place. The item is ours rather
// than an indicator library's because a host's left click calls the item's Activate, which is
// where the program shows its main window, and hosts show the item's ToolTip; the XEmbed icon
// sees the pointer buttons itself: the left button's release is the icon event, the right
// button's press opens the menu.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "framework/log.hpp"
#include "framework/tray.hpp"

namespace pv {
namespace {

// Puts a tray item on the session bus in steps that the main loop drives, and swaps an XEmbed icon
// in and out as the watcher goes and comes. build makes what needs no bus (pixels, PNG, menus,
// interface description) and asks for the connection; on_bus then exports the item, claims its
// name and watches for the watcher. The name and the watcher may arrive in either order, so both
// callbacks end in try_register, which acts once both are there. An accepted registration drops
// the XEmbed icon, while a failure or a vanished watcher shows it. The callbacks hold a bare
// pointer to the tray, so the destructor has to end them all.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Used twice, and both must agree: the menu server exports the menu here, and the item's Menu
// property sends the host here.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// Both the PNG's base name and the IconName property: a host joins it with IconThemePath to find
// the file.
constexpr const char* kIconName = "pimvorra-tray";

// GDBus holds callers to this description, so on_method and on_property see only what is declared
// here, with arguments of the declared types. A property added here needs a branch in on_property
// that returns the same type.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

class TrayImpl final : public Tray {
 public:
  explicit TrayImpl(TrayConfig config) : config_(std::move(config)) {}
  ~TrayImpl() override;

  Result<void> build();
  Result<void> set_tooltip(const std::string& text) override;
  // False right after build as well, since registered_ waits for the watcher's reply.
  bool is_status_notifier() const override { return registered_ && !status_icon_; }

 private:
  Result<void> write_icon();
  void build_menus();
  // The session bus has come (or could not be had): the item goes on it.
  static void on_bus(GObject*, GAsyncResult* result, gpointer self);
  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer self);
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self);
  static void on_registered(GObject* source, GAsyncResult* result, gpointer self);
  // Registers with the watcher once the item's name is ours and a watcher is there.
  void try_register();
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                        gpointer self);
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* property, GError**, gpointer self);
  GVariant* tooltip_value() const;
  GVariant* icon_pixmap_value() const;

  void show_status_icon();
  void drop_status_icon();
  static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer self);
  static void on_item(GtkMenuItem* item, gpointer self);
  static void on_menu_item(DbusmenuMenuitem* item, guint timestamp, gpointer self);
  void icon_event(TrayIconEvent event) {
    if (config_.on_icon) config_.on_icon(event);
  }
  void menu_event(const char* id) {
    if (id && config_.on_menu) config_.on_menu(TrayMenuEvent{id});
  }

  // Its tooltip changes with set_tooltip and is read afresh for each property request and each new
  // XEmbed icon; the rest stays as given.
  TrayConfig config_;
  std::filesystem::path icon_dir_;
  GdkPixbuf* pixbuf_ = nullptr;
  GtkWidget* menu_ = nullptr;
  DbusmenuServer* menu_server_ = nullptr;
  GtkStatusIcon* status_icon_ = nullptr;

  // Shared by the request for the bus and the registration call, so one cancel ends both.
  GCancellable* cancellable_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  // Zero means not made yet, for this and the two ids below; the destructor skips those.
  guint object_id_ = 0;
  guint name_id_ = 0;
  guint watch_id_ = 0;
  std::string bus_name_;
  // Together with watcher_present_ this gates try_register; registered_ turns true only on the
  // watcher's reply.
  bool name_owned_ = false;
  bool watcher_present_ = false;
  bool registered_ = false;
};

TrayImpl::~TrayImpl() {
  if (cancellable_) {
    // Cancelled calls still run their callbacks later, when this object is gone. They then carry
    // the cancelled error, which on_bus and on_registered test for before they use their self
    // pointer.
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  // The watch, the name and the object end while bus_ still holds the connection, so no bus
  // callback is left with a pointer to this tray.
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  if (name_id_) g_bus_unown_name(name_id_);
  if (bus_ && object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
  if (bus_) g_object_unref(bus_);
  if (node_) g_dbus_node_info_unref(node_);
  if (menu_server_) g_object_unref(menu_server_);
  drop_status_icon();
  if (menu_) gtk_widget_destroy(menu_);
  if (pixbuf_) g_object_unref(pixbuf_);
  std::error_code ec;
  if (!icon_dir_.empty()) std::filesystem::remove_all(icon_dir_, ec);
}

Result<void> TrayImpl::build() {
  // Rejects an icon whose buffer is not exactly width times height times 4 bytes, such as 32 by 32
  // with anything but 4096. icon_pixmap_value relies on this when it walks the pixels in fours.
  if (config_.icon_width <= 0 || config_.icon_height <= 0 ||
      config_.icon_rgba.size() != static_cast<std::size_t>(config_.icon_width) *
                                      static_cast<std::size_t>(config_.icon_height) * 4) {
    return fail("the tray icon's pixels do not match its size");
  }
  GBytes* bytes = g_bytes_new(config_.icon_rgba.data(), config_.icon_rgba.size());
  pixbuf_ = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, config_.icon_width,
                                      config_.icon_height, config_.icon_width * 4);
  // g_bytes_new copied the pixels and the pixbuf keeps its own reference to that copy, so ours can
  // go at once.
  g_bytes_unref(bytes);
  if (!pixbuf_) return fail("the tray icon could not be made");
  if (auto written = write_icon(); !written) return written;
  build_menus();

  GError* error = nullptr;
  node_ = g_dbus_node_info_new_for_xml(kItemXml, &error);
  if (!node_) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail("the tray item could not be described: " + text);
  }
  // The count lives as long as the process, so a second tray, or one rebuilt later, does not reuse
  // a name. In process 4321 the first tray is org.kde.StatusNotifierItem-4321-1 and the next ends
  // in -2.
  static int count = 0;
  bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", getpid(), ++count);
  cancellable_ = g_cancellable_new();
  // Returns before the bus is there, so success from build does not mean that an icon is showing
  // yet. Trouble from here on is not reported to the caller: it is logged and the XEmbed icon
  // takes over.
  g_bus_get(G_BUS_TYPE_SESSION, cancellable_, &TrayImpl::on_bus, this);
  return {};
}

// Needs pixbuf_, so build calls it after the pixels are loaded.
Result<void> TrayImpl::write_icon() {
  // A StatusNotifier host that reads the icon by name finds it in a theme folder of ours; the
  // others take the pixels (IconPixmap).
  const std::string base = g_get_user_runtime_dir();
  std::string pattern = (std::filesystem::path(base) / "pimvorra-tray-XXXXXX").string();
  // mkdtemp turns the X's into the real folder name in place; if the runtime folder will not take
  // it, the temporary directory is tried with a fresh pattern.
  if (!::mkdtemp(pattern.data())) {
    pattern = (std::filesystem::temp_directory_path() / "pimvorra-tray-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return fail("no folder for the tray icon");
  }
  // Kept before saving, so that the destructor clears the folder away even when the PNG cannot be
  // written.
  icon_dir_ = pattern;
  const std::string file = (icon_dir_ / (std::string(kIconName) + ".png")).string();
  GError* error = nullptr;
  if (!gdk_pixbuf_save(pixbuf_, file.c_str(), "png", &error, nullptr)) {
    std::string text = fmt::format("the tray icon could not be written: {}",
                                   error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return fail(text);
  }
  return {};
}

// Builds both menus in one pass so that they hold the same entries in the same order. Each item
// that can be chosen carries its own copy of the entry's id, so a choice in either menu ends in
// menu_event with the same id.
void TrayImpl::build_menus() {
  // The GTK menu for the XEmbed icon and ContextMenu; the same items exported over D-Bus.
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  for (const auto& entry : config_.menu) {
    GtkWidget* item = nullptr;
    DbusmenuMenuitem* exported = dbusmenu_menuitem_new();
    if (entry.kind == TrayMenuItem::Kind::Separator) {
      item = gtk_separator_menu_item_new();
      // A separator is marked by its type alone; it gets no id and no handler, as it cannot be
      // chosen.
      dbusmenu_menuitem_property_set(exported, DBUSMENU_MENUITEM_PROP_TYPE,
                                     DBUSMENU_CLIENT_TYPES_SEPARATOR);
    } else {
      item = gtk_menu_item_new_with_label(entry.text.c_str());
      gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
      gtk_widget_set_name(item, entry.id.c_str());
      g_object_set_data_full(G_OBJECT(item), "pimvorra-id", g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(&TrayImpl::on_item), this);
      dbusmenu_menuitem_property_set(exported, DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
      dbusmenu_menuitem_property_set_bool(exported, DBUSMENU_MENUITEM_PROP_ENABLED,
                                          entry.enabled ? TRUE : FALSE);
      g_object_set_data_full(G_OBJECT(exported), "pimvorra-id", g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(exported, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                       G_CALLBACK(&TrayImpl::on_menu_item), this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    dbusmenu_menuitem_child_append(root, exported);
    // The root took its own reference when the child was appended, so ours is dropped; the same
    // goes for the root once the server has it.
    g_object_unref(exported);
  }
  gtk_widget_show_all(menu_);
  // The server exports itself on the session bus, whose connection is shared within the process.
  // The menu is therefore reachable under the same bus name as the item, as the Menu property
  // assumes.
  menu_server_ = dbusmenu_server_new(kMenuPath);
  dbusmenu_server_set_root(menu_server_, root);
  g_object_unref(root);
}

void TrayImpl::on_bus(GObject*, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (!bus) {
    // Tested before self is touched: a cancelled request means the destructor has run, and then
    // even the fallback icon must not be shown.
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (!cancelled)
      log::debug("pimvorra_lib::tray", "No session bus ({}): showing an XEmbed icon",
                 error ? error->message : "unknown error");
    if (error) g_error_free(error);
    if (!cancelled) static_cast<TrayImpl*>(self)->show_status_icon();
    return;
  }
  auto* tray = static_cast<TrayImpl*>(self);
  // The finish call gave us this reference; the destructor drops it.
  tray->bus_ = bus;
  // The setter slot is null because each property in kItemXml is read-only.
  static const GDBusInterfaceVTable vtable = {
      &TrayImpl::on_method, &TrayImpl::on_property, nullptr, {}};
  // The object goes on the bus before the name is claimed and the watcher told, so that a host
  // asking about the item at once gets an answer.
  tray->object_id_ = g_dbus_connection_register_object(
      bus, kItemPath, g_dbus_node_info_lookup_interface(tray->node_, kItemInterface), &vtable, tray,
      nullptr, &error);
  // Without the object there is nothing to register: no name is claimed and no watch begun, so the
  // XEmbed icon stays for the life of this tray.
  if (!tray->object_id_) {
    log::debug("pimvorra_lib::tray", "The tray item could not go on the bus ({})",
               error ? error->message : "unknown error");
    if (error) g_error_free(error);
    tray->show_status_icon();
    return;
  }
  tray->name_id_ =
      g_bus_own_name_on_connection(bus, tray->bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                   &TrayImpl::on_name_acquired, nullptr, tray, nullptr);
  // GDBus reports the present state first. In a session without a watcher on_watcher_vanished is
  // therefore called soon after this, which is how the XEmbed icon first comes up there.
  tray->watch_id_ = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                   &TrayImpl::on_watcher_appeared,
                                                   &TrayImpl::on_watcher_vanished, tray, nullptr);
}

void TrayImpl::on_name_acquired(GDBusConnection*, const gchar*, gpointer self) {
  auto* tray = static_cast<TrayImpl*>(self);
  tray->name_owned_ = true;
  tray->try_register();
}

void TrayImpl::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
  auto* tray = static_cast<TrayImpl*>(self);
  tray->watcher_present_ = true;
  tray->try_register();
}

// Covers both a session that has no watcher and one whose watcher goes away, say when the panel
// restarts. When it is back, on_watcher_appeared registers the item again and on_registered takes
// the XEmbed icon down.
void TrayImpl::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
  auto* tray = static_cast<TrayImpl*>(self);
  tray->watcher_present_ = false;
  tray->registered_ = false;
  tray->show_status_icon();
}

// Called on each of the two events it waits for. If the name comes first, that call returns here
// because watcher_present_ is false, and the one from on_watcher_appeared sends the request. The
// watcher gets the bus name alone and hosts look for the item at the customary path, so kItemPath
// cannot be changed freely.
void TrayImpl::try_register() {
  if (!name_owned_ || !watcher_present_ || !bus_) return;
  g_dbus_connection_call(bus_, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name_.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable_,
                         &TrayImpl::on_registered, this);
}

void TrayImpl::on_registered(GObject* source, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) {
    // As in on_bus, self may be gone when the call was cancelled. On other errors the XEmbed icon
    // is asked for, which does nothing if it is already up.
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (!cancelled) {
      log::debug("pimvorra_lib::tray",
                 "The StatusNotifier watcher refused the item ({}): showing an XEmbed icon",
                 error ? error->message : "unknown error");
      static_cast<TrayImpl*>(self)->show_status_icon();
    }
    if (error) g_error_free(error);
    return;
  }
  g_variant_unref(reply);
  auto* tray = static_cast<TrayImpl*>(self);
  tray->registered_ = true;
  // Dropped only now, after the watcher has accepted, so the user is not left without an icon
  // while the request is under way.
  tray->drop_status_icon();
}

void TrayImpl::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                         gpointer self) {
  auto* tray = static_cast<TrayImpl*>(self);
  // Copied because the reply below takes over the invocation, and the method's name may go with
  // it. Scroll matches no branch: it is answered and otherwise ignored.
  const std::string name = method;
  // Answered first: a handler may show windows, and the host waits for the reply.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  TrayIconEvent event;
  if (name == "Activate") {  // the host's left click
    event.button = TrayIconEvent::Button::Left;
    tray->icon_event(event);
  } else if (name == "SecondaryActivate") {  // the middle button
    event.button = TrayIconEvent::Button::Middle;
    tray->icon_event(event);
  } else if (name == "ContextMenu") {  // a host that leaves the menu to the item
    event.button = TrayIconEvent::Button::Right;
    event.state = TrayIconEvent::ButtonState::Down;
    // At the pointer; a D-Bus call has no pointer event to place it by.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (tray->menu_)
      gtk_menu_popup(GTK_MENU(tray->menu_), nullptr, nullptr, nullptr, nullptr, 3,
                     GDK_CURRENT_TIME);
    G_GNUC_END_IGNORE_DEPRECATIONS
    tray->icon_event(event);
  }
}

// Moves the alpha byte from the end of each pixel to its front: R, G, B, A of 10, 20, 30, 255
// becomes 255, 10, 20, 30. Working byte by byte gives the same order on any machine.
GVariant* TrayImpl::icon_pixmap_value() const {
  // ARGB32 in network byte order.
  std::string argb(config_.icon_rgba.size(), '\0');
  for (std::size_t i = 0; i + 3 < config_.icon_rgba.size(); i += 4) {
    argb[i] = static_cast<char>(config_.icon_rgba[i + 3]);
    argb[i + 1] = static_cast<char>(config_.icon_rgba[i]);
    argb[i + 2] = static_cast<char>(config_.icon_rgba[i + 1]);
    argb[i + 3] = static_cast<char>(config_.icon_rgba[i + 2]);
  }
  // Copies the bytes, so the local string may go. The new value is floating and the builder takes
  // it over through the @ in the format, so nothing is unreferenced here.
  GVariant* pixels = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  g_variant_builder_add(&builder, "(ii@ay)", config_.icon_width, config_.icon_height, pixels);
  return g_variant_builder_end(&builder);
}

// The tooltip text goes in the title field; the icon name, the pictures and the longer text are
// left empty.
GVariant* TrayImpl::tooltip_value() const {
  return g_variant_new("(s@a(iiay)ss)", "",
                       g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                       config_.tooltip.c_str(), "");
}

// Has a branch for each property declared in kItemXml. The values are returned floating and GDBus
// takes them over.
GVariant* TrayImpl::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* property, GError**, gpointer self) {
  const auto* tray = static_cast<const TrayImpl*>(self);
  const std::string name = property;
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(tray->config_.id.c_str());
  if (name == "Title") return g_variant_new_string(tray->config_.tooltip.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconThemePath") return g_variant_new_string(tray->icon_dir_.c_str());
  if (name == "IconName") return g_variant_new_string(kIconName);
  if (name == "IconPixmap") return tray->icon_pixmap_value();
  if (name == "OverlayIconName" || name == "AttentionIconName") return g_variant_new_string("");
  if (name == "ToolTip") return tray->tooltip_value();
  // Tells the host that the item is more than a menu, so a left click is to call Activate instead
  // of opening the menu.
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

Result<void> TrayImpl::set_tooltip(const std::string& text) {
  // Stored before the signals go out: they carry no text, and a host answers them by reading Title
  // and ToolTip again, both of which come from here. Before the item is on the bus, storing it is
  // enough.
  config_.tooltip = text;
  if (bus_ && object_id_) {
    for (const char* signal : {"NewTitle", "NewToolTip"})
      g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, signal, nullptr,
                                    nullptr);
  }
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (status_icon_) gtk_status_icon_set_tooltip_text(status_icon_, text.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
  return {};
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
void TrayImpl::show_status_icon() {
  // Several paths lead here, for instance a refused registration and then a vanished watcher, so a
  // second call must not make a second icon.
  if (status_icon_) return;
  status_icon_ = gtk_status_icon_new_from_pixbuf(pixbuf_);
  gtk_status_icon_set_tooltip_text(status_icon_, config_.tooltip.c_str());
  gtk_status_icon_set_title(status_icon_, config_.tooltip.c_str());
  g_signal_connect(status_icon_, "button-press-event", G_CALLBACK(&TrayImpl::on_button), this);
  g_signal_connect(status_icon_, "button-release-event", G_CALLBACK(&TrayImpl::on_button), this);
  gtk_status_icon_set_visible(status_icon_, TRUE);
  log::debug("pimvorra_lib::tray", "No StatusNotifier watcher: showing an XEmbed tray icon");
}

// Does nothing when no icon is up, which is the usual case when on_registered or the destructor
// calls it. Clearing the pointer lets show_status_icon make a new one later.
void TrayImpl::drop_status_icon() {
  if (!status_icon_) return;
  gtk_status_icon_set_visible(status_icon_, FALSE);
  g_signal_handlers_disconnect_by_data(status_icon_, this);
  g_object_unref(status_icon_);
  status_icon_ = nullptr;
}
G_GNUC_END_IGNORE_DEPRECATIONS

gboolean TrayImpl::on_button(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
  auto* tray = static_cast<TrayImpl*>(self);
  TrayIconEvent out;
  // Other buttons are left unhandled and reach no callback.
  switch (event->button) {
    case 1:
      out.button = TrayIconEvent::Button::Left;
      break;
    case 2:
      out.button = TrayIconEvent::Button::Middle;
      break;
    case 3:
      out.button = TrayIconEvent::Button::Right;
      break;
    default:
      return FALSE;
  }
  // The second press of a double click has already come as a plain press, so this event follows it
  // and opens no menu of its own.
  if (event->type == GDK_2BUTTON_PRESS) {
    out.kind = TrayIconEvent::Kind::DoubleClick;
    out.state = TrayIconEvent::ButtonState::Down;
  } else if (event->type == GDK_BUTTON_PRESS) {
    out.state = TrayIconEvent::ButtonState::Down;
  } else if (event->type == GDK_BUTTON_RELEASE) {
    out.state = TrayIconEvent::ButtonState::Up;
  } else {
    return FALSE;
  }
  // Only a press opens the menu, so the release that follows does not pop it up again. The
  // callback gets the event in either case: a right click gives Right, Down with the menu and then
  // Right, Up.
  const bool opens_menu =
      event->type == GDK_BUTTON_PRESS &&
      (out.button == TrayIconEvent::Button::Right ||
       (out.button == TrayIconEvent::Button::Left && tray->config_.menu_on_left_click));
  if (opens_menu && tray->menu_) {
    gtk_menu_popup_at_pointer(GTK_MENU(tray->menu_), reinterpret_cast<GdkEvent*>(event));
  }
  tray->icon_event(out);
  return TRUE;
}

void TrayImpl::on_item(GtkMenuItem* item, gpointer self) {
  static_cast<TrayImpl*>(self)->menu_event(
      static_cast<const char*>(g_object_get_data(G_OBJECT(item), "pimvorra-id")));
}

void TrayImpl::on_menu_item(DbusmenuMenuitem* item, guint, gpointer self) {
  static_cast<TrayImpl*>(self)->menu_event(
      static_cast<const char*>(g_object_get_data(G_OBJECT(item), "pimvorra-id")));
}

}  // namespace

Result<std::unique_ptr<Tray>> build_system_tray(TrayConfig config) {
  auto tray = std::make_unique<TrayImpl>(std::move(config));
  // A failed build leaves some members unset; the destructor, run as the pointer goes out of
  // scope, releases just those that were made.
  if (auto built = tray->build(); !built) return fail(built.error());
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace pv
