#pragma once
// The desktop shell on GTK 3 and WebKitGTK: one web context serving the page from the program's
// own scheme, one WebKitSettings shared by both views (the overlay a related view of the main one,
// so both live in one web process), the windows of the manifest, the command channel and the
// framework operations of the pages, and the GLib main loop.
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/page_operations.hpp"
#include "framework/tray.hpp"
#include "lib/startup.hpp"
#include "platform/linux/gtk/page_channel.hpp"
#include "platform/linux/gtk/page_window.hpp"
#include "platform/linux/gtk/shell_desktop.hpp"

namespace pv::gtk {

class GtkShell final : public Shell {
 public:
  explicit GtkShell(const AssetTable& assets);
  ~GtkShell() override;

  Result<App*> build(const AppManifest& manifest) override;
  int run(const std::function<Result<void>(App&)>& setup) override;
  SetupPlatform setup_platform() override;
  // A message window with the text, when the display could be opened; returns when it is
  // closed.
  void show_start_failure(const std::string& text) override;

  App& app() { return *app_; }
  PageChannel& channel() { return *channel_; }
  // The window of that label, or null.
  std::shared_ptr<PageWindow> page_window(std::string_view label) const;
  const AppManifest& manifest() const { return *manifest_; }

  // Ends the main loop; run() then returns `code`.
  void request_exit(int code);

  // Called on the main loop once set-up has succeeded, before the first event is served (tests
  // attach their control channel here).
  std::function<void(GtkShell&)> on_started;
  // Called once the App exists, before set-up and before any command (the test program registers
  // its ServiceOptions here).
  std::function<void(App&)> on_app_made;
  // Called for links the page wants opened outside the webview (http, https, mailto, tel).
  std::function<void(const std::string& url)> open_external;

 private:
  class Windows;
  void create_context();
  void open_desktop();
  void end_running_work();
  void end_web_processes();
  Result<void> create_windows();
  // Starts the loads of the pages that wait for the overlay's first showing (create_windows).
  static void load_waiting_pages(GtkShell* self);
  static gboolean on_overlay_mapped(GtkWidget*, GdkEvent*, gpointer self);
  static void on_overlay_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean waiting_pages_due(gpointer self);
  void handle_request(PageChannel::Request request);
  static void serve_scheme(WebKitURISchemeRequest* request, gpointer self);
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                gpointer self);

  const AssetTable& assets_;
  const AppManifest* manifest_ = nullptr;
  PageServer server_;
  std::shared_ptr<PageChannel> channel_;
  std::shared_ptr<Windows> windows_;
  std::shared_ptr<ShellWindows> own_windows_;
  std::shared_ptr<X11Desktop> desktop_;  // the tools' desktop, null when it could not be opened
  std::unique_ptr<App> app_;
  std::shared_ptr<PageOperations> operations_;
  WebKitWebContext* context_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  struct WaitingPage {
    WebKitWebView* view;
    std::string url;
  };
  std::vector<WaitingPage> waiting_pages_;
  // The overlay's view, and whether its first document has been served with what its first show
  // needs (overlay_start_script): a document loaded again (its web process ended) asks instead.
  WebKitWebView* overlay_view_ = nullptr;
  bool start_handed_ = false;
  guint waiting_timer_ = 0;
  guint waiting_idle_ = 0;
  std::shared_ptr<std::unique_ptr<Tray>> tray_ = std::make_shared<std::unique_ptr<Tray>>();
  int exit_code_ = 0;
};

// Adds the operations of windows, webviews, events, logging and the app to `operations`.
void add_builtin_page_operations(GtkShell& shell, PageOperations& operations);

}  // namespace pv::gtk
