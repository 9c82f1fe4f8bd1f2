// The floor of the start-up benchmark: a bare GTK + WebKitGTK window that loads the same page
// from the same custom scheme (files read from a folder into memory at start) and shows itself
// when the page has loaded. Nothing else: no App, no channel, no second view.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace {

// Serves a folder of page files to a web view from memory. main fills this map before GTK starts,
// serve answers the view's requests out of it while the main loop runs, and on_load reveals the
// window at the end. Entries must stay unchanged once loading begins, because the response streams
// point into their strings.
std::map<std::string, std::string> g_files;

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  auto it = g_files.find(path);
  if (it == g_files.end()) it = g_files.find("/index.html");
  const std::string& body = it->second;
  // The stream borrows the bytes without copying, and the null destroy callback leaves them owned
  // by the map.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
  // The length test keeps size() - 3 from wrapping on short paths; "/app.js" gives
  // text/javascript, any other ending text/html.
  bool js = path.size() > 3 && path.compare(path.size() - 3, 3, ".js") == 0;
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()),
                                   js ? "text/javascript" : "text/html");
  // The request holds its own reference, so this drops only ours.
  g_object_unref(stream);
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer window) {
  if (event == WEBKIT_LOAD_FINISHED) gtk_widget_show(GTK_WIDGET(window));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::filesystem::path root = argv[1];
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    if (!item.is_regular_file()) continue;
    std::ifstream in(item.path(), std::ios::binary);
    // Keys take the form of a URI path: assets/app.js under the root becomes "/assets/app.js".
    g_files["/" + std::filesystem::relative(item.path(), root).generic_string()] =
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "pimvorra", serve, nullptr, nullptr);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "PimVorra Overlay");
  gtk_window_set_default_size(GTK_WINDOW(window), 720, 72);
  gtk_container_add(GTK_CONTAINER(window), view);
  // Showing the child leaves the window itself hidden until on_load.
  gtk_widget_show(view);
  // Connected before the load starts, so the finished event can't be missed.
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "pimvorra://localhost/index.html");
  gtk_main();
  return 0;
}
