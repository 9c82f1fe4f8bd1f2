// Growth of a long answer: answers of 1 to 10 MB stream from a loopback server through
// stream_plain_answer; prints the time (which should grow linearly with the size) and the peak of
// the program's live heap during the stream above what it held before, as a multiple of the answer
// size. The heap is counted through operator new/delete (all C++ allocations: the answer, the
// line buffer, JSON values, event payloads); curl's own fixed buffers are not included. Plain
// timed program; run it from a Release build.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include "burst_server.hpp"
#include "commands/chat_stream.hpp"
#include "framework/app.hpp"
#include "providers/http_client.hpp"

namespace {
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void note_alloc(void* p) {
  if (!p) return;
  const std::size_t now = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
void note_free(void* p) {
  if (p) g_live.fetch_sub(malloc_usable_size(p));
}
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](std::size_t n) {
  return operator new(n);
}
void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace {

class DroppingSink : public pv::EventSink {
 public:
  void emit(std::string_view, nlohmann::ordered_json) override {}
};

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / "pimvorra-bench-growth";
  std::filesystem::create_directories(dir);
  auto http = pv::HttpClient::create().value();
  pv::ProviderInfo provider;
  provider.id = "bench";
  std::atomic<bool> cancel{false};
  constexpr std::size_t kPiece = 64;

  std::printf("answer MB | events  | seconds | s per MB | peak heap above start (MB) | x answer\n");
  for (std::size_t mb : {1, 2, 5, 10}) {
    const std::size_t events = (mb << 20) / kPiece;
    bench::BurstServer server(events, kPiece);
    provider.base_url = server.base_url();
    auto sink = std::make_shared<DroppingSink>();
    pv::App app(
        pv::AppConfig{.data_dir = dir, .events = sink, .workers = 1, .blocking_workers = 1});
    const std::size_t before = g_live.load();
    g_peak = before;
    const auto t0 = std::chrono::steady_clock::now();
    auto answer = pv::stream_plain_answer(app, *http, provider, "", "bench", {{"user", "go"}},
                                          "bench", cancel);
    const auto t1 = std::chrono::steady_clock::now();
    if (!answer) {
      std::fprintf(stderr, "stream failed: %s\n", answer.error().c_str());
      return 1;
    }
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    const double size = static_cast<double>(answer->size()) / (1u << 20);
    const double peak = static_cast<double>(g_peak.load() - before) / (1u << 20);
    std::printf("%9.2f | %7zu | %7.3f | %8.4f | %26.2f | %8.2f\n", size, events, seconds,
                seconds / size, peak, peak / size);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
