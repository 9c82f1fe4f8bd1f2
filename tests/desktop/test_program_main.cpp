// The program as the desktop tests run it: the real start-up, shell and dispatcher serving the
// test page, plus a control channel through which a test drives the pages. The channel exists
// only in this executable; the shipped program has none.
//
// PIMVORRA_TEST_CONTROL=127.0.0.1:PORT names the test's loopback listener. Each line the test
// sends is one JSON request, answered by one JSON line with the same id:
//   {"id":1,"op":"eval","window":"overlay","script":"return await pvTest.invoke('overlay_ready')"}
//       runs the script as the body of an async function in that window's page
//   {"id":2,"op":"windows"}   the native state of every window (visible, mapped, focused, size,
//                             X window, the webview's background as [r, g, b, a] 0-255)
//   {"id":3,"op":"snapshot","window":"main","path":"/tmp/x.png"}
//       writes what the window's webview shows as a PNG file; answers its width and height
//   {"id":4,"op":"loop_watch","start":true}   starts timing the main loop (a 1 ms timer at high
//       priority); {"id":5,"op":"loop_watch"} answers the longest time in ms between two of its
//       ticks since then, i.e. the longest the loop was held by other work, and stops
#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/service_options.hpp"
#include "platform/linux/gtk/compiled_assets.hpp"
#include "platform/linux/gtk/gtk_shell.hpp"
#include "platform/linux/gtk/program.hpp"

namespace {

using nlohmann::json;

struct Control {
  pv::gtk::GtkShell* shell = nullptr;
  GSocketConnection* connection = nullptr;
  GDataInputStream* input = nullptr;
  GOutputStream* output = nullptr;
};

Control* g_control = nullptr;

// The loop_watch op: the longest gap between two ticks of a 1 ms timer.
struct LoopWatch {
  guint source = 0;
  gint64 last_us = 0;
  gint64 longest_us = 0;
};
LoopWatch g_loop_watch;

gboolean loop_tick(gpointer) {
  const gint64 now = g_get_monotonic_time();
  g_loop_watch.longest_us = std::max(g_loop_watch.longest_us, now - g_loop_watch.last_us);
  g_loop_watch.last_us = now;
  return G_SOURCE_CONTINUE;
}

json loop_watch(bool start) {
  if (g_loop_watch.source != 0) {
    g_source_remove(g_loop_watch.source);
    loop_tick(nullptr);  // the time since the last tick counts too
  }
  g_loop_watch.source = 0;
  json longest = static_cast<double>(g_loop_watch.longest_us) / 1000.0;
  if (start) {
    g_loop_watch = {};
    g_loop_watch.last_us = g_get_monotonic_time();
    g_loop_watch.source = g_timeout_add_full(G_PRIORITY_HIGH, 1, loop_tick, nullptr, nullptr);
  }
  return longest;
}

void reply(const json& message) {
  std::string line = message.dump() + "\n";
  g_output_stream_write_all(g_control->output, line.data(), line.size(), nullptr, nullptr, nullptr);
}

json window_state(pv::gtk::PageWindow& window) {
  GtkWidget* widget = GTK_WIDGET(window.gtk_window());
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(window.gtk_window(), &x, &y);
  gtk_window_get_size(window.gtk_window(), &w, &h);
  GdkRGBA background{};
  webkit_web_view_get_background_color(window.web_view(), &background);
  const auto channel = [](double c) { return static_cast<int>(c * 255 + 0.5); };
  return {{"visible", gtk_widget_get_visible(widget) != FALSE},
          {"background",
           {channel(background.red), channel(background.green), channel(background.blue),
            channel(background.alpha)}},
          {"opacity", gtk_widget_get_opacity(widget)},
          {"mapped", gtk_widget_get_mapped(widget) != FALSE},
          {"focused", window.is_focused()},
          {"x", x},
          {"y", y},
          {"width", w},
          {"height", h},
          {"xid", window.x_window()},
          {"uri", webkit_web_view_get_uri(window.web_view())
                      ? webkit_web_view_get_uri(window.web_view())
                      : ""}};
}

struct EvalJob {
  std::uint64_t id;
};

void on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvalJob> job(static_cast<EvalJob*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (value == nullptr) {
    reply({{"id", job->id}, {"ok", false}, {"error", error ? error->message : "failed"}});
    if (error) g_error_free(error);
    return;
  }
  json out = nullptr;
  if (!jsc_value_is_undefined(value)) {
    char* text = jsc_value_to_json(value, 0);
    if (text != nullptr) {
      out = json::parse(text, nullptr, false);
      g_free(text);
    }
  }
  g_object_unref(value);
  reply({{"id", job->id}, {"ok", true}, {"value", out}});
}

struct SnapshotJob {
  std::uint64_t id;
  std::string path;
};

void on_snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (surface == nullptr) {
    reply({{"id", job->id}, {"ok", false}, {"error", error ? error->message : "failed"}});
    if (error) g_error_free(error);
    return;
  }
  cairo_status_t written = cairo_surface_write_to_png(surface, job->path.c_str());
  json size = {{"width", cairo_image_surface_get_width(surface)},
               {"height", cairo_image_surface_get_height(surface)}};
  cairo_surface_destroy(surface);
  if (written != CAIRO_STATUS_SUCCESS) {
    reply({{"id", job->id}, {"ok", false}, {"error", cairo_status_to_string(written)}});
    return;
  }
  reply({{"id", job->id}, {"ok", true}, {"value", size}});
}

void read_next();

void on_line(GObject*, GAsyncResult* result, gpointer) {
  gsize length = 0;
  char* line =
      g_data_input_stream_read_line_finish_utf8(g_control->input, result, &length, nullptr);
  if (line == nullptr) return;  // the test went away
  json request = json::parse(line, nullptr, false);
  g_free(line);
  read_next();
  if (!request.is_object()) return;
  std::uint64_t id = request.value("id", std::uint64_t{0});
  std::string op = request.value("op", "");
  if (op == "windows") {
    json state = json::object();
    for (const auto& def : g_control->shell->manifest().windows) {
      if (auto window = g_control->shell->page_window(def.label))
        state[def.label] = window_state(*window);
    }
    reply({{"id", id}, {"ok", true}, {"value", state}});
  } else if (op == "loop_watch") {
    reply({{"id", id}, {"ok", true}, {"value", loop_watch(request.value("start", false))}});
  } else if (op == "eval") {
    auto window = g_control->shell->page_window(request.value("window", ""));
    if (!window) {
      reply({{"id", id}, {"ok", false}, {"error", "no such window"}});
      return;
    }
    std::string script = request.value("script", "");
    webkit_web_view_call_async_javascript_function(window->web_view(), script.c_str(), -1, nullptr,
                                                   nullptr, nullptr, nullptr, on_eval_done,
                                                   new EvalJob{id});
  } else if (op == "snapshot") {
    auto window = g_control->shell->page_window(request.value("window", ""));
    if (!window) {
      reply({{"id", id}, {"ok", false}, {"error", "no such window"}});
      return;
    }
    webkit_web_view_get_snapshot(window->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr,
                                 on_snapshot_done, new SnapshotJob{id, request.value("path", "")});
  } else {
    reply({{"id", id}, {"ok", false}, {"error", "unknown op"}});
  }
}

void read_next() {
  g_data_input_stream_read_line_async(g_control->input, G_PRIORITY_DEFAULT, nullptr, on_line,
                                      nullptr);
}

void attach_control(pv::gtk::GtkShell& shell) {
  const char* address = std::getenv("PIMVORRA_TEST_CONTROL");
  if (address == nullptr) return;
  GSocketClient* client = g_socket_client_new();
  GError* error = nullptr;
  GSocketConnection* connection =
      g_socket_client_connect_to_host(client, address, 0, nullptr, &error);
  g_object_unref(client);
  if (connection == nullptr) {
    std::fprintf(stderr, "test control: %s\n", error ? error->message : "cannot connect");
    if (error) g_error_free(error);
    return;
  }
  g_control = new Control;
  g_control->shell = &shell;
  g_control->connection = connection;
  g_control->input = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
  g_control->output = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  read_next();
}

// The test's loopback servers, through the App's ServiceOptions:
// PIMVORRA_TEST_BASE_URLS="openai=http://127.0.0.1:PORT/v1 ..." points built-in providers at
// them; PIMVORRA_TEST_UPDATE_ENDPOINT (an endpoint template) with PIMVORRA_TEST_UPDATE_PUBKEY
// (the test's own minisign public key) is the update server and the key it signs with.
void register_service_options(pv::App& app) {
  const char* list = std::getenv("PIMVORRA_TEST_BASE_URLS");
  const char* update_endpoint = std::getenv("PIMVORRA_TEST_UPDATE_ENDPOINT");
  const char* update_pubkey = std::getenv("PIMVORRA_TEST_UPDATE_PUBKEY");
  if (list == nullptr && update_endpoint == nullptr) return;
  auto options = std::make_shared<pv::ServiceOptions>();
  std::string rest = list ? list : "";
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    const std::string entry = rest.substr(0, space);
    rest = space == std::string::npos ? std::string() : rest.substr(space + 1);
    if (const auto equals = entry.find('='); equals != std::string::npos)
      options->base_urls[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  if (update_endpoint != nullptr) {
    options->update_source =
        pv::ServiceOptions::UpdateSource{update_endpoint, update_pubkey ? update_pubkey : ""};
  }
  app.manage(options);
}

}  // namespace

int main(int argc, char** argv) {
  return pv::gtk::run_program(pv::assets::compiled_table(), pv::gtk::read_program_args(argc, argv),
                              attach_control, register_service_options);
}
