#pragma once
// One top-level GTK window hosting a WebKit view, as the framework's Window.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/window.hpp"
#include "lib/app_manifest.hpp"
#include "platform/linux/gtk/asked_geometry.hpp"

namespace pv::gtk {

class PageWindow final : public Window {
 public:
  // Creates the window hidden, with the definition's size, centring, decorations, stacking,
  // taskbar and transparency settings; `view` becomes its only child.
  PageWindow(const WindowDefinition& definition, WebKitWebView* view, const WindowIcon* icon);
  ~PageWindow() override;

  const std::string& label() const override { return label_; }
  Result<void> show() override;
  Result<void> hide() override;
  // Gives the window the focus; `before_taking_focus` runs first (the user's window is still
  // the active one then).
  Result<void> set_focus() override;
  // The same without `before_taking_focus`: the focus given back to a window that had it.
  Result<void> take_focus_back();
  std::function<void()> before_taking_focus;
  Result<bool> is_visible() override;
  Result<void> center() override;
  Result<void> set_size(double width, double height) override;
  Result<double> scale_factor() override;
  Result<PhysicalSize> inner_size() override;
  Result<void> set_background_color(Rgba color) override;
  // X11 has no backdrop material; the tint is the see-through look's colour (see
  // apply_background).
  Result<void> set_backdrop(bool on, Rgba tint) override;
  void on_window_event(EventHandler handler) override;

  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  WebKitWebView* web_view() const { return view_; }
  const std::string& title() const { return title_; }
  bool always_on_top() const { return always_on_top_; }
  bool resizable() const { return resizable_; }
  bool decorated() const { return decorated_; }
  bool is_focused() const;
  // The X window of this top-level (fixed from construction, as the window is realized there);
  // 0 once destroyed or off X11.
  std::uint64_t x_window() const;

  // A close asked for by the page: the handlers may keep the window, otherwise it is destroyed.
  void request_close();
  void set_position(int x, int y);  // logical pixels
  // The outer position in logical pixels: the one last asked for until the window shows it.
  IntPair position() const;
  void minimize();
  void toggle_maximize();
  void start_dragging();

 private:
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer self);
  // The window has mapped: its place is the window manager's answer to the show.
  void end_placing();
  // The X server fills the area a resize uncovers with the window's background pixel before
  // anything is drawn there: the window's colour, not the server's white.
  void set_x_background(Rgba color);
  // What GTK reports, which lags behind a request until the window manager has granted it.
  IntPair shown_size() const;
  IntPair shown_position() const;
  IntPair size() const;  // logical; the one last asked for until the window shows it
  static gboolean on_view_button(GtkWidget*, GdkEventButton* event, gpointer self);
  // Whether `button` is down now, with the pointer's place on the screen (either may be null).
  bool button_held(guint button, int* x_root, int* y_root) const;
  // A press or release of ours, seen while the window manager may not yet have taken up the
  // move or resize asked of it: the release of its button cancels it.
  void wm_drag_button_seen(const GdkEventButton* event);
  static gboolean on_key_press(GtkWidget*, GdkEventKey*, gpointer self);
  void dispatch(const WindowEvent& event);
  // WebKit hands a key press that the page left unhandled back to GTK (for the window's key
  // bindings) and takes the next key press it is given to be that one coming back. GTK drops a
  // press handed back to a window hidden meanwhile, as the overlay is when its hotkey's modifiers
  // reached it and the hotkey hid it before the page had answered: WebKit would then take the
  // next key the user types, the first after the window is shown again, for the one coming back
  // and never pass it to the page. The view's presses are recorded as it gets them, and one that
  // comes back to a hidden window is handed to the view as GTK hands it on while it is shown.
  struct KeyPressSeen {
    guint32 time;
    guint16 keycode;
    guint keyval;
    guint state;
    friend bool operator==(const KeyPressSeen&, const KeyPressSeen&) = default;
  };
  static KeyPressSeen seen_of(const GdkEventKey* event);
  static gboolean on_view_key_press(GtkWidget*, GdkEventKey* event, gpointer self);
  static gint hand_back_to_hidden_view(GtkWidget* grab_widget, GdkEventKey* event, gpointer);

  // Resize edges of an undecorated window the user may resize: four input-only strips along the
  // window's sides, above the webview, that give the resize cursors and start the window
  // manager's resize; the ends of each strip are the corners. Hidden while maximised.
  void create_resize_edges();
  void destroy_resize_edges();
  void place_resize_edges();
  void show_resize_edges();
  // The edge (or corner) under (x, y) of one of the strips, in the strip's coordinates.
  GdkWindowEdge edge_at(GdkWindow* strip, double x, double y) const;
  static void on_size_allocate(GtkWidget*, GdkRectangle*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_edge_button(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_edge_motion(GtkWidget*, GdkEventMotion* event, gpointer self);

  // The window's background: the colour asked for, always drawn opaque; a see-through one
  // makes the window translucent as a whole instead where the screen is composited, and again
  // opaque when the compositor goes.
  Result<void> apply_background();
  static void on_composited_changed(GdkScreen*, gpointer self);
  // The X input focus is this window or inside it (GDK focuses a child of the top-level).
  bool holds_x_focus() const;
  // While a grab holds the keyboard the focus stays with us; watches until it comes back (a
  // focus-in) or moves on to another window (then the loss is dispatched after all).
  void watch_focus();
  void stop_focus_watch();
  static gboolean check_focus(gpointer self);
  static gboolean ask_focus_again(gpointer self);
  void present_now(bool again = false);
  void stop_focus_retry();
  // Keeps the window destroyed by a close from being used again.
  bool alive() const { return window_ != nullptr; }

  std::string label_;
  std::string title_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkCssProvider* css_ = nullptr;
  std::optional<Rgba> background_;
  bool resizable_ = true;
  bool decorated_ = true;
  bool always_on_top_ = false;
  bool focus_when_mapped_ = false;
  guint focus_watch_ = 0;
  guint focus_retry_ = 0;
  // The button of the move or resize last asked of the window manager, until our next press or
  // release (0: none).
  guint wm_drag_button_ = 0;
  AskedGeometry asked_size_;
  AskedGeometry asked_position_;
  // From a show of the hidden window until it maps: the window manager is taking the window on,
  // and its notices show the frame where it puts it first (the screen's corner), not a choice.
  bool placing_ = false;
  IntPair placing_position_;  // where the window goes, as asked before the show
  std::vector<EventHandler> handlers_;
  // The view's latest presses, oldest first, each until it comes back unhandled.
  std::vector<KeyPressSeen> presses_to_page_;
  std::vector<GdkWindow*> resize_edges_;  // top, bottom, left, right
  GdkCursor* edge_cursors_[8] = {};       // by GdkWindowEdge, made when first needed
  std::optional<Rgba> asked_background_;  // as asked for; background_ is what is shown
  bool backdrop_ = false;
  Rgba backdrop_tint_{};
  GdkScreen* screen_ = nullptr;
};

}  // namespace pv::gtk
