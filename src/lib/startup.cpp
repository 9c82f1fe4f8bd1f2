/*
 * Brings the program from process start to its event loop and, at the end, tells running work to
 * stop. run makes the manifest on a thread of its own, has the shell build the application, and
 * passes setup to the shell's loop as a hook. setup then works in a fixed order: database, HTTP
 * client, tray, hotkey, window looks and handlers, with results shared through the App's managed
 * states. stop_running_work looks up two of those states again to cancel what still waits on them.
 */
#include "lib/startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "commands/api_keys.hpp"
#include "commands/custom_providers.hpp"
#include "commands/database.hpp"
#include "commands/provider_catalogue.hpp"
#include "commands/settings.hpp"
#include "framework/curl_library.hpp"
#include "framework/log.hpp"
#include "framework/login_start.hpp"
#include "framework/private_files.hpp"
#include "framework/shortcut.hpp"
#include "framework/window.hpp"
#include "lib/answer.hpp"
#include "lib/app_windows.hpp"
#include "lib/hotkey_commands.hpp"
#include "lib/states.hpp"
#include "lib/tray_handlers.hpp"
#include "lib/window_commands.hpp"
#include "providers/http_client.hpp"

namespace pv {
namespace {

constexpr std::string_view kTarget = "pimvorra_lib";
constexpr std::size_t kManifestStack = std::size_t{8} * 1024 * 1024;

// The response is dropped, since the request is sent only for the connection it leaves behind in
// the client. The URL goes through redact_url before it is logged.
void prewarm_connection(const std::shared_ptr<HttpClient>& client, const std::string& url) {
  HttpRequest request;
  request.method = "HEAD";
  request.url = url;
  (void)client->send(request, 0);
  log::info(kTarget, "Pre-warmed connection to {}", redact_url(url));
}

// Lives on run's stack and is written by the manifest thread. run reads it only after the join, so
// it needs no lock.
struct ManifestThread {
  const AssetTable* assets;
  std::optional<AppManifest> manifest;
  bool failed = false;
};

void* manifest_thread_body(void* arg) {
  auto* job = static_cast<ManifestThread*>(arg);
  // An exception that left a thread's start function would end the process, so it is turned into a
  // flag that run checks.
  try {
    job->manifest = manifest_thread_entry(*job->assets);
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

}  // namespace

// Relies on the built-in catalogue holding "openai", as that result is used without a check.
std::string prewarm_address(App& app, const std::string& default_provider) {
  if (auto provider = resolve_provider(app, default_provider)) return provider->base_url;
  return builtin_provider("openai")->base_url;
}

std::string initial_main_theme(const std::string& theme) {
  return theme == "transparent" ? "transparent" : "dark";
}

std::string overlay_start_script(App& app) {
  nlohmann::ordered_json start = nlohmann::ordered_json::object();
  if (auto settings = get_settings(app)) {
    start["settings"] = to_json(*settings);
    // Nested because the key lookup needs the default provider from the settings: if those cannot
    // be read, both parts are left out.
    if (auto stored = has_api_key(app, settings->default_provider)) {
      start["api_key"] = {{"provider", settings->default_provider}, {"stored", *stored}};
    }
  }
  nlohmann::ordered_json status;
  to_json(status, hotkey_status(app));
  start["hotkey_status"] = std::move(status);
  if (auto providers = list_custom_providers(app)) start["custom_providers"] = to_json(*providers);
  // "<" occurs only inside the JSON's strings, where its escape means the same; without it a
  // "</script>" in a system prompt would end the element.
  std::string value;
  for (char c : dump_for_page(start)) {
    if (c == '<')
      value += "\\u003c";
    else
      value += c;
  }
  // defineProperty with only a value makes the property read-only and hidden from enumeration, so
  // page scripts cannot reassign it.
  return "Object.defineProperty(window,\"__PIMVORRA_START__\",{value:" + value + "});";
}

Result<void> setup(App& app, const AppManifest& manifest, const SetupPlatform& platform) {
  const std::filesystem::path& data_dir = app.data_dir();
  if (data_dir.empty()) return fail("cannot resolve the application data folder");
  if (auto made = create_private_directories(data_dir); !made) return fail(made.error());

  auto db = open_database(data_dir / kDatabaseFileName);
  if (!db) return fail(fmt::format("Failed to open database: {}", db.error()));
  // The schema step finishes on this connection before the task and report connections open the
  // same file.
  if (auto init = init_database(*db); !init) return fail(init.error());
  // Start-up may wait the full time-out; the event loop's commands afterwards do not.
  if (auto set = db->set_busy_timeout(kEventLoopBusyTimeoutMs); !set) return fail(set.error());
  app.manage(std::make_shared<DbState>(std::move(*db)));
  auto task_db = open_task_database(data_dir / kDatabaseFileName);
  if (!task_db) return fail(fmt::format("Failed to open database: {}", task_db.error()));
  app.manage(*task_db);
  auto report_db = open_report_databases(data_dir / kDatabaseFileName);
  if (!report_db) return fail(fmt::format("Failed to open database: {}", report_db.error()));
  app.manage(*report_db);

  // libcurl loads beside the rest of the start-up; the pre-warming request below waits for it.
  preload_curl();
  auto client = HttpClient::create(HttpClient::shared_options());
  if (!client) return fail("Failed to build HTTP client");
  app.manage<HttpClient>(*client);

  std::string default_provider = stored_text_setting(app, "default_provider", "openai");
  std::string address = prewarm_address(app, default_provider);
  // The task holds its own copies of the client and the address, because it may still run after
  // setup has returned.
  app.runtime().spawn([client = *client, address] { prewarm_connection(client, address); });

  if (platform.build_tray) {
    if (auto tray = platform.build_tray(app, manifest); !tray) return tray;
  }

  const std::string hotkey = stored_text_setting(app, "hotkey", "Alt+Space");
  log::info(kTarget, "PimVorra v{} starting", manifest.version);
  // A desktop asked over its bus answers in its own time: the start goes on meanwhile (the
  // overlay comes up as soon as its page is ready), and the windows hear of the answer.
  if (app.shortcuts()) {
    register_hotkey(
        app, hotkey,
        [&app, hotkey, fallback = platform.register_fallback_hotkey](Result<void> registered) {
          if (!registered && fallback) fallback(app, hotkey, registered.error());
        });
  }
  // The tray was built before the hotkey was registered: its tooltip names the one in force now.
  show_hotkey_in_tray(app);

  // The desktop's start on login follows the stored setting, which may have been changed while
  // the program did not run (or the entry removed by hand).
  apply_login_start(app, stored_flag_setting(app, "auto_start", false));

  // One object is shared by both window handlers below, so each sees the preview state the other
  // sets.
  auto preview = std::make_shared<PreviewMode>();
  app.manage(preview);

  const std::string theme = stored_text_setting(app, "theme", "system");
  const std::string overlay_theme = stored_text_setting(app, "overlay_theme", "dark");
  if (WindowManager* windows = app.windows()) {
    if (auto main = windows->window(kMainWindowLabel)) {
      apply_window_theme(*main, initial_main_theme(theme));
      install_main_window_handler(app, main, preview);
    }
    if (auto overlay = windows->window(kOverlayWindowLabel)) {
      apply_window_theme(*overlay, overlay_theme);
      install_overlay_window_handler(app, overlay, preview);
    }
  }

  app.manage(std::make_shared<ExpandData>());
  app.manage(std::make_shared<CancelState>());
  app.manage(std::make_shared<ToolConsentState>());
  return {};
}

// Each state is checked first because setup may have failed before it was managed. Setting
// `closed` and the flags under one hold of the mutex lets no other holder see one without the
// other.
void stop_running_work(App& app) {
  if (auto cancel = app.state<CancelState>()) {
    std::lock_guard lock(cancel->mutex);
    cancel->closed = true;
    for (auto& [conversation, flag] : cancel->flags) {
      if (flag) flag->store(true);
    }
  }
  if (auto consent = app.state<ToolConsentState>()) {
    std::optional<PendingConsent> pending;
    {
      std::lock_guard lock(consent->mutex);
      consent->closed = true;
      pending = std::move(consent->pending);
      // A moved-from optional still counts as holding a value, so it has to be emptied explicitly.
      // The request itself is destroyed after the lock is released, so whatever its end wakes does
      // not meet a held mutex.
      consent->pending.reset();
    }
    // Dropped unsent: the waiting prompt reads it as refused.
  }
  HttpClient::stop_all_transfers();
}

int run(Shell& shell, const AssetTable& assets) {
  ManifestThread job{&assets, std::nullopt, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // std::thread offers no way to choose a stack size, hence the pthread calls. The failure text
  // below names the 8 MiB of kManifestStack and must change with it.
  pthread_attr_setstacksize(&attr, kManifestStack);
  pthread_t thread;
  int started = pthread_create(&thread, &attr, manifest_thread_body, &job);
  pthread_attr_destroy(&attr);
  if (started != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    return 1;
  }
  pthread_join(thread, nullptr);
  // Reached only after the join. A thrown exception and a manifest that was never set both end
  // with status 101, while a thread or build failure gives 1.
  if (job.failed || !job.manifest) {
    std::fputs("failed to create the application manifest\n", stderr);
    return 101;
  }
  const AppManifest& manifest = *job.manifest;

  auto app = shell.build(manifest);
  if (!app) {
    std::string text = "error while building the application: " + app.error();
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    shell.show_start_failure(text);
    return 1;
  }
  SetupPlatform platform = shell.setup_platform();
  // The hook refers to locals of this function, which is sound because shell.run returns before
  // they go out of scope.
  return shell.run([&](App& a) { return setup(a, manifest, platform); });
}

}  // namespace pv
