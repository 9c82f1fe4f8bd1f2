#include "platform/linux/gtk/gtk_shell.hpp"

#include <glib-unix.h>
#include <libsoup/soup.h>
#include <csignal>

#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "framework/log.hpp"
#include "framework/opener.hpp"
#include "framework/private_files.hpp"
#include "lib/app_windows.hpp"
#include "lib/dispatcher.hpp"
#include "lib/page_permissions.hpp"
#include "lib/startup.hpp"
#include "platform/linux/gtk/desktop_facilities.hpp"
#include "platform/linux/posix/posix_process.hpp"
#include "platform/linux/posix/wayland_session.hpp"

namespace pv::gtk {
namespace {

constexpr std::string_view kTarget = "pimvorra_lib::page";

// How long the exit waits for the runtime's work once every prompt, consent wait and transfer
// has been told to stop (they end within a few tens of milliseconds then).
constexpr std::chrono::milliseconds kExitWait{1500};

// How long the helper processes still running at the end (the web engine's network process, a
// tool's command) have to end once asked, before they are killed.
constexpr std::chrono::milliseconds kHelpersWait{1000};

// How long after the overlay's page has loaded the other pages wait at most for the overlay to be
// shown: its page reports ready a few hundred milliseconds after its load, so the wait ends early
// only for a page that never does.
constexpr guint kWaitingPagesLimitMs = 1000;

// Page records use levels 1 (trace) to 5 (error); the log's own run the other way.
int page_level(log::Level level) {
  return 6 - static_cast<int>(level);
}

bool external_url(const char* uri) {
  return uri != nullptr && opener_url_allowed(uri);
}

}  // namespace

class GtkShell::Windows final : public WindowManager {
 public:
  std::shared_ptr<Window> window(std::string_view label) override {
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : it->second;
  }
  std::map<std::string, std::shared_ptr<PageWindow>> windows;
};

GtkShell::GtkShell(const AssetTable& assets)
    : assets_(assets),
      channel_(std::make_shared<PageChannel>()),
      windows_(std::make_shared<Windows>()) {}

GtkShell::~GtkShell() {
  // The tray's handlers hold the App; then the App, whose runtime may still answer through the
  // channel.
  tray_->reset();
  if (app_) app_->shutdown();
  if (waiting_timer_ != 0) g_source_remove(waiting_timer_);
  if (waiting_idle_ != 0) g_source_remove(waiting_idle_);
  for (const auto& [label, window] : windows_->windows) {
    g_signal_handlers_disconnect_by_data(window->web_view(), this);
    g_signal_handlers_disconnect_by_data(window->gtk_window(), this);
  }
  windows_->windows.clear();
  if (settings_) g_object_unref(settings_);
}

std::shared_ptr<PageWindow> GtkShell::page_window(std::string_view label) const {
  auto it = windows_->windows.find(std::string(label));
  return it == windows_->windows.end() ? nullptr : it->second;
}

void GtkShell::request_exit(int code) {
  exit_code_ = code;
  gtk_main_quit();
}

Result<App*> GtkShell::build(const AppManifest& manifest) {
  manifest_ = &manifest;
  // On a Wayland session the windows stay X11 windows on XWayland: there keep-above and taking
  // the focus on show are honoured (a native Wayland window gets neither), and the tools and the
  // shell's X11 layer see them.
  if (posix::in_wayland_session()) gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display (is DISPLAY set?)");

  auto data_dir = default_data_dir();
  if (!data_dir) return fail(data_dir.error());
  auto log_dir = default_log_dir();
  if (!log_dir) return fail(log_dir.error());

  // Logging first: a file in the log folder, standard output and the pages.
  (void)create_private_directories(*log_dir);
  log::Config log_config;
  log_config.file = *log_dir / "pimvorra.log";
  log_config.to_stdout = true;
  std::weak_ptr<PageChannel> weak_channel = channel_;
  log_config.page_sink = [weak_channel](log::Level level, std::string_view target,
                                        std::string_view message) {
    // The page gets the record as the other sinks write it; the "[webview:" in its target is
    // what keeps a page from forwarding its own records back a second time.
    if (auto channel = weak_channel.lock()) {
      channel->emit("log://log", {{"level", page_level(level)},
                                  {"message", log::format_line(level, target, message)}});
    }
  };
  log_config.error_only_prefixes = {"pimvorra_gtk"};
  log::init(std::move(log_config));

  AppConfig config;
  config.data_dir = *data_dir;
  config.log_dir = *log_dir;
  config.events = channel_;
  app_ = std::make_unique<App>(std::move(config));
  if (on_app_made) on_app_made(*app_);
  app_->set_windows(windows_);
  app_->set_exit_handler([this](int code) { request_exit(code); });
  operations_ = std::make_shared<PageOperations>();
  app_->manage(operations_);
  add_builtin_page_operations(*this, *operations_);
  // Shortcuts, opener, updater and process, in that order.
  add_desktop_facilities(*app_, *operations_, manifest, [this] { app_->stores().flush_all(); });
  open_external = [](const std::string& url) {
    if (auto opened = open_url(url, OpenerConfig{posix::spawn_detached}); !opened)
      log::warn(kTarget, "Cannot open {}: {}", url, opened.error());
  };

  server_.table = &assets_;
  server_.csp = manifest.csp;
  server_.hashes.push_back({CspHash::Kind::Script, csp_sha256_source(channel_script())});
  for (const auto& def : manifest.windows) {
    server_.hashes.push_back(
        {CspHash::Kind::Script, csp_sha256_source(window_label_script(def.label))});
  }

  create_context();
  if (auto windows = create_windows(); !windows) return fail(windows.error());
  open_desktop();
  channel_->set_request_handler(
      [this](PageChannel::Request request) { handle_request(std::move(request)); });
  return app_.get();
}

void GtkShell::open_desktop() {
  std::vector<std::shared_ptr<PageWindow>> windows;
  for (const auto& [label, window] : windows_->windows) windows.push_back(window);
  own_windows_ = std::make_shared<ShellWindows>(windows);
  if (auto desktop = open_shell_desktop(own_windows_)) {
    desktop_ = *desktop;
    app_->set_desktop(*desktop);
  } else {
    log::error("pimvorra_lib", "The tools have no desktop: {}", desktop.error());
  }
}

void GtkShell::end_running_work() {
  // Off the screen at once, whatever the work below still takes.
  for (const auto& [label, window] : windows_->windows) (void)window->hide();
  gdk_display_flush(gdk_display_get_default());
  if (own_windows_) own_windows_->close();
  end_web_processes();
  stop_running_work(*app_);
  const bool finished = app_->runtime().finish_within(kExitWait);
  // An X selection ends with its owner: the clipboard manager, where one runs, keeps the text.
  if (desktop_) {
    using HandOver = x11::X11Clipboard::HandOver;
    const HandOver handed = desktop_->hand_over_clipboard();
    if (handed == HandOver::no_manager)
      log::info(kTarget, "No clipboard manager runs: the text on the clipboard ends with us");
    else if (handed == HandOver::refused)
      log::warn(kTarget, "The clipboard manager did not take the text on the clipboard");
  }
  if (finished) {
    posix::end_child_processes(kHelpersWait);
    return;
  }
  // Some task ignores every stop (a blocked system call): the stores are written and the process
  // ends without waiting for it.
  log::warn(kTarget, "Exiting with code {} while work is still running", exit_code_);
  app_->stores().flush_all();
  posix::end_child_processes(kHelpersWait);
  log::shutdown();
  std::fflush(nullptr);
  _exit(exit_code_);
}

void GtkShell::end_web_processes() {
  // A page's process busy in a script never reads that its connection has closed, and would run
  // on without us, so each is ended here, whatever it is doing. None is started again: the
  // handler that loads the waiting pages after a page's process ended goes first.
  for (const auto& [label, window] : windows_->windows) {
    g_signal_handlers_disconnect_by_data(window->web_view(), this);
    webkit_web_view_terminate_web_process(window->web_view());
  }
}

void GtkShell::create_context() {
  std::string data = (app_->data_dir() / "webview").string();
  const char* cache_home = g_get_user_cache_dir();
  std::string cache = (std::filesystem::path(cache_home) / kAppIdentifier / "webview").string();
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), serve_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  // One settings object for both views, made before either view: changing per-view settings
  // after a related view exists takes the shared web process down.
  settings_ = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings_,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings_, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings_, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings_, FALSE);
}

Result<void> GtkShell::create_windows() {
  // Both pages share one web process, whose one thread runs the scripts of both, so the main
  // window's page loading beside the overlay's would hold back the window the user sees first.
  // The overlay's view is made first and its page starts loading at once (the web process starts
  // with that load, and the first view also takes WebKit's one-time set-up); the other pages
  // wait for the overlay's first showing (its page reported ready, or the hotkey). They load at
  // once when their own window is shown first or the overlay's web process ends, and at the
  // latest kWaitingPagesLimitMs after the overlay's page has loaded: every page still runs at
  // start, whether or not the overlay ever reports ready. The windows are made in the manifest's
  // order.
  std::vector<const WindowDefinition*> order;
  for (const auto& def : manifest_->windows) {
    order.insert(def.label == kOverlayWindowLabel ? order.begin() : order.end(), &def);
  }
  const bool overlay_first = !order.empty() && order.front()->label == kOverlayWindowLabel;
  std::map<std::string, WebKitWebView*> views;
  WebKitWebView* first = nullptr;
  for (const WindowDefinition* def : order) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    GObject* object = nullptr;
    if (first == nullptr) {
      object = static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                  "settings", settings_, "user-content-manager",
                                                  content, nullptr));
    } else {
      object = static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first,
                                                  "settings", settings_, "user-content-manager",
                                                  content, nullptr));
    }
    WebKitWebView* view = WEBKIT_WEB_VIEW(object);
    channel_->attach(def->label, view, content);
    g_object_unref(content);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), this);
    std::string url = std::string(kPageOrigin) + "/" + def->url;
    if (!overlay_first || first == nullptr) {
      webkit_web_view_load_uri(view, url.c_str());
    } else {
      waiting_pages_.push_back({view, std::move(url)});
    }
    views[def->label] = view;
    if (def->label == kOverlayWindowLabel) overlay_view_ = view;
    if (first == nullptr) first = view;
  }
  for (const auto& def : manifest_->windows) {
    windows_->windows[def.label] =
        std::make_shared<PageWindow>(def, views[def.label], manifest_->default_window_icon);
  }
  if (waiting_pages_.empty()) return {};
  for (const auto& [label, window] : windows_->windows) {
    if (label == kOverlayWindowLabel) {
      g_signal_connect(window->gtk_window(), "map-event", G_CALLBACK(on_overlay_mapped), this);
    } else {
      g_signal_connect_swapped(window->gtk_window(), "show", G_CALLBACK(load_waiting_pages), this);
    }
  }
  g_signal_connect(first, "load-changed", G_CALLBACK(on_overlay_load_changed), this);
  g_signal_connect_swapped(first, "web-process-terminated", G_CALLBACK(load_waiting_pages), this);
  return {};
}

void GtkShell::load_waiting_pages(GtkShell* self) {
  if (self->waiting_timer_ != 0) g_source_remove(self->waiting_timer_);
  if (self->waiting_idle_ != 0) g_source_remove(self->waiting_idle_);
  self->waiting_timer_ = self->waiting_idle_ = 0;
  auto pages = std::move(self->waiting_pages_);
  self->waiting_pages_.clear();
  for (const auto& [view, url] : pages) webkit_web_view_load_uri(view, url.c_str());
}

gboolean GtkShell::on_overlay_mapped(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  // Once the loop has done what is ready, the overlay's answer and first frame among it.
  if (!self->waiting_pages_.empty() && self->waiting_idle_ == 0) {
    self->waiting_idle_ = g_idle_add(waiting_pages_due, self);
  }
  return FALSE;
}

void GtkShell::on_overlay_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  // A failed load ends with this event too.
  if (event != WEBKIT_LOAD_FINISHED || self->waiting_pages_.empty() || self->waiting_timer_ != 0)
    return;
  self->waiting_timer_ = g_timeout_add(kWaitingPagesLimitMs, waiting_pages_due, self);
}

gboolean GtkShell::waiting_pages_due(gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  // The source that fired ends by returning; load_waiting_pages removes the other one.
  guint fired = g_source_get_id(g_main_current_source());
  if (self->waiting_timer_ == fired) self->waiting_timer_ = 0;
  if (self->waiting_idle_ == fired) self->waiting_idle_ = 0;
  load_waiting_pages(self);
  return G_SOURCE_REMOVE;
}

void GtkShell::serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  // The overlay's first document comes with its settings, the hotkey's status and the rest of
  // what its first show would otherwise wait for, read here (the set-up hook has run, so the
  // hotkey is registered or refused by now): its first render is then its frame.
  std::string start;
  if (!self->start_handed_ && self->overlay_view_ != nullptr &&
      webkit_uri_scheme_request_get_web_view(request) == self->overlay_view_) {
    start = overlay_start_script(*self->app_);
  }
  PageResponse response =
      answer_page_request(self->server_, webkit_uri_scheme_request_get_uri(request), start);
  if (!start.empty() && response.header("Content-Type") == "text/html") self->start_handed_ = true;
  gsize size = response.body.size();
  GBytes* bytes = g_bytes_new(response.body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* reply =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  std::string type(response.header("Content-Type"));
  if (!type.empty()) webkit_uri_scheme_response_set_content_type(reply, type.c_str());
  webkit_uri_scheme_response_set_http_headers(reply, headers);
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
}

gboolean GtkShell::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  bool own = PageChannel::own_origin(uri) || (uri && std::string_view(uri) == "about:blank");
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own) return FALSE;
  // The page never leaves its origin: links for the outside go to the default handler, anything
  // else is refused.
  bool link =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  bool user = webkit_navigation_action_is_user_gesture(action);
  if ((link || user) && !own && external_url(uri) && self->open_external) self->open_external(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkShell::handle_request(PageChannel::Request request) {
  auto channel = channel_;
  std::string label = request.label;
  std::uint64_t id = request.id;
  auto respond = [channel, label, id](Result<nlohmann::ordered_json> result) {
    channel->answer(label, id, std::move(result));
  };
  if (request.operation) {
    // The channel only passes requests of the program's own page.
    if (auto allowed = check_page_operation(request.name, label, true); !allowed) {
      respond(fail(allowed.error()));
      return;
    }
    PageOperation operation = operations_->find(request.name);
    if (!operation) {
      respond(fail(fmt::format("Command {} is not available on this platform", request.name)));
      return;
    }
    PageCall call;
    call.key = request.name;
    call.window_label = label;
    call.args = request.args.is_object() ? std::move(request.args) : nlohmann::json::object();
    call.respond = respond;
    operation(*app_, std::move(call));
    return;
  }
  Invocation invocation;
  invocation.command = request.name;
  invocation.bytes_payload = !request.args_are_object;
  invocation.args = request.args_are_object ? std::move(request.args) : nlohmann::json::object();
  invocation.respond = respond;
  if (!invoke_handler(*app_, std::move(invocation))) {
    respond(fail(command_not_found_text(request.name)));
  }
}

int GtkShell::run(const std::function<Result<void>(App&)>& setup) {
  // Nothing of the loop has run yet: no page command, tray event or hotkey press can be served
  // before the set-up hook has returned.
  if (auto done = setup(*app_); !done) {
    std::fprintf(stderr, "%s\n", done.error().c_str());
    std::fflush(stderr);
    show_start_failure(done.error());
    return 1;
  }
  if (on_started) on_started(*this);
  // A polite end (logout, kill) leaves like the tray's quit: the stores' pending changes are
  // written on the way out instead of being lost with the process.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal,
        [](gpointer self) -> gboolean {
          static_cast<GtkShell*>(self)->request_exit(0);
          return G_SOURCE_REMOVE;
        },
        this);
  }
  gtk_main();
  end_running_work();
  log::info(kTarget, "Exiting with code {}", exit_code_);
  return exit_code_;
}

void GtkShell::show_start_failure(const std::string& text) {
  // Without a display (or before GTK could open it) the line on standard error is all there is.
  if (gdk_display_get_default() == nullptr) return;
  // A program started from a menu has nowhere to show its standard error. The hidden windows'
  // pages get no answers from here on, so nothing of them can show while the message is up.
  channel_->set_request_handler({});
  // A window of its own rather than a GtkDialog, which without a parent window would add a
  // complaint of GTK's to the one line on standard error.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The title carries the reason too, so window lists and task bars show it.
  std::string title = "PimVorra: " + text;
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_container_set_border_width(GTK_CONTAINER(window), 18);

  GtkWidget* icon = gtk_image_new_from_icon_name("dialog-error", GTK_ICON_SIZE_DIALOG);
  gtk_widget_set_valign(icon, GTK_ALIGN_START);
  GtkWidget* heading = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(heading), "<b>PimVorra could not start</b>");
  gtk_label_set_xalign(GTK_LABEL(heading), 0);
  GtkWidget* reason = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(reason), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(reason), 60);
  gtk_label_set_selectable(GTK_LABEL(reason), TRUE);
  gtk_label_set_xalign(GTK_LABEL(reason), 0);
  GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_box_pack_start(GTK_BOX(texts), heading, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(texts), reason, FALSE, FALSE, 0);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), texts, TRUE, TRUE, 0);
  GtkWidget* close = gtk_button_new_with_mnemonic("_Close");
  gtk_widget_set_halign(close, GTK_ALIGN_END);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
  gtk_box_pack_start(GTK_BOX(column), row, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(column), close, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), column);

  // The button, Escape and the window's own close all end the wait.
  g_signal_connect_swapped(close, "clicked", G_CALLBACK(gtk_widget_destroy), window);
  g_signal_connect(window, "key-press-event",
                   G_CALLBACK(+[](GtkWidget* self, GdkEventKey* event, gpointer) -> gboolean {
                     if (event->keyval != GDK_KEY_Escape) return FALSE;
                     gtk_widget_destroy(self);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(close);
  gtk_main();
  // Let the display see the window go before the process ends.
  gdk_display_flush(gdk_display_get_default());
}

SetupPlatform GtkShell::setup_platform() {
  return desktop_setup_platform(tray_);
}

}  // namespace pv::gtk
