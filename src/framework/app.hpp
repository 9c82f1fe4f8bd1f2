#pragma once
// The application handle that command bodies receive: events to every page, key-value stores by
// file name, shared state by type, the data and log folders, the runtime, and the platform parts
// (windows, shortcuts, desktop operations) where the program has them.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/result.hpp"
#include "framework/runtime.hpp"
#include "framework/state.hpp"
#include "framework/store.hpp"
#include "framework/window_manager.hpp"

namespace pv {

class Desktop;
class ShortcutManager;

// Receives events for the pages. Implementations deliver them in the order of the calls, on one
// queue shared with command answers, so an event emitted before a command answers arrives first.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, nlohmann::ordered_json payload) = 0;
};

struct AppConfig {
  std::filesystem::path data_dir;  // roaming application data folder (under the identifier)
  std::filesystem::path log_dir;   // local application data folder / identifier / "logs"
  std::shared_ptr<EventSink> events;
  // Each running prompt holds a worker for its whole stream (and a consent wait), so the pool is
  // sized well above the number of prompts a user runs at once.
  std::size_t workers = 32;
  std::size_t blocking_workers = 16;
  std::chrono::milliseconds store_save_delay{100};
};

class App {
 public:
  explicit App(AppConfig config);
  ~App();  // flushes the stores, then stops the runtime
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void emit(std::string_view event, nlohmann::ordered_json payload);

  const std::filesystem::path& data_dir() const { return config_.data_dir; }
  Result<std::filesystem::path> log_dir() const;

  // Opens a key-value store; a relative name resolves against the data folder.
  Result<std::shared_ptr<Store>> store(const std::filesystem::path& file);
  StoreRegistry& stores() { return *stores_; }

  StateRegistry& states() { return states_; }
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    return states_.manage<T>(std::move(state));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return states_.try_get<T>();
  }

  Runtime& runtime() { return *runtime_; }

  // Platform parts; null where the program runs without them (the headless App).
  WindowManager* windows() const { return windows_.get(); }
  void set_windows(std::shared_ptr<WindowManager> windows) { windows_ = std::move(windows); }
  std::shared_ptr<Desktop> desktop() const { return desktop_; }
  void set_desktop(std::shared_ptr<Desktop> desktop) { desktop_ = std::move(desktop); }
  ShortcutManager* shortcuts() const { return shortcuts_.get(); }
  void set_shortcuts(std::shared_ptr<ShortcutManager> s) { shortcuts_ = std::move(s); }

  // Asks the event loop to end with `code` (the tray's quit item); the desktop shell installs
  // how. Without a handler nothing happens.
  void request_exit(int code) const {
    if (exit_handler_) exit_handler_(code);
  }
  void set_exit_handler(std::function<void(int)> handler) { exit_handler_ = std::move(handler); }

  // Stops background work and writes pending stores (also done by the destructor).
  void shutdown();

 private:
  AppConfig config_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<StoreRegistry> stores_;
  StateRegistry states_;
  std::shared_ptr<WindowManager> windows_;
  std::shared_ptr<Desktop> desktop_;
  std::shared_ptr<ShortcutManager> shortcuts_;
  std::function<void(int)> exit_handler_;
  bool shut_down_ = false;
};

// The application identifier: the folder name under the data and state folders.
inline constexpr std::string_view kAppIdentifier = "com.pimvorra.app";

// $XDG_DATA_HOME (default ~/.local/share) / identifier, and $XDG_STATE_HOME (default
// ~/.local/state) / identifier / "logs".
Result<std::filesystem::path> default_data_dir();
Result<std::filesystem::path> default_log_dir();

}  // namespace pv
