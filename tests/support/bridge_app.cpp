/*
 * Builds an App on a temporary folder and turns its callback-style command handling into a
 * blocking call. The constructor opens the database and registers the shared states, call() passes
 * an invocation to the dispatcher and waits for its answers, and RecordingSink keeps the events
 * emitted meanwhile. A failed set-up step throws, naming the step.
 */
#include "support/bridge_app.hpp"

#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "commands/database.hpp"
#include "lib/states.hpp"
#include "providers/http_client.hpp"

namespace pv::test {

void RecordingSink::emit(std::string_view event, nlohmann::ordered_json payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(event), std::move(payload)});
}

// Returns a copy taken under the lock, so a test can walk it while other threads go on emitting.
std::vector<RecordedEvent> RecordingSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

BridgeApp::BridgeApp(bool with_states) : sink_(std::make_shared<RecordingSink>()) {
  app_ = std::make_unique<App>(AppConfig{.data_dir = dir_ / "data",
                                         .log_dir = dir_ / "state" / "logs",
                                         .events = sink_,
                                         .workers = 4,
                                         .blocking_workers = 4,
                                         .store_save_delay = std::chrono::milliseconds(10)});
  // Made before the early return, so the data folder exists even when no state is registered.
  std::filesystem::create_directories(dir_ / "data");
  if (!with_states) return;
  auto db = open_database(dir_ / "data" / kDatabaseFileName);
  if (!db) throw std::runtime_error("open_database: " + db.error());
  // Initialisation comes before the task and report databases open the same file below.
  if (auto init = init_database(*db); !init)
    throw std::runtime_error("init_database: " + init.error());
  // Has to precede the move into DbState, after which `db` no longer holds the connection.
  if (auto set = db->set_busy_timeout(kEventLoopBusyTimeoutMs); !set)
    throw std::runtime_error("set_busy_timeout: " + set.error());
  app_->manage(std::make_shared<DbState>(std::move(*db)));
  auto task_db = open_task_database(dir_ / "data" / kDatabaseFileName);
  if (!task_db) throw std::runtime_error("open_task_database: " + task_db.error());
  app_->manage(*task_db);
  auto report_db = open_report_databases(dir_ / "data" / kDatabaseFileName);
  if (!report_db) throw std::runtime_error("open_report_databases: " + report_db.error());
  app_->manage(*report_db);
  auto http = HttpClient::create();
  if (!http) throw std::runtime_error("HttpClient: " + http.error());
  app_->manage(*http);
  app_->manage(std::make_shared<PreviewMode>());
  app_->manage(std::make_shared<ExpandData>());
  app_->manage(std::make_shared<CancelState>());
  app_->manage(std::make_shared<ToolConsentState>());
}

// Shutdown runs while the sink and the temporary folder still exist, since members are destroyed
// only after this body.
BridgeApp::~BridgeApp() {
  app_->shutdown();
}

CallOutcome BridgeApp::call(const std::string& command, nlohmann::json args, bool bytes_payload,
                            std::chrono::milliseconds timeout) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable answered;
    std::vector<Result<nlohmann::ordered_json>> answers;
  };
  // Owned jointly with the callback: an answer arriving after the timeout still finds a live mutex
  // and vector, although call() has returned.
  auto shared = std::make_shared<Shared>();
  Invocation invocation;
  invocation.command = command;
  invocation.args = std::move(args);
  invocation.bytes_payload = bytes_payload;
  invocation.respond = [shared](Result<nlohmann::ordered_json> answer) {
    std::lock_guard lock(shared->mutex);
    shared->answers.push_back(std::move(answer));
    shared->answered.notify_all();
  };
  CallOutcome outcome;
  outcome.handled = invoke_handler(*app_, std::move(invocation));
  if (!outcome.handled) return outcome;
  std::unique_lock lock(shared->mutex);
  // The predicate covers an answer given before the wait began, whose notification nobody heard.
  // On timeout `answers` stays empty and `handled` stays true.
  shared->answered.wait_for(lock, timeout, [&] { return !shared->answers.empty(); });
  // Give a second, wrong answer a moment to show up.
  lock.unlock();
  // Sleeping with the lock released lets a second responder get in; a command that answers twice
  // in this time yields two entries.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  lock.lock();
  outcome.answers = shared->answers;
  return outcome;
}

}  // namespace pv::test
