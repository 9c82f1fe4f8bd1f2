#pragma once
// What the stream tests share: a headless App whose events are recorded, the pooled HTTP client,
// a cancel flag, and the log records of the run.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.hpp"
#include "framework/log.hpp"
#include "providers/http_client.hpp"
#include "providers/provider_info.hpp"
#include "support/bridge_app.hpp"
#include "support/loopback_llm_server.hpp"
#include "support/temp_dir.hpp"

namespace pv::test {

// A provider of `kind` at `base_url`, as the catalogue or a custom entry resolves one.
inline ProviderInfo provider_at(ProviderKind kind, std::string base_url) {
  ProviderInfo info;
  info.id = "test";
  info.name = "Test";
  info.base_url = std::move(base_url);
  info.kind = kind;
  return info;
}

struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
};

class StreamFixture : public ::testing::Test {
 protected:
  StreamFixture() : sink_(std::make_shared<RecordingSink>()) {
    app_ = std::make_unique<App>(AppConfig{.data_dir = dir_ / "data",
                                           .log_dir = dir_ / "logs",
                                           .events = sink_,
                                           .workers = 2,
                                           .blocking_workers = 1});
    log::Config config;
    config.page_sink = [this](log::Level level, std::string_view target, std::string_view msg) {
      std::lock_guard lock(log_mutex_);
      logs_.push_back({level, std::string(target), std::string(msg)});
    };
    log::init(std::move(config));
    http_ = HttpClient::create().value();
  }
  ~StreamFixture() override { log::shutdown(); }

  App& app() { return *app_; }
  // The loopback server of this test; destroyed after the client, so no pooled connection keeps
  // a server thread waiting.
  LoopbackLlmServer& serve(Family family) {
    server_ = std::make_unique<LoopbackLlmServer>(family);
    return *server_;
  }
  LoopbackLlmServer& server() { return *server_; }
  HttpClient& http() { return *http_; }

  std::vector<RecordedEvent> events() const { return sink_->events(); }
  // The event names in order, e.g. {"chat:chunk", "chat:chunk", "chat:done"}.
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : sink_->events()) names.push_back(e.name);
    return names;
  }
  std::string chunk_text() const {
    std::string text;
    for (const auto& e : sink_->events()) {
      if (e.name == "chat:chunk") text += e.payload.at("content").get<std::string>();
    }
    return text;
  }
  // Waits until `count` events have been recorded.
  bool wait_for_events(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (sink_->events().size() < count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  std::vector<LogRecord> logs() const {
    std::lock_guard lock(log_mutex_);
    return logs_;
  }
  // Every text the run made visible: events and log records.
  std::string everything_shown() const {
    std::string all;
    for (const auto& e : sink_->events()) all += e.payload.dump() + "\n";
    for (const auto& r : logs()) all += r.message + "\n";
    return all;
  }

  TempDir dir_;
  std::shared_ptr<RecordingSink> sink_;
  std::unique_ptr<App> app_;
  std::unique_ptr<LoopbackLlmServer> server_;
  std::shared_ptr<HttpClient> http_;
  std::atomic<bool> cancel_{false};
  mutable std::mutex log_mutex_;
  std::vector<LogRecord> logs_;
};

}  // namespace pv::test
