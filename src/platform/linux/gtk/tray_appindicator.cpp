// The tray icon as a StatusNotifier item (ayatana appindicator). Without a StatusNotifier host the
// library falls back to an XEmbed icon; we supply that fallback ourselves (a GtkStatusIcon of our
// own, through the class's fallback slots), because only there do we see the pointer buttons:
// the left button's release is the icon event, the right button's press opens the menu.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "framework/log.hpp"
#include "framework/tray.hpp"

namespace pv {
namespace {

// Turns a TrayConfig into a tray icon whose clicks and menu choices come back through the config's
// callbacks. Building checks the pixels, writes them as a PNG for hosts to load, makes the GTK
// menu, then creates an object of a subclass of AppIndicator. The subclass's slots are plain C
// functions, so they find their TrayImpl through a pointer stored on the object under this key. It
// is set before the item goes active and cleared before the destructor lets the object go; outside
// that span the slots find null and leave the tray alone.
constexpr const char* kImplKey = "pimvorra-tray";

class TrayImpl final : public Tray {
 public:
  explicit TrayImpl(TrayConfig config) : config_(std::move(config)) {}
  ~TrayImpl() override;

  Result<void> build();
  Result<void> set_tooltip(const std::string& text) override;
  bool is_status_notifier() const override;

  GtkStatusIcon* make_status_icon();
  void drop_status_icon(GtkStatusIcon* icon);

 private:
  static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer self);
  static void on_item(GtkMenuItem* item, gpointer self);
  void icon_event(TrayIconEvent event) {
    if (config_.on_icon) config_.on_icon(event);
  }

  TrayConfig config_;
  std::filesystem::path icon_dir_;
  GdkPixbuf* pixbuf_ = nullptr;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  // Set only while the fallback icon is up. This reference is ours; make_status_icon gives the
  // library another.
  GtkStatusIcon* status_icon_ = nullptr;
};

TrayImpl* impl_of(AppIndicator* indicator) {
  return static_cast<TrayImpl*>(g_object_get_data(G_OBJECT(indicator), kImplKey));
}

GtkStatusIcon* indicator_fallback(AppIndicator* indicator) {
  TrayImpl* impl = impl_of(indicator);
  return impl ? impl->make_status_icon() : nullptr;
}

// Called when a host appears, and when the item goes away while the fallback is shown; the
// library's reference (the one indicator_fallback returned) is ours to drop.
void indicator_unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
  if (TrayImpl* impl = impl_of(indicator)) impl->drop_status_icon(icon);
  if (icon) g_object_unref(icon);
}

// GObject has already copied the parent's class into this one, so setting two slots replaces those
// and leaves the rest inherited.
void indicator_class_init(gpointer klass, gpointer) {
  auto* cls = static_cast<AppIndicatorClass*>(klass);
  cls->fallback = &indicator_fallback;
  cls->unfallback = &indicator_unfallback;
}

// A type name can be registered once per process, hence the static. The sizes are asked of the
// parent at run time, as the subclass adds no fields of its own.
GType indicator_type() {
  static const GType type = [] {
    GTypeQuery query;
    g_type_query(APP_INDICATOR_TYPE, &query);
    GTypeInfo info{};
    info.class_size = static_cast<guint16>(query.class_size);
    info.class_init = &indicator_class_init;
    info.instance_size = static_cast<guint16>(query.instance_size);
    return g_type_register_static(APP_INDICATOR_TYPE, "PimvorraTrayIndicator", &info,
                                  static_cast<GTypeFlags>(0));
  }();
  return type;
}

TrayImpl::~TrayImpl() {
  if (indicator_) {
    // Cleared before the unref: that may run indicator_unfallback, which then finds no TrayImpl
    // and drops just the library's reference, while our own goes in drop_status_icon below.
    g_object_set_data(G_OBJECT(indicator_), kImplKey, nullptr);
    g_object_unref(indicator_);
  }
  drop_status_icon(status_icon_);
  if (menu_) gtk_widget_destroy(menu_);
  if (pixbuf_) g_object_unref(pixbuf_);
  std::error_code ec;
  // With the error code, a folder that cannot be removed is left behind instead of throwing out of
  // a destructor.
  if (!icon_dir_.empty()) std::filesystem::remove_all(icon_dir_, ec);
}

Result<void> TrayImpl::build() {
  // Four bytes a pixel, rows without padding: a 22 by 22 icon needs exactly 1936 bytes. The sides
  // are widened before multiplying, so large ones do not overflow an int.
  if (config_.icon_width <= 0 || config_.icon_height <= 0 ||
      config_.icon_rgba.size() != static_cast<std::size_t>(config_.icon_width) *
                                      static_cast<std::size_t>(config_.icon_height) * 4) {
    return fail("the tray icon's pixels do not match its size");
  }
  GBytes* bytes = g_bytes_new(config_.icon_rgba.data(), config_.icon_rgba.size());
  pixbuf_ = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, config_.icon_width,
                                      config_.icon_height, config_.icon_width * 4);
  g_bytes_unref(bytes);
  if (!pixbuf_) return fail("the tray icon could not be made");

  // A StatusNotifier host reads the icon by name from a theme folder: write it into one of ours.
  const std::string base = g_get_user_runtime_dir();
  std::string pattern = (std::filesystem::path(base) / "pimvorra-tray-XXXXXX").string();
  // mkdtemp fills in the X's in place, so afterwards the pattern is the folder's real path. The
  // second try builds it anew under the temporary directory.
  if (!::mkdtemp(pattern.data())) {
    pattern = (std::filesystem::temp_directory_path() / "pimvorra-tray-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return fail("no folder for the tray icon");
  }
  // Noted before the PNG is written, so that after a failed write the destructor still removes the
  // folder.
  icon_dir_ = pattern;
  const std::string icon_name = "pimvorra-tray";
  const std::string file = (icon_dir_ / (icon_name + ".png")).string();
  GError* error = nullptr;
  if (!gdk_pixbuf_save(pixbuf_, file.c_str(), "png", &error, nullptr)) {
    std::string text = fmt::format("the tray icon could not be written: {}",
                                   error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return fail(text);
  }

  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  for (const auto& entry : config_.menu) {
    GtkWidget* item = nullptr;
    if (entry.kind == TrayMenuItem::Kind::Separator) {
      item = gtk_separator_menu_item_new();
    } else {
      item = gtk_menu_item_new_with_label(entry.text.c_str());
      gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
      gtk_widget_set_name(item, entry.id.c_str());
      // The item owns this copy of the id and frees it with itself; on_item reads it back.
      // Separators get neither id nor handler.
      g_object_set_data_full(G_OBJECT(item), "pimvorra-id", g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(&TrayImpl::on_item), this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
  }
  gtk_widget_show_all(menu_);

  // Made with g_object_new and our type, as the library's own constructor function would give a
  // plain AppIndicator without our slots.
  indicator_ = APP_INDICATOR(g_object_new(indicator_type(), "id", config_.id.c_str(), "category",
                                          "ApplicationStatus", "icon-theme-path", icon_dir_.c_str(),
                                          nullptr));
  if (!indicator_) return fail("the tray item could not be made");
  // The slots need this pointer, so it is set before the status goes active.
  g_object_set_data(G_OBJECT(indicator_), kImplKey, this);
  app_indicator_set_icon_full(indicator_, icon_name.c_str(), config_.tooltip.c_str());
  app_indicator_set_title(indicator_, config_.tooltip.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

Result<void> TrayImpl::set_tooltip(const std::string& text) {
  config_.tooltip = text;
  if (indicator_) app_indicator_set_title(indicator_, text.c_str());
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (status_icon_) gtk_status_icon_set_tooltip_text(status_icon_, text.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
  return {};
}

bool TrayImpl::is_status_notifier() const {
  if (!indicator_) return false;
  gboolean connected = FALSE;
  // g_object_get writes a whole gboolean, which is an int, so a C++ bool would be too small here.
  g_object_get(indicator_, "connected", &connected, nullptr);
  return connected && !status_icon_;
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
GtkStatusIcon* TrayImpl::make_status_icon() {
  if (!status_icon_) {
    status_icon_ = gtk_status_icon_new_from_pixbuf(pixbuf_);
    gtk_status_icon_set_tooltip_text(status_icon_, config_.tooltip.c_str());
    gtk_status_icon_set_title(status_icon_, config_.tooltip.c_str());
    g_signal_connect(status_icon_, "button-press-event", G_CALLBACK(&TrayImpl::on_button), this);
    g_signal_connect(status_icon_, "button-release-event", G_CALLBACK(&TrayImpl::on_button), this);
    gtk_status_icon_set_visible(status_icon_, TRUE);
    log::debug("pimvorra_lib::tray", "No StatusNotifier host: showing an XEmbed tray icon");
  }
  // The library keeps a reference of its own.
  return GTK_STATUS_ICON(g_object_ref(status_icon_));
}

// Takes the icon down only if it is the one we hold; a null or another icon is left alone. The
// handlers are disconnected because the library may still hold a reference, and a later click
// would reach a tray that is gone.
void TrayImpl::drop_status_icon(GtkStatusIcon* icon) {
  if (!icon) return;
  if (icon == status_icon_) {
    gtk_status_icon_set_visible(status_icon_, FALSE);
    g_signal_handlers_disconnect_by_data(status_icon_, this);
    g_object_unref(status_icon_);
    status_icon_ = nullptr;
  }
}
G_GNUC_END_IGNORE_DEPRECATIONS

gboolean TrayImpl::on_button(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
  auto* tray = static_cast<TrayImpl*>(self);
  TrayIconEvent out;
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
  // GDK sends a double click as a second plain press followed by this event, so the callback sees
  // Down, Up, Down and then DoubleClick.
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
  // On a right press the menu opens and the callback gets Right, Down; the release gives Right, Up
  // and no menu. A left press opens it only with menu_on_left_click.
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
  auto* tray = static_cast<TrayImpl*>(self);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "pimvorra-id"));
  if (id && tray->config_.on_menu) tray->config_.on_menu(TrayMenuEvent{id});
}

}  // namespace

Result<std::unique_ptr<Tray>> build_system_tray(TrayConfig config) {
  auto tray = std::make_unique<TrayImpl>(std::move(config));
  // On failure the half-built tray is destroyed here; its destructor skips whatever build had not
  // reached.
  if (auto built = tray->build(); !built) return fail(built.error());
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace pv
