#pragma once
// Start-up: the manifest thread, the application built by the desktop shell, and the set-up hook
// that opens the database, builds the shared states, the tray and the hotkey, and gives the windows
// their looks and handlers before any page command is served.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/result.hpp"
#include "lib/app_manifest.hpp"

namespace pv {

// The platform's parts that the set-up hook calls beyond the App handle.
struct SetupPlatform {
  // Builds the tray (menu "settings"/"quit", tooltip, handlers); the platform keeps it alive.
  std::function<Result<void>(App&, const AppManifest&)> build_tray;
  // Called when the configured hotkey was refused: warns and registers "Alt+Space".
  std::function<void(App&, const std::string& refused, const std::string& error)>
      register_fallback_hotkey;
};

// The desktop shell as start-up drives it.
class Shell {
 public:
  virtual ~Shell() = default;
  // Registers the facilities (logging, store, shortcuts, opener, updater, process) and the command
  // dispatcher, and creates the manifest's windows hidden, their pages loading.
  virtual Result<App*> build(const AppManifest& manifest) = 0;
  // Runs `setup` on the event-loop thread, then the loop until an exit is asked; returns the exit
  // code. A failing `setup` ends the program before any page command is served.
  virtual int run(const std::function<Result<void>(App&)>& setup) = 0;
  virtual SetupPlatform setup_platform() = 0;
  // Shows why the start-up failed (already written to standard error) where the user can see it,
  // and returns once they have read it; a shell without a display does nothing.
  virtual void show_start_failure(const std::string& text) { (void)text; }
};

// The whole start-up; returns the process's exit status. Fatal failures are written to standard
// error ("Failed to open database: ...") as one line, shown in a message window where there is a
// display, and give a non-zero status.
int run(Shell& shell, const AssetTable& assets);

Result<void> setup(App& app, const AppManifest& manifest, const SetupPlatform& platform);

// The exit's first step, before the runtime is stopped: every running prompt is cancelled, the
// pending tool consent and every later one refused, and every HTTP transfer stopped, so no task
// keeps the program waiting for a server or the user.
void stop_running_work(App& app);

// The address the start-up HEAD request warms: the built-in provider's base URL, else the custom
// provider's, else the OpenAI base URL.
std::string prewarm_address(App& app, const std::string& default_provider);

// The theme the main window starts with: "transparent" only for exactly that text.
std::string initial_main_theme(const std::string& theme);

// The script placed into the overlay's first document, before the page's own scripts: what the
// page would otherwise ask for before its first showing, as the commands answer it, under
// window.__PIMVORRA_START__ ("settings" from `get_settings`, "hotkey_status" from
// `get_hotkey_status`, "custom_providers" from `list_custom_providers`, and "api_key" as
// {"provider", "stored"} from `has_api_key` for the default provider). A part whose command
// would fail is left out, so the page asks itself and meets the error there. The text holds no
// "<", so it can stand inside a <script> element.
std::string overlay_start_script(App& app);

}  // namespace pv
