#include "platform/linux/gtk/page_window.hpp"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace pv::gtk {
namespace {

Unexpected destroyed() {
  return fail("window was destroyed");
}

guint32 server_time(GtkWidget* widget) {
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) return gdk_x11_get_server_time(gdk);
  return GDK_CURRENT_TIME;
}

// The resize strips: a few pixels wide, as a window frame's border, and the corners reach along
// each side far enough to be found with the pointer.
constexpr int kEdgeWidth = 5;
constexpr int kCornerLength = 16;

// The top-level's PageWindow, for the key snooper.
constexpr const char* kPageWindowKey = "pimvorra-page-window";
// Presses the page may not have answered yet: WebKit sends them on one at a time.
constexpr std::size_t kPressesRecorded = 16;

// A see-through look's window as a whole, under a compositor: the desktop shows through at a
// tenth, and even over a white one the look's secondary text (#a3a3a3 on its tint) keeps 6:1
// (4.5:1, the floor for small text, needs 0.8 or more).
constexpr double kSeeThroughOpacity = 0.9;

// By GdkWindowEdge: north-west, north, north-east, west, east, south-west, south, south-east.
constexpr GdkCursorType kEdgeCursors[8] = {
    GDK_TOP_LEFT_CORNER, GDK_TOP_SIDE,           GDK_TOP_RIGHT_CORNER, GDK_LEFT_SIDE,
    GDK_RIGHT_SIDE,      GDK_BOTTOM_LEFT_CORNER, GDK_BOTTOM_SIDE,      GDK_BOTTOM_RIGHT_CORNER};

GdkWindowEdge edge_of(bool north, bool south, bool west, bool east) {
  if (north)
    return west ? GDK_WINDOW_EDGE_NORTH_WEST
                : (east ? GDK_WINDOW_EDGE_NORTH_EAST : GDK_WINDOW_EDGE_NORTH);
  if (south)
    return west ? GDK_WINDOW_EDGE_SOUTH_WEST
                : (east ? GDK_WINDOW_EDGE_SOUTH_EAST : GDK_WINDOW_EDGE_SOUTH);
  return west ? GDK_WINDOW_EDGE_WEST : GDK_WINDOW_EDGE_EAST;
}

}  // namespace

PageWindow::PageWindow(const WindowDefinition& def, WebKitWebView* view, const WindowIcon* icon)
    : label_(def.label),
      title_(def.title),
      view_(view),
      resizable_(def.resizable),
      decorated_(def.decorations),
      always_on_top_(def.always_on_top) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, def.title.c_str());
  gtk_window_set_role(w, def.label.c_str());
  gtk_window_set_default_size(w, static_cast<int>(std::lround(def.width)),
                              static_cast<int>(std::lround(def.height)));
  gtk_window_set_resizable(w, def.resizable);
  if (!def.resizable) {
    // A window the user cannot resize takes its size from its request.
    gtk_widget_set_size_request(window_, static_cast<int>(std::lround(def.width)),
                                static_cast<int>(std::lround(def.height)));
  }
  gtk_window_set_decorated(w, def.decorations);
  gtk_window_set_keep_above(w, def.always_on_top);
  gtk_window_set_skip_taskbar_hint(w, def.skip_taskbar);
  gtk_window_set_skip_pager_hint(w, def.skip_taskbar);
  gtk_window_set_accept_focus(w, def.focus);
  if (def.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  if (def.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
      gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
  }
  if (icon != nullptr) {
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(icon->data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize,
                                 kIconSize * 4, nullptr, nullptr);
    gtk_window_set_icon(w, pixbuf);
    g_object_unref(pixbuf);
  }
  css_ = gtk_css_provider_new();
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css_),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect_after(window_, "draw", G_CALLBACK(on_draw), this);
  // The user's presses and keys, seen before the page gets them.
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_view_button), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(on_view_button), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key_press), this);
  g_signal_connect(view_, "key-press-event", G_CALLBACK(on_view_key_press), this);
  g_object_set_data(G_OBJECT(window_), kPageWindowKey, this);
  static const bool snooping = [] {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    // Key snoopers see every key event GTK is handed, before GTK drops one for a hidden window.
    gtk_key_snooper_install(hand_back_to_hidden_view, nullptr);
    G_GNUC_END_IGNORE_DEPRECATIONS
    return true;
  }();
  (void)snooping;
  screen_ = gtk_widget_get_screen(window_);
  g_signal_connect(screen_, "composited-changed", G_CALLBACK(on_composited_changed), this);
  const bool resize_edges = def.resizable && !def.decorations;
  if (resize_edges) {
    g_signal_connect(window_, "size-allocate", G_CALLBACK(on_size_allocate), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
    g_signal_connect(window_, "button-press-event", G_CALLBACK(on_edge_button), this);
    g_signal_connect(window_, "button-release-event", G_CALLBACK(on_edge_button), this);
    g_signal_connect(window_, "motion-notify-event", G_CALLBACK(on_edge_motion), this);
  }
  gtk_widget_realize(window_);
  if (resize_edges) create_resize_edges();
}

PageWindow::~PageWindow() {
  stop_focus_watch();
  stop_focus_retry();
  if (screen_ != nullptr) g_signal_handlers_disconnect_by_data(screen_, this);
  if (window_ != nullptr) {
    g_object_set_data(G_OBJECT(window_), kPageWindowKey, nullptr);
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    destroy_resize_edges();
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }
  for (GdkCursor* cursor : edge_cursors_) {
    if (cursor != nullptr) g_object_unref(cursor);
  }
  if (css_ != nullptr) g_object_unref(css_);
}

void PageWindow::dispatch(const WindowEvent& event) {
  // A handler may add handlers; iterate over a copy.
  auto handlers = handlers_;
  for (const auto& handler : handlers) handler(event);
}

gboolean PageWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  auto* me = static_cast<PageWindow*>(self);
  me->stop_focus_watch();
  me->stop_focus_retry();
  me->dispatch({WindowEvent::Kind::Focused, true, {}});
  return FALSE;
}

gboolean PageWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  auto* me = static_cast<PageWindow*>(self);
  // GDK reports a keyboard grab as a loss of focus: the page's context menu, a select's popup,
  // or the window manager moving the window. The X focus stays here then, and the window has not
  // lost the focus to another one.
  if (me->holds_x_focus()) {
    me->watch_focus();
    return FALSE;
  }
  me->dispatch({WindowEvent::Kind::Focused, false, {}});
  return FALSE;
}

bool PageWindow::holds_x_focus() const {
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return false;
  GdkDisplay* display = gdk_window_get_display(gdk);
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const ::Window own = GDK_WINDOW_XID(gdk);
  gdk_x11_display_error_trap_push(display);
  ::Window focus = None;
  int revert = 0;
  XGetInputFocus(x, &focus, &revert);
  bool inside = false;
  // PointerRoot and None are nobody's focus.
  for (int depth = 0; focus != None && focus != PointerRoot && depth < 32; ++depth) {
    if (focus == own) {
      inside = true;
      break;
    }
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(x, focus, &root, &parent, &children, &count) == 0) break;
    if (children != nullptr) XFree(children);
    if (focus == root) break;
    focus = parent;
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  return inside;
}

void PageWindow::watch_focus() {
  if (focus_watch_ == 0) focus_watch_ = g_timeout_add(100, check_focus, this);
}

void PageWindow::stop_focus_watch() {
  if (focus_watch_ != 0) g_source_remove(focus_watch_);
  focus_watch_ = 0;
}

gboolean PageWindow::check_focus(gpointer self) {
  auto* me = static_cast<PageWindow*>(self);
  if (!me->alive() || !gtk_widget_get_visible(me->window_) ||
      gtk_window_is_active(GTK_WINDOW(me->window_))) {
    me->focus_watch_ = 0;
    return G_SOURCE_REMOVE;
  }
  if (me->holds_x_focus()) return G_SOURCE_CONTINUE;
  // The focus went to another window while the grab was held (the window manager's window
  // switcher, for one).
  me->focus_watch_ = 0;
  me->dispatch({WindowEvent::Kind::Focused, false, {}});
  return G_SOURCE_REMOVE;
}

gboolean PageWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  bool prevented = false;
  WindowEvent event;
  event.kind = WindowEvent::Kind::CloseRequested;
  event.prevent_close = [&prevented] { prevented = true; };
  static_cast<PageWindow*>(self)->dispatch(event);
  return prevented ? TRUE : FALSE;
}

gboolean PageWindow::on_view_button(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* me = static_cast<PageWindow*>(self);
  me->wm_drag_button_seen(event);
  // A double click's second press has come as a press already.
  if (event->type == GDK_BUTTON_PRESS || event->type == GDK_BUTTON_RELEASE) {
    WindowEvent input;
    input.kind = event->type == GDK_BUTTON_PRESS ? WindowEvent::Kind::ButtonPressed
                                                 : WindowEvent::Kind::ButtonReleased;
    me->dispatch(input);
  }
  return FALSE;
}

bool PageWindow::button_held(guint button, int* x_root, int* y_root) const {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr || button < 1 || button > 5) return false;
  // Asked of the X server, which is ahead of the events we have handled: the release of a quick
  // click may be there already.
  GdkModifierType state{};
  gdk_window_get_device_position(gdk_screen_get_root_window(gtk_widget_get_screen(window_)),
                                 pointer, x_root, y_root, &state);
  return (state & (GDK_BUTTON1_MASK << (button - 1))) != 0;
}

void PageWindow::wm_drag_button_seen(const GdkEventButton* event) {
  if (event->type == GDK_BUTTON_PRESS) {
    // Whatever was asked before, the window manager does not hold the pointer now.
    wm_drag_button_ = 0;
    return;
  }
  if (event->type != GDK_BUTTON_RELEASE || wm_drag_button_ != event->button) return;
  wm_drag_button_ = 0;
  // The button came up after the request went out, before the window manager took the pointer:
  // it would start a move or resize no button ends.
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return;
  constexpr long kMoveResizeCancel = 11;  // _NET_WM_MOVERESIZE_CANCEL
  XEvent message{};
  message.xclient.type = ClientMessage;
  message.xclient.window = GDK_WINDOW_XID(gdk);
  message.xclient.message_type =
      gdk_x11_get_xatom_by_name_for_display(gdk_window_get_display(gdk), "_NET_WM_MOVERESIZE");
  message.xclient.format = 32;
  message.xclient.data.l[0] = static_cast<long>(event->x_root);
  message.xclient.data.l[1] = static_cast<long>(event->y_root);
  message.xclient.data.l[2] = kMoveResizeCancel;
  message.xclient.data.l[3] = static_cast<long>(event->button);
  message.xclient.data.l[4] = 1;  // from a normal application
  // To the root, as GTK sends the request itself.
  Display* x = GDK_WINDOW_XDISPLAY(gdk);
  XSendEvent(x, GDK_WINDOW_XID(gdk_screen_get_root_window(gdk_window_get_screen(gdk))), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &message);
  XFlush(x);
}

gboolean PageWindow::on_key_press(GtkWidget*, GdkEventKey*, gpointer self) {
  WindowEvent input;
  input.kind = WindowEvent::Kind::KeyPressed;
  static_cast<PageWindow*>(self)->dispatch(input);
  return FALSE;
}

PageWindow::KeyPressSeen PageWindow::seen_of(const GdkEventKey* event) {
  return {event->time, event->hardware_keycode, event->keyval, event->state};
}

gboolean PageWindow::on_view_key_press(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto& presses = static_cast<PageWindow*>(self)->presses_to_page_;
  const KeyPressSeen seen = seen_of(event);
  const auto back = std::find(presses.begin(), presses.end(), seen);
  if (back != presses.end()) {
    presses.erase(back);
    return FALSE;
  }
  // Presses the page handled never come back; the oldest make room.
  if (presses.size() == kPressesRecorded) presses.erase(presses.begin());
  presses.push_back(seen);
  return FALSE;
}

gint PageWindow::hand_back_to_hidden_view(GtkWidget* grab_widget, GdkEventKey* event, gpointer) {
  if (event->type != GDK_KEY_PRESS || event->window == nullptr ||
      gdk_window_is_viewable(event->window))
    return FALSE;
  GtkWidget* top = grab_widget != nullptr ? gtk_widget_get_toplevel(grab_widget) : nullptr;
  auto* me = top != nullptr
                 ? static_cast<PageWindow*>(g_object_get_data(G_OBJECT(top), kPageWindowKey))
                 : nullptr;
  if (me == nullptr) return FALSE;
  const auto& presses = me->presses_to_page_;
  if (std::find(presses.begin(), presses.end(), seen_of(event)) == presses.end()) return FALSE;
  gboolean handled = FALSE;
  g_signal_emit_by_name(me->view_, "key-press-event", event, &handled);
  return TRUE;
}

void PageWindow::create_resize_edges() {
  GdkWindow* parent = gtk_widget_get_window(window_);
  if (parent == nullptr) return;
  GdkWindowAttr attributes{};
  attributes.window_type = GDK_WINDOW_CHILD;
  attributes.wclass = GDK_INPUT_ONLY;
  attributes.width = 1;
  attributes.height = 1;
  // The release too: one that comes before the window manager has taken the pointer ends the
  // resize asked for.
  attributes.event_mask = GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK;
  for (int i = 0; i < 4; ++i) {
    GdkWindow* strip = gdk_window_new(parent, &attributes, GDK_WA_X | GDK_WA_Y);
    // An X window of its own, so the server shows the cursor set at a motion at once. As one of
    // GDK's windows inside the toplevel, the cursor a strip's first motion set showed only from
    // its next motion on: the pointer come onto an edge kept the page's cursor, or the one of
    // where it had last been on that strip.
    gdk_window_ensure_native(strip);
    gtk_widget_register_window(window_, strip);
    resize_edges_.push_back(strip);
  }
}

void PageWindow::destroy_resize_edges() {
  for (GdkWindow* strip : resize_edges_) {
    gtk_widget_unregister_window(window_, strip);
    gdk_window_destroy(strip);
  }
  resize_edges_.clear();
}

void PageWindow::place_resize_edges() {
  if (resize_edges_.size() != 4) return;
  const int width = gtk_widget_get_allocated_width(window_);
  const int height = gtk_widget_get_allocated_height(window_);
  const int side = std::max(1, height - 2 * kEdgeWidth);
  gdk_window_move_resize(resize_edges_[0], 0, 0, width, kEdgeWidth);
  gdk_window_move_resize(resize_edges_[1], 0, height - kEdgeWidth, width, kEdgeWidth);
  gdk_window_move_resize(resize_edges_[2], 0, kEdgeWidth, kEdgeWidth, side);
  gdk_window_move_resize(resize_edges_[3], width - kEdgeWidth, kEdgeWidth, kEdgeWidth, side);
}

void PageWindow::show_resize_edges() {
  GdkWindow* gdk = gtk_widget_get_window(window_);
  const bool framed =
      gdk != nullptr &&
      (gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) == 0;
  for (GdkWindow* strip : resize_edges_) {
    // Shown raised, above the webview's own window, which is made when the window first maps.
    if (framed)
      gdk_window_show(strip);
    else
      gdk_window_hide(strip);
  }
}

GdkWindowEdge PageWindow::edge_at(GdkWindow* strip, double x, double y) const {
  int strip_x = 0, strip_y = 0;
  gdk_window_get_position(strip, &strip_x, &strip_y);
  const double wx = strip_x + x, wy = strip_y + y;
  const int width = gtk_widget_get_allocated_width(window_);
  const int height = gtk_widget_get_allocated_height(window_);
  const bool top = strip == resize_edges_[0], bottom = strip == resize_edges_[1];
  const bool left = strip == resize_edges_[2], right = strip == resize_edges_[3];
  if (top || bottom) return edge_of(top, bottom, wx < kCornerLength, wx >= width - kCornerLength);
  return edge_of(wy < kCornerLength, wy >= height - kCornerLength, left, right);
}

void PageWindow::on_size_allocate(GtkWidget*, GdkRectangle*, gpointer self) {
  static_cast<PageWindow*>(self)->place_resize_edges();
}

gboolean PageWindow::on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self) {
  auto* me = static_cast<PageWindow*>(self);
  if (gtk_widget_get_mapped(me->window_)) me->show_resize_edges();
  return FALSE;
}

gboolean PageWindow::on_edge_button(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* me = static_cast<PageWindow*>(self);
  const auto& edges = me->resize_edges_;
  if (std::find(edges.begin(), edges.end(), event->window) == edges.end()) return FALSE;
  me->wm_drag_button_seen(event);
  // Not when the button is up already: the window manager would resize with no button held,
  // until the next click.
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY &&
      me->button_held(event->button, nullptr, nullptr)) {
    me->wm_drag_button_ = event->button;
    gtk_window_begin_resize_drag(GTK_WINDOW(me->window_),
                                 me->edge_at(event->window, event->x, event->y),
                                 static_cast<gint>(event->button), static_cast<gint>(event->x_root),
                                 static_cast<gint>(event->y_root), event->time);
  }
  return TRUE;
}

gboolean PageWindow::on_edge_motion(GtkWidget*, GdkEventMotion* event, gpointer self) {
  auto* me = static_cast<PageWindow*>(self);
  const auto& edges = me->resize_edges_;
  if (std::find(edges.begin(), edges.end(), event->window) == edges.end()) return FALSE;
  const GdkWindowEdge edge = me->edge_at(event->window, event->x, event->y);
  GdkCursor*& cursor = me->edge_cursors_[edge];
  if (cursor == nullptr)
    cursor = gdk_cursor_new_for_display(gdk_window_get_display(event->window), kEdgeCursors[edge]);
  if (gdk_window_get_cursor(event->window) != cursor) gdk_window_set_cursor(event->window, cursor);
  return TRUE;
}

gboolean PageWindow::on_map(GtkWidget*, GdkEvent*, gpointer self) {
  auto* me = static_cast<PageWindow*>(self);
  me->end_placing();
  me->show_resize_edges();
  if (me->focus_when_mapped_) {
    me->focus_when_mapped_ = false;
    me->present_now();
  }
  return FALSE;
}

gboolean PageWindow::on_configure(GtkWidget*, GdkEvent*, gpointer self) {
  // GDK has taken the notice's geometry in by now, in the coordinates a request uses.
  auto* me = static_cast<PageWindow*>(self);
  me->asked_size_.shown(me->shown_size());
  if (!me->placing_) me->asked_position_.shown(me->shown_position());
  return FALSE;
}

void PageWindow::end_placing() {
  if (!placing_) return;
  placing_ = false;
  // Placed: where the window manager put the window counts from here on.
  asked_position_.shown(shown_position());
  // A request made while the window manager was taking the window on can be lost: the window
  // then maps where it was before the request. Asking again costs nothing when it was not.
  if (auto size = asked_size_.outstanding(); size && *size != shown_size())
    gtk_window_resize(GTK_WINDOW(window_), size->a, size->b);
  if (auto at = asked_position_.outstanding(); at && *at != shown_position())
    gtk_window_move(GTK_WINDOW(window_), at->a, at->b);
}

gboolean PageWindow::on_draw(GtkWidget*, cairo_t* cr, gpointer self) {
  // Under the page, once it has drawn: when the window grows, the page paints the new area only
  // after it has laid itself out at the new size, and the view leaves that area transparent
  // until then (black without a compositor). It shows the window's colour instead.
  auto* me = static_cast<PageWindow*>(self);
  if (!me->background_) return FALSE;
  const Rgba c = *me->background_;
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_DEST_OVER);
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

void PageWindow::set_x_background(Rgba color) {
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return;
  GdkVisual* visual = gdk_window_get_visual(gdk);
  unsigned long pixel = 0;
  if (gdk_visual_get_depth(visual) == 32) {
    // Premultiplied ARGB.
    auto premultiplied = [&](int channel) {
      return static_cast<unsigned long>(channel * color.a / 255);
    };
    pixel = static_cast<unsigned long>(color.a) << 24 | premultiplied(color.r) << 16 |
            premultiplied(color.g) << 8 | premultiplied(color.b);
  } else {
    pixel = static_cast<unsigned long>(color.r) << 16 | static_cast<unsigned long>(color.g) << 8 |
            static_cast<unsigned long>(color.b);
  }
  XSetWindowBackground(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), pixel);
}

IntPair PageWindow::shown_size() const {
  IntPair size;
  gtk_window_get_size(GTK_WINDOW(window_), &size.a, &size.b);
  return size;
}

IntPair PageWindow::shown_position() const {
  IntPair position;
  gtk_window_get_position(GTK_WINDOW(window_), &position.a, &position.b);
  return position;
}

IntPair PageWindow::size() const {
  return asked_size_.outstanding().value_or(shown_size());
}

IntPair PageWindow::position() const {
  if (!alive()) return {};
  if (auto asked = asked_position_.outstanding()) return *asked;
  return placing_ ? placing_position_ : shown_position();
}

void PageWindow::present_now(bool again) {
  gtk_window_present_with_time(GTK_WINDOW(window_), server_time(window_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  // KWin on X11 now and then leaves unanswered an activation asked for just after the window
  // came up (seen in one start of four over Kate): the window stays up without the focus, and
  // what the user types goes on into the window before it. Asked once more, a moment later,
  // unless the focus has come by then.
  if (!again && focus_retry_ == 0) focus_retry_ = g_timeout_add(300, ask_focus_again, this);
}

gboolean PageWindow::ask_focus_again(gpointer self) {
  auto* me = static_cast<PageWindow*>(self);
  me->focus_retry_ = 0;
  if (me->alive() && gtk_widget_get_mapped(me->window_) &&
      !gtk_window_is_active(GTK_WINDOW(me->window_)))
    me->present_now(true);
  return G_SOURCE_REMOVE;
}

void PageWindow::stop_focus_retry() {
  if (focus_retry_ != 0) g_source_remove(focus_retry_);
  focus_retry_ = 0;
}

Result<void> PageWindow::show() {
  if (!alive()) return destroyed();
  // Showing alone never asks for the focus; set_focus does.
  if (!gtk_widget_get_visible(window_)) {
    gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
    placing_position_ = position();
    placing_ = true;
  }
  gtk_widget_show(window_);
  return {};
}

Result<void> PageWindow::hide() {
  if (!alive()) return destroyed();
  focus_when_mapped_ = false;
  placing_ = false;
  stop_focus_watch();
  stop_focus_retry();
  gtk_widget_hide(window_);
  return {};
}

Result<void> PageWindow::set_focus() {
  if (alive() && gtk_widget_get_visible(window_) && before_taking_focus) before_taking_focus();
  return take_focus_back();
}

Result<void> PageWindow::take_focus_back() {
  if (!alive()) return destroyed();
  if (!gtk_widget_get_visible(window_)) return {};
  if (gtk_widget_get_mapped(window_)) {
    present_now();
  } else {
    // Not mapped yet: a present now would be lost; do it when the map arrives.
    focus_when_mapped_ = true;
  }
  return {};
}

Result<bool> PageWindow::is_visible() {
  if (!alive()) return destroyed();
  return gtk_widget_get_visible(window_) != FALSE;
}

bool PageWindow::is_focused() const {
  return alive() && gtk_widget_get_visible(window_) && gtk_window_is_active(GTK_WINDOW(window_));
}

std::uint64_t PageWindow::x_window() const {
  if (!alive()) return 0;
  GdkWindow* gdk = gtk_widget_get_window(window_);
  return gdk != nullptr && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_window_get_xid(gdk) : 0;
}

Result<void> PageWindow::center() {
  if (!alive()) return destroyed();
  // The size and place asked for last: right after a resize GTK still reports the old size.
  const IntPair size = this->size();
  const IntPair at = position();
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkMonitor* monitor =
      gdk_display_get_monitor_at_point(display, at.a + size.a / 2, at.b + size.b / 2);
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return fail("no monitor to centre the window on");
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  set_position(area.x + (area.width - size.a) / 2, area.y + (area.height - size.b) / 2);
  return {};
}

Result<void> PageWindow::set_size(double width, double height) {
  if (!alive()) return destroyed();
  if (!(width >= 1 && height >= 1 && width < 1e5 && height < 1e5))
    return fail(fmt::format("invalid window size {} x {}", width, height));
  int w = static_cast<int>(std::lround(width));
  int h = static_cast<int>(std::lround(height));
  asked_size_.asked({w, h}, shown_size());
  if (!resizable_) gtk_widget_set_size_request(window_, w, h);
  gtk_window_resize(GTK_WINDOW(window_), w, h);
  return {};
}

Result<double> PageWindow::scale_factor() {
  if (!alive()) return destroyed();
  return static_cast<double>(gtk_widget_get_scale_factor(window_));
}

Result<PhysicalSize> PageWindow::inner_size() {
  if (!alive()) return destroyed();
  const IntPair logical = size();
  int scale = gtk_widget_get_scale_factor(window_);
  return PhysicalSize{static_cast<std::uint32_t>(logical.a * scale),
                      static_cast<std::uint32_t>(logical.b * scale)};
}

Result<void> PageWindow::set_background_color(Rgba color) {
  if (!alive()) return destroyed();
  asked_background_ = color;
  return apply_background();
}

Result<void> PageWindow::apply_background() {
  if (!asked_background_) return {};
  Rgba color = *asked_background_;
  // The view itself never draws see-through. Over a transparent background WebKit (2.50, without
  // hardware acceleration) lays each update of the page over the previous frame instead of
  // replacing it, so translucent colours pile up with every repaint (a prompt field turned into a
  // dark bar as its caret blinked, a look chosen after the light one kept its grey) and whatever
  // changes leaves trails; without a compositor nothing would clear what such a window leaves
  // either. The look's own colour, opaque, is drawn instead, and where the screen is composited a
  // see-through look makes the whole window slightly translucent (GTK paints it with that alpha):
  // the desktop shows faintly behind it while its text keeps its contrast.
  const bool see_through = color.a < 255;
  if (see_through) {
    color = backdrop_ ? Rgba{backdrop_tint_.r, backdrop_tint_.g, backdrop_tint_.b, 255}
                      : Rgba{color.r, color.g, color.b, 255};
  }
  gtk_widget_set_opacity(
      window_, see_through && gdk_screen_is_composited(screen_) ? kSeeThroughOpacity : 1.0);
  std::string css = fmt::format("window {{ background-color: rgba({},{},{},{:.4f}); }}", color.r,
                                color.g, color.b, color.a / 255.0);
  GError* error = nullptr;
  if (!gtk_css_provider_load_from_data(css_, css.c_str(), -1, &error)) {
    std::string text = error ? error->message : "cannot set the window background";
    if (error) g_error_free(error);
    return fail(text);
  }
  GdkRGBA rgba{color.r / 255.0, color.g / 255.0, color.b / 255.0, color.a / 255.0};
  webkit_web_view_set_background_color(view_, &rgba);
  background_ = color;
  set_x_background(color);
  gtk_widget_queue_draw(window_);
  return {};
}

Result<void> PageWindow::set_backdrop(bool on, Rgba tint) {
  // X11 compositors have no backdrop material to ask for; a compositor that blurs what lies
  // behind transparent windows does so by itself.
  backdrop_ = on;
  backdrop_tint_ = tint;
  if (alive()) (void)apply_background();
  return {};
}

void PageWindow::on_composited_changed(GdkScreen*, gpointer self) {
  auto* me = static_cast<PageWindow*>(self);
  if (me->alive()) (void)me->apply_background();
}

void PageWindow::on_window_event(EventHandler handler) {
  handlers_.push_back(std::move(handler));
}

void PageWindow::request_close() {
  if (!alive()) return;
  if (on_delete(window_, nullptr, this)) return;
  stop_focus_watch();
  g_object_set_data(G_OBJECT(window_), kPageWindowKey, nullptr);
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  destroy_resize_edges();
  gtk_widget_destroy(window_);
  g_object_unref(window_);
  window_ = nullptr;
}

void PageWindow::set_position(int x, int y) {
  if (!alive()) return;
  asked_position_.asked({x, y}, shown_position());
  gtk_window_move(GTK_WINDOW(window_), x, y);
}

void PageWindow::minimize() {
  if (alive()) gtk_window_iconify(GTK_WINDOW(window_));
}

void PageWindow::toggle_maximize() {
  if (!alive()) return;
  if (gtk_window_is_maximized(GTK_WINDOW(window_)))
    gtk_window_unmaximize(GTK_WINDOW(window_));
  else
    gtk_window_maximize(GTK_WINDOW(window_));
}

void PageWindow::start_dragging() {
  if (!alive() || !gtk_widget_get_mapped(window_)) return;
  // The page asks after its press, and a quick click's release often came before: the window
  // manager would move the window with no button held, until the next click.
  int x = 0, y = 0;
  if (!button_held(GDK_BUTTON_PRIMARY, &x, &y)) return;
  wm_drag_button_ = GDK_BUTTON_PRIMARY;
  gtk_window_begin_move_drag(GTK_WINDOW(window_), GDK_BUTTON_PRIMARY, x, y, server_time(window_));
}

}  // namespace pv::gtk
