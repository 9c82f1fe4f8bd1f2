/*
 * Works out the per-user data and log folders and ties together the services behind the
 * application handle. Construction starts the runtime and gives the store registry a pointer to
 * it. Shutdown reverses that dependency in two steps, ending tasks before flushing stores, and
 * runs at most once per App.
 */
#include "framework/app.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace pv {
namespace {

// An unset, empty or relative variable falls through to HOME. With XDG_STATE_HOME unset and
// HOME=/home/u, the state base is /home/u/.local/state.
Result<std::filesystem::path> xdg_dir(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return std::filesystem::path(value);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    return fail(fmt::format("neither {} nor HOME names an absolute folder", variable));
  }
  return std::filesystem::path(home) / fallback;
}

}  // namespace

Result<std::filesystem::path> default_data_dir() {
  auto base = xdg_dir("XDG_DATA_HOME", ".local/share");
  if (!base) return base;
  return *base / kAppIdentifier;
}

Result<std::filesystem::path> default_log_dir() {
  auto base = xdg_dir("XDG_STATE_HOME", ".local/state");
  if (!base) return base;
  return *base / kAppIdentifier / "logs";
}

// Members initialize in declaration order, so config_ must stay first and runtime_ before stores_;
// the parameter is already moved from, hence the reads through config_.
App::App(AppConfig config)
    : config_(std::move(config)),
      runtime_(std::make_unique<Runtime>(config_.workers, config_.blocking_workers)),
      stores_(std::make_unique<StoreRegistry>(config_.data_dir, runtime_.get(),
                                              config_.store_save_delay)) {}

App::~App() {
  shutdown();
}

// Without an event sink the payload is silently dropped.
void App::emit(std::string_view event, nlohmann::ordered_json payload) {
  if (config_.events) config_.events->emit(event, std::move(payload));
}

Result<std::filesystem::path> App::log_dir() const {
  if (config_.log_dir.empty()) return fail("no log folder is configured");
  return config_.log_dir;
}

Result<std::shared_ptr<Store>> App::store(const std::filesystem::path& file) {
  return stores_->open(file);
}

void App::shutdown() {
  // Makes the destructor's call do nothing after an explicit shutdown.
  if (shut_down_) return;
  shut_down_ = true;
  // Let running tasks end first (they may still change a store), then write what is pending.
  runtime_->shutdown();
  stores_->flush_all();
}

}  // namespace pv
