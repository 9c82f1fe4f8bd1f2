// What the prompt frame adds to a streamed answer: a loopback server answers every request with
// a short event stream; we time `send_prompt` (cancel flag, provider lookup, the conversation and
// user rows, the stream, the assistant row and updated_at) against `stream_plain_answer` alone on
// the same server, for new conversations and for follow-up prompts of one conversation. The
// database is a real file in WAL mode, so the figures include SQLite's commits. Plain timed
// program; run it from a Release build.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "burst_server.hpp"
#include "commands/chat.hpp"
#include "commands/chat_stream.hpp"
#include "commands/database.hpp"
#include "commands/provider_catalogue.hpp"
#include "commands/service_options.hpp"
#include "framework/app.hpp"
#include "lib/states.hpp"
#include "providers/http_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPrompts = 300;
constexpr std::size_t kEvents = 20;  // answer pieces per prompt

class NullSink : public pv::EventSink {
 public:
  void emit(std::string_view, nlohmann::ordered_json) override {}
};

struct Figures {
  double median_us;
  double p99_us;
};

Figures figures(std::vector<double> d) {
  std::sort(d.begin(), d.end());
  return {d[d.size() / 2], d[d.size() * 99 / 100]};
}

template <class F>
Figures time_each(F&& call) {
  std::vector<double> d;
  d.reserve(kPrompts);
  for (int i = 0; i < kPrompts; ++i) {
    const auto start = Clock::now();
    if (!call(i)) std::exit(1);
    d.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return figures(std::move(d));
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / "pimvorra-bench-prompt-frame";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  bench::BurstServer server(kEvents, 12);

  pv::App app(pv::AppConfig{.data_dir = dir,
                            .events = std::make_shared<NullSink>(),
                            .workers = 1,
                            .blocking_workers = 1});
  auto options = std::make_shared<pv::ServiceOptions>();
  options->base_urls["ollama"] = server.base_url();
  app.manage(options);
  auto db = pv::open_database(dir / pv::kDatabaseFileName);
  if (!db || !pv::init_database(*db)) return 1;
  pv::DbState state(std::move(*db));
  pv::CancelState cancel_state;
  auto http = pv::HttpClient::create().value();
  pv::ProviderInfo provider;
  provider.id = "bench";
  provider.base_url = server.base_url();
  std::atomic<bool> cancel{false};
  const std::vector<pv::ChatMessage> messages = {{"system", "Be brief."},
                                                 {"user", "What is the capital of France?"}};

  std::printf("%d prompts per row, %zu answer pieces each, loopback, file database in WAL mode\n",
              kPrompts, kEvents);
  std::printf(
      "run | stream alone median / p99 (us) | send_prompt, new conversation | "
      "send_prompt, follow-up | frame median (new / follow-up)\n");
  for (int run = 0; run < 5; ++run) {
    const Figures alone = time_each([&](int) {
      return pv::stream_plain_answer(app, *http, provider, "", "bench", messages, "bench", cancel)
          .has_value();
    });
    const Figures fresh = time_each([&](int i) {
      const std::string id = "new-" + std::to_string(run) + "-" + std::to_string(i);
      return pv::send_prompt(app, state, *http, cancel_state, "ollama", "bench", messages, id)
          .has_value();
    });
    const Figures follow = time_each([&](int) {
      return pv::send_prompt(app, state, *http, cancel_state, "ollama", "bench", messages,
                             "follow-up-" + std::to_string(run))
          .has_value();
    });
    std::printf("%3d | %8.1f / %8.1f | %8.1f / %8.1f | %8.1f / %8.1f | %8.1f / %8.1f\n", run,
                alone.median_us, alone.p99_us, fresh.median_us, fresh.p99_us, follow.median_us,
                follow.p99_us, fresh.median_us - alone.median_us,
                follow.median_us - alone.median_us);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
