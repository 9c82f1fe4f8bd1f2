// The framework operations the desktop shell serves itself: the calling window and its webview,
// events between pages, the page's log records and the app's identity.
#include <cmath>

#include <fmt/format.h>

#include "framework/app.hpp"
#include "framework/log.hpp"
#include "platform/linux/gtk/gtk_shell.hpp"

namespace pv::gtk {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The window an operation acts on: the `label` argument when given, else the caller's.
std::shared_ptr<PageWindow> target_window(GtkShell& shell, const PageCall& call) {
  // A label that is not a string counts as absent, so the caller's own window is used. A label
  // that names no window gives an empty pointer, which the callers must test.
  auto it = call.args.find("label");
  std::string label =
      it != call.args.end() && it->is_string() ? it->get<std::string>() : call.window_label;
  return shell.page_window(label);
}

// Turns a step without a value into a page answer: success becomes JSON null, and a failure keeps
// its error text.
Result<ordered_json> done(const Result<void>& result) {
  if (!result) return fail(result.error());
  return ordered_json(nullptr);
}

// An absent key and a value of another type give the same error: the string "12" or a boolean is
// not converted.
Result<double> number(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return fail(fmt::format("missing number `{}`", key));
  return it->get<double>();
}

// A size or position given as {width,height}/{x,y}, optionally under "Logical"/"Physical" or
// with "type": "Physical".
struct Pair {
  // In the order of the keys asked for: width and height, or x and y.
  double a = 0, b = 0;
  bool physical = false;
};

// Narrows `value` step by step to the object that holds the two numbers, noting the unit on the
// way. For {"value": {"Physical": {"width": 1200, "height": 900}}} it goes from the arguments to
// "value", then to "Physical", and returns 1200, 900 with physical set. Without any wrapper the
// numbers are read from the arguments themselves, as logical pixels.
Result<Pair> read_pair(const json& args, const char* outer, const char* ka, const char* kb) {
  const json* value = &args;
  if (auto it = args.find(outer); it != args.end() && it->is_object()) value = &*it;
  Pair pair;
  for (const char* kind : {"Logical", "Physical"}) {
    if (auto it = value->find(kind); it != value->end() && it->is_object()) {
      pair.physical = std::string_view(kind) == "Physical";
      value = &*it;
    }
  }
  // Read last, from the innermost object, so a "type" string there overrides the unit found
  // through a wrapper key; any text but "Physical" means logical.
  if (auto it = value->find("type"); it != value->end() && it->is_string())
    pair.physical = it->get<std::string>() == "Physical";
  auto a = number(*value, ka);
  if (!a) return fail(a.error());
  auto b = number(*value, kb);
  if (!b) return fail(b.error());
  pair.a = *a;
  pair.b = *b;
  return pair;
}

// A null monitor becomes JSON null, so callers can pass on what GDK returned without a test of
// their own.
ordered_json monitor_json(GdkMonitor* monitor) {
  if (monitor == nullptr) return nullptr;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  // GDK gives the geometry in application pixels, while the page gets physical ones: 1920 by 1080
  // at scale 2 is reported as 3840 by 2160, and the position is multiplied in the same way.
  int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  // The model can be null, and a JSON string must not be built from a null pointer.
  return ordered_json{{"name", model ? ordered_json(model) : ordered_json(nullptr)},
                      {"size", {{"width", area.width * scale}, {"height", area.height * scale}}},
                      {"position", {{"x", area.x * scale}, {"y", area.y * scale}}},
                      {"scaleFactor", scale}};
}

using WindowOp = std::function<Result<ordered_json>(GtkShell&, PageWindow&, const PageCall&)>;

// Wraps `op` so that it runs only with a window that exists, and sends exactly one answer on
// either path. The operation itself returns its result and must not respond on its own.
void add_window_op(GtkShell& shell, PageOperations& ops, const std::string& name, WindowOp op) {
  ops.add("plugin:window|" + name, [&shell, op = std::move(op)](App&, const PageCall& call) {
    // This shared pointer keeps the window alive until the operation has returned and been
    // answered.
    auto window = target_window(shell, call);
    if (!window) {
      call.respond(fail("window not found"));
      return;
    }
    call.respond(op(shell, *window, call));
  });
}

}  // namespace

// Registers the operations under the names the page calls. The callbacks that need the shell hold
// it by reference, so it must outlive `ops`. Window operations go through `add`, which finds the
// window first; the others are added directly and check their own arguments.
void add_builtin_page_operations(GtkShell& shell, PageOperations& ops) {
  auto add = [&](const std::string& name, WindowOp op) {
    add_window_op(shell, ops, name, std::move(op));
  };

  add("show", [](GtkShell&, PageWindow& w, const PageCall&) { return done(w.show()); });
  add("hide", [](GtkShell&, PageWindow& w, const PageCall&) { return done(w.hide()); });
  add("set_focus", [](GtkShell&, PageWindow& w, const PageCall&) { return done(w.set_focus()); });
  add("center", [](GtkShell&, PageWindow& w, const PageCall&) { return done(w.center()); });
  add("close", [](GtkShell&, PageWindow& w, const PageCall&) -> Result<ordered_json> {
    w.request_close();
    return ordered_json(nullptr);
  });
  add("minimize", [](GtkShell&, PageWindow& w, const PageCall&) -> Result<ordered_json> {
    w.minimize();
    return ordered_json(nullptr);
  });
  // Both names do the same; the loop registers a separate callback for each.
  for (const char* name : {"toggle_maximize", "internal_toggle_maximize"}) {
    add(name, [](GtkShell&, PageWindow& w, const PageCall&) -> Result<ordered_json> {
      w.toggle_maximize();
      return ordered_json(nullptr);
    });
  }
  add("start_dragging", [](GtkShell&, PageWindow& w, const PageCall&) -> Result<ordered_json> {
    w.start_dragging();
    return ordered_json(nullptr);
  });
  add("set_size", [](GtkShell&, PageWindow& w, const PageCall& c) -> Result<ordered_json> {
    auto size = read_pair(c.args, "value", "width", "height");
    if (!size) return fail(size.error());
    // If the scale cannot be read, 1 is used and physical pixels are taken as logical ones.
    double scale = w.scale_factor().value_or(1.0);
    // set_size takes logical pixels: a physical 1200 by 900 at scale 2 becomes 600 by 450.
    if (size->physical) return done(w.set_size(size->a / scale, size->b / scale));
    return done(w.set_size(size->a, size->b));
  });
  add("set_position", [](GtkShell&, PageWindow& w, const PageCall& c) -> Result<ordered_json> {
    auto pos = read_pair(c.args, "value", "x", "y");
    if (!pos) return fail(pos.error());
    // A logical position is divided by 1 and so only rounded.
    double scale = pos->physical ? w.scale_factor().value_or(1.0) : 1.0;
    // The window takes whole logical pixels. lround rounds halves away from zero: a physical x of
    // 301 at scale 2 is 150.5 and becomes 151, and -301 becomes -151.
    w.set_position(static_cast<int>(std::lround(pos->a / scale)),
                   static_cast<int>(std::lround(pos->b / scale)));
    return ordered_json(nullptr);
  });
  add("set_theme", [](GtkShell&, PageWindow&, const PageCall& c) -> Result<ordered_json> {
    auto it = c.args.find("value");
    // The theme may come under either key; "value" wins when both are present.
    if (it == c.args.end()) it = c.args.find("theme");
    // Only the exact string "dark" selects the dark look; a missing, null or other value selects
    // the light one.
    bool dark = it != c.args.end() && it->is_string() && it->get<std::string>() == "dark";
    // This is a setting of GTK as a whole, so it affects the other windows too, whichever one the
    // call names.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
    return ordered_json(nullptr);
  });

  // Queries.
  add("scale_factor", [](GtkShell&, PageWindow& w, const PageCall&) -> Result<ordered_json> {
    auto s = w.scale_factor();
    if (!s) return fail(s.error());
    return ordered_json(*s);
  });
  // Both names get the same answer, the window's inner size.
  for (const char* name : {"inner_size", "outer_size"}) {
    add(name, [](GtkShell&, PageWindow& w, const PageCall&) -> Result<ordered_json> {
      auto s = w.inner_size();
      if (!s) return fail(s.error());
      return ordered_json{{"width", s->width}, {"height", s->height}};
    });
  }
  for (const char* name : {"inner_position", "outer_position"}) {
    add(name, [](GtkShell&, PageWindow& w, const PageCall&) -> Result<ordered_json> {
      const IntPair at = w.position();
      // The reverse of set_position: the stored position is logical and the page gets physical
      // pixels, so an x of 150 at scale 2 is reported as 300. GTK 3 scale factors are whole
      // numbers, so the cast loses nothing.
      int scale = static_cast<int>(w.scale_factor().value_or(1.0));
      return ordered_json{{"x", at.a * scale}, {"y", at.b * scale}};
    });
  }
  add("is_visible", [](GtkShell&, PageWindow& w, const PageCall&) -> Result<ordered_json> {
    auto v = w.is_visible();
    if (!v) return fail(v.error());
    return ordered_json(*v);
  });
  add("is_focused", [](GtkShell&, PageWindow& w, const PageCall&) -> Result<ordered_json> {
    return ordered_json(w.is_focused());
  });
  add("is_maximized", [](GtkShell&, PageWindow& w, const PageCall&) -> Result<ordered_json> {
    return ordered_json(gtk_window_is_maximized(w.gtk_window()) != FALSE);
  });
  // Makes a query for one bit of the GDK window state. The flag is captured by value, because the
  // parameter is gone by the time the query runs.
  auto state_flag = [](GdkWindowState flag) {
    return [flag](GtkShell&, PageWindow& w, const PageCall&) -> Result<ordered_json> {
      // A window not yet realized has no GDK window; the answer is then false.
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
      return ordered_json(gdk != nullptr && (gdk_window_get_state(gdk) & flag) != 0);
    };
  };
  add("is_minimized", state_flag(GDK_WINDOW_STATE_ICONIFIED));
  add("is_fullscreen", state_flag(GDK_WINDOW_STATE_FULLSCREEN));
  add("is_decorated", [](GtkShell&, PageWindow& w, const PageCall&) -> Result<ordered_json> {
    return ordered_json(w.decorated());
  });
  add("is_resizable", [](GtkShell&, PageWindow& w, const PageCall&) -> Result<ordered_json> {
    return ordered_json(w.resizable());
  });
  // The answer is constant, but the call still goes through the window lookup, so an unknown label
  // is an error here as well.
  for (const char* name : {"is_maximizable", "is_minimizable", "is_closable", "is_enabled"}) {
    add(name, [](GtkShell&, PageWindow&, const PageCall&) -> Result<ordered_json> {
      return ordered_json(true);
    });
  }
  add("is_always_on_top", [](GtkShell&, PageWindow& w, const PageCall&) -> Result<ordered_json> {
    return ordered_json(w.always_on_top());
  });
  add("title", [](GtkShell&, PageWindow& w, const PageCall&) -> Result<ordered_json> {
    return ordered_json(w.title());
  });
  add("theme", [](GtkShell&, PageWindow&, const PageCall&) -> Result<ordered_json> {
    // It must be a gboolean and not a bool: g_object_get writes a whole int through the pointer.
    gboolean dark = FALSE;
    // The same GTK property that set_theme writes, so this reports the preference last set and not
    // a look of the single window.
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return ordered_json(dark ? "dark" : "light");
  });
  add("current_monitor", [](GtkShell&, PageWindow& w, const PageCall&) -> Result<ordered_json> {
    // Without a GDK window there is no monitor to look up, and the page gets null.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
    GdkDisplay* display = gdk_display_get_default();
    return monitor_json(gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr);
  });
  add("primary_monitor", [](GtkShell&, PageWindow&, const PageCall&) -> Result<ordered_json> {
    // GDK may know no primary monitor; its null then reaches the page as JSON null.
    return monitor_json(gdk_display_get_primary_monitor(gdk_display_get_default()));
  });
  add("available_monitors", [](GtkShell&, PageWindow&, const PageCall&) -> Result<ordered_json> {
    GdkDisplay* display = gdk_display_get_default();
    ordered_json list = ordered_json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return list;
  });
  add("cursor_position", [](GtkShell&, PageWindow&, const PageCall&) -> Result<ordered_json> {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    // These zeros are the answer when the display has no seat.
    int x = 0, y = 0;
    if (seat) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    return ordered_json{{"x", x}, {"y", y}};
  });
  add("get_all_windows", [](GtkShell& s, PageWindow&, const PageCall&) -> Result<ordered_json> {
    ordered_json labels = ordered_json::array();
    // Goes through the manifest, so the labels come in its order, and those with no window at
    // present are left out.
    for (const auto& def : s.manifest().windows) {
      if (s.page_window(def.label)) labels.push_back(def.label);
    }
    return labels;
  });

  // Webview.
  ops.add("plugin:webview|set_webview_zoom", [&shell](App&, const PageCall& call) {
    auto window = target_window(shell, call);
    // Both lookups are made before either is tested; with a missing window and a bad number, the
    // window's error is the one reported.
    auto value = number(call.args, "value");
    if (!window) return call.respond(fail("window not found"));
    if (!value) return call.respond(fail(value.error()));
    // Zero and negative factors are refused and 10 itself is accepted. Stated as the negation of
    // the valid range, the test would also refuse a value that is not a number.
    if (!(*value > 0 && *value <= 10)) return call.respond(fail("zoom factor out of range"));
    webkit_web_view_set_zoom_level(window->web_view(), *value);
    call.respond(ordered_json(nullptr));
  });
  // Answered with null and nothing else, so the page's call succeeds without effect.
  ops.add("plugin:webview|internal_toggle_devtools",
          [](App&, const PageCall& call) { call.respond(ordered_json(nullptr)); });
  ops.add("plugin:webview|get_all_webviews", [&shell](App&, const PageCall& call) {
    ordered_json list = ordered_json::array();
    // Each window has one webview, listed under the window's own label.
    for (const auto& def : shell.manifest().windows) {
      if (shell.page_window(def.label))
        list.push_back({{"windowLabel", def.label}, {"label", def.label}});
    }
    call.respond(std::move(list));
  });

  // Events: subscriptions live in the page; emitting goes to every page or to one.
  for (const char* name : {"plugin:event|listen", "plugin:event|unlisten"}) {
    // Nothing is recorded on this side; the null answer only lets the page's call complete.
    ops.add(name, [](App&, const PageCall& call) { call.respond(ordered_json(nullptr)); });
  }
  ops.add("plugin:event|emit", [&shell](App&, PageCall call) {
    auto event = call.args.find("event");
    if (event == call.args.end() || !event->is_string())
      return call.respond(fail("missing event name"));
    auto payload = call.args.find("payload");
    // An event without a payload is sent with null. The payload is converted because the arguments
    // and the channel use different JSON types.
    shell.channel().emit(event->get<std::string>(), payload == call.args.end()
                                                        ? ordered_json(nullptr)
                                                        : ordered_json(*payload));
    call.respond(ordered_json(nullptr));
  });
  ops.add("plugin:event|emit_to", [&shell](App&, PageCall call) {
    auto event = call.args.find("event");
    auto target = call.args.find("target");
    if (event == call.args.end() || !event->is_string())
      return call.respond(fail("missing event name"));
    // The target must be a plain label; an object in its place is refused with the same error as a
    // missing one.
    if (target == call.args.end() || !target->is_string())
      return call.respond(fail("missing target label"));
    auto payload = call.args.find("payload");
    shell.channel().emit_to(
        target->get<std::string>(), event->get<std::string>(),
        payload == call.args.end() ? ordered_json(nullptr) : ordered_json(*payload));
    call.respond(ordered_json(nullptr));
  });

  // A page record: levels 1 (trace) to 5 (error), target "webview" with the caller's location.
  ops.add("plugin:log|log", [](App&, PageCall call) {
    auto level = call.args.find("level");
    auto message = call.args.find("message");
    if (message == call.args.end() || !message->is_string())
      return call.respond(fail("missing message"));
    // A missing level, or one that is not an integer, counts as 3, the middle one.
    int page = level != call.args.end() && level->is_number_integer() ? level->get<int>() : 3;
    // The clamp must come before the subtraction and the cast below, so that the result stays
    // between 1 and 5: a level of 9 is taken as 5, one of 0 as 1.
    page = std::clamp(page, 1, 5);
    std::string target = "webview";
    // A location is added after a colon, so "main.js" gives the target "webview:main.js"; an empty
    // one adds nothing, not even the colon.
    if (auto location = call.args.find("location"); location != call.args.end() &&
                                                    location->is_string() &&
                                                    !location->get<std::string>().empty())
      target += ":" + location->get<std::string>();
    // The two scales run in opposite directions: the page's 5 (error) becomes 1, its 1 (trace)
    // becomes 5, and 3 stays 3.
    log::write(static_cast<log::Level>(6 - page), target, message->get<std::string>());
    call.respond(ordered_json(nullptr));
  });

  // The app's identity.
  ops.add("plugin:app|version", [&shell](App&, const PageCall& call) {
    call.respond(ordered_json(shell.manifest().version));
  });
  ops.add("plugin:app|name", [&shell](App&, const PageCall& call) {
    call.respond(ordered_json(shell.manifest().product_name));
  });
  ops.add("plugin:app|identifier", [&shell](App&, const PageCall& call) {
    call.respond(ordered_json(shell.manifest().identifier));
  });
  ops.add("plugin:app|framework_version", [](App&, const PageCall& call) {
    // These calls report the WebKitGTK library loaded at run time, which can differ from the
    // headers the program was built with.
    call.respond(ordered_json(fmt::format("webkitgtk {}.{}.{}", webkit_get_major_version(),
                                          webkit_get_minor_version(), webkit_get_micro_version())));
  });
  ops.add("plugin:app|bundle_type",
          [](App&, const PageCall& call) { call.respond(ordered_json(nullptr)); });
}

}  // namespace pv::gtk
