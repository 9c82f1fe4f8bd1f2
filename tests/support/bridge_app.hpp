#pragma once
// A headless App in a temporary folder with the shared states registered as start-up registers
// them (database opened and initialised), events recorded, and a synchronous way to invoke a
// command through the real dispatcher.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/result.hpp"
#include "lib/dispatcher.hpp"
#include "support/temp_dir.hpp"

namespace pv::test {

struct RecordedEvent {
  std::string name;
  nlohmann::ordered_json payload;
};

class RecordingSink : public EventSink {
 public:
  void emit(std::string_view event, nlohmann::ordered_json payload) override;
  std::vector<RecordedEvent> events() const;

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

// What one invocation did: handled or not, and every answer it gave (exactly one is expected).
struct CallOutcome {
  bool handled = false;
  std::vector<Result<nlohmann::ordered_json>> answers;
};

class BridgeApp {
 public:
  // `with_states` false leaves every shared state unregistered.
  explicit BridgeApp(bool with_states = true);
  ~BridgeApp();

  App& app() { return *app_; }
  const TempDir& dir() const { return dir_; }
  RecordingSink& sink() { return *sink_; }

  // Invokes the command and waits up to `timeout` for an asynchronous answer.
  CallOutcome call(const std::string& command, nlohmann::json args = nlohmann::json::object(),
                   bool bytes_payload = false,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  TempDir dir_;
  std::shared_ptr<RecordingSink> sink_;
  std::unique_ptr<App> app_;
};

}  // namespace pv::test
