// Latency of one streamed piece: a loopback server writes 10,000 events as fast as it can; for
// each event we measure from the server's write to
//   (floor) curl's write callback having received the event's last byte, and
//   (full)  the "chat:chunk" event leaving the headless App (an EventSink that notes the time),
// through stream_plain_answer with the pooled HttpClient. Prints median and p99 of both and the
// difference. Written as fast as possible, the events queue up behind the reader (it parses
// JSON more slowly than loopback delivers it), so the burst figures are mostly that queue; a
// second series spaces the writes 100 us apart, which shows the cost of one piece without a
// queue. Plain timed program; run it from a Release build.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "burst_server.hpp"
#include "commands/chat_stream.hpp"
#include "framework/app.hpp"
#include "providers/http_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kEvents = 10'000;
constexpr std::size_t kPiece = 12;

class TimingSink : public pv::EventSink {
 public:
  explicit TimingSink(std::size_t n) : times(n) {}
  void emit(std::string_view event, nlohmann::ordered_json payload) override {
    if (event != "chat:chunk") return;
    const auto now = Clock::now();
    const auto& content = payload["content"].get_ref<const std::string&>();
    const std::size_t index = std::stoul(content.substr(0, 8));
    if (index < times.size()) times[index] = now;
  }
  std::vector<Clock::time_point> times;
};

struct Percentiles {
  double median_us;
  double p99_us;
};

Percentiles percentiles(const std::vector<Clock::time_point>& sent,
                        const std::vector<Clock::time_point>& seen) {
  std::vector<double> d;
  d.reserve(sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    d.push_back(std::chrono::duration<double, std::micro>(seen[i] - sent[i]).count());
  }
  std::sort(d.begin(), d.end());
  return {d[d.size() / 2], d[d.size() * 99 / 100]};
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / "pimvorra-bench-latency";
  std::filesystem::create_directories(dir);
  auto http = pv::HttpClient::create().value();
  pv::ProviderInfo provider;
  provider.id = "bench";
  std::atomic<bool> cancel{false};

  for (const auto gap : {std::chrono::microseconds(0), std::chrono::microseconds(100)}) {
    std::printf("\n%zu events of %zu answer bytes each, loopback, pooled client, %s\n", kEvents,
                kPiece, gap.count() == 0 ? "written as fast as possible" : "one every 100 us");
    std::printf(
        "run | curl callback median / p99 (us) | chat:chunk median / p99 (us) | "
        "overhead median / p99 (us)\n");
    std::vector<double> overhead_median;
    std::vector<double> overhead_p99;
    for (int run = 0; run < 7; ++run) {
      // Floor: the client alone, noting when each event's last byte reached the write callback.
      Percentiles floor{};
      {
        bench::BurstServer server(kEvents, kPiece, gap);
        std::vector<Clock::time_point> seen(kEvents);
        std::size_t received = 0;
        std::size_t covered = 0;
        const std::size_t per_event = server.event_bytes();
        pv::HttpStreamHandlers handlers;
        handlers.on_body = [&](std::string_view bytes) {
          const auto now = Clock::now();
          received += bytes.size();
          while (covered < kEvents && (covered + 1) * per_event <= received) seen[covered++] = now;
          return true;
        };
        pv::HttpRequest request{.method = "POST",
                                .url = server.base_url() + "/chat/completions",
                                .headers = {{"Content-Type", "application/json"}},
                                .body = "{}"};
        if (!http->stream(request, handlers)) return 1;
        floor = percentiles(server.write_times(), seen);
      }
      // Full path: line buffer, JSON, event payload, App::emit.
      Percentiles full{};
      {
        bench::BurstServer server(kEvents, kPiece, gap);
        provider.base_url = server.base_url();
        auto sink = std::make_shared<TimingSink>(kEvents);
        pv::App app(
            pv::AppConfig{.data_dir = dir, .events = sink, .workers = 1, .blocking_workers = 1});
        auto answer = pv::stream_plain_answer(app, *http, provider, "", "bench", {{"user", "go"}},
                                              "bench", cancel);
        if (!answer) {
          std::fprintf(stderr, "stream failed: %s\n", answer.error().c_str());
          return 1;
        }
        full = percentiles(server.write_times(), sink->times);
      }
      std::printf("%3d | %8.1f / %8.1f | %8.1f / %8.1f | %8.1f / %8.1f\n", run, floor.median_us,
                  floor.p99_us, full.median_us, full.p99_us, full.median_us - floor.median_us,
                  full.p99_us - floor.p99_us);
      overhead_median.push_back(full.median_us - floor.median_us);
      overhead_p99.push_back(full.p99_us - floor.p99_us);
    }
    std::sort(overhead_median.begin(), overhead_median.end());
    std::sort(overhead_p99.begin(), overhead_p99.end());
    std::printf("median over runs: overhead median %.1f us, overhead p99 %.1f us\n",
                overhead_median[overhead_median.size() / 2], overhead_p99[overhead_p99.size() / 2]);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
