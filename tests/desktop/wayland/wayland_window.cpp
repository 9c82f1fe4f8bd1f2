// A native Wayland window of one colour (GTK on its Wayland backend), for the desktop tests to put
// the focus on a window that XWayland cannot see:
//   pimvorra_wayland_window RRGGBB [fullscreen]
// Prints "mapped" once it is on the screen, and "focused" and "unfocused" lines as the window
// gains and loses the keyboard focus (a seat without a keyboard gives no focus at all), and "key
// NAME" for every key pressed in it.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

gboolean on_focus(GtkWidget* /*widget*/, GdkEvent* event, gpointer /*data*/) {
  std::printf("%s\n", event->focus_change.in ? "focused" : "unfocused");
  std::fflush(stdout);
  return FALSE;
}

gboolean on_key(GtkWidget* /*widget*/, GdkEventKey* event, gpointer /*data*/) {
  const char* name = gdk_keyval_name(event->keyval);
  std::printf("key %s\n", name != nullptr ? name : "?");
  std::fflush(stdout);
  return FALSE;
}

// "mapped" only once the window is on the screen: the map comes before the compositor has shown
// a frame (a screenshot right after it can miss the window). The frame clock advances as the
// compositor reports frames shown, so a few of its frames after the first drawing, the drawing has
// been shown.
bool drawn = false;

gboolean on_draw(GtkWidget* /*widget*/, cairo_t* /*cr*/, gpointer /*data*/) {
  drawn = true;
  return FALSE;
}

gboolean on_tick(GtkWidget* /*widget*/, GdkFrameClock* /*clock*/, gpointer /*data*/) {
  static int frames_after_drawing = 0;
  if (!drawn || ++frames_after_drawing < 3) return G_SOURCE_CONTINUE;
  std::printf("mapped\n");
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s RRGGBB [fullscreen]\n", argv[0]);
    return 2;
  }
  gdk_set_allowed_backends("wayland");
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "wayland-window");
  gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = std::string("window { background: #") + argv[1] + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), nullptr);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(window, "draw", G_CALLBACK(on_draw), nullptr);
  gtk_widget_add_tick_callback(window, on_tick, nullptr, nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  if (argc == 3 && std::string(argv[2]) == "fullscreen") gtk_window_fullscreen(GTK_WINDOW(window));
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
