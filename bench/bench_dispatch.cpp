// Dispatch overhead: `has_api_key` and `get_settings` called through the dispatcher (argument
// reading, body, answer encoding, the responder) against the same body called directly. Prints
// median and p99 per call for both and their difference.
//
// Run: bench_dispatch [iterations]   (default 20000 per command)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "commands/api_keys.hpp"
#include "commands/settings.hpp"
#include "framework/app.hpp"
#include "lib/answer.hpp"
#include "lib/dispatcher.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double median_ns;
  double p99_ns;
};

Figures measure(int iterations, const std::function<void()>& step) {
  for (int i = 0; i < iterations / 10; ++i) step();  // warm the store and caches
  std::vector<double> ns;
  ns.reserve(static_cast<std::size_t>(iterations));
  for (int i = 0; i < iterations; ++i) {
    auto start = Clock::now();
    step();
    ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
  }
  std::sort(ns.begin(), ns.end());
  return {ns[ns.size() / 2], ns[std::min(ns.size() - 1, ns.size() * 99 / 100)]};
}

void report(const char* name, Figures through, Figures direct) {
  std::printf(
      "%-12s dispatcher median %8.0f ns  p99 %8.0f ns | body alone median %8.0f ns  p99 %8.0f ns | "
      "overhead median %6.0f ns\n",
      name, through.median_ns, through.p99_ns, direct.median_ns, direct.p99_ns,
      through.median_ns - direct.median_ns);
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::atoi(argv[1]) : 20000;
  auto dir = std::filesystem::temp_directory_path() /
             ("pimvorra-bench-dispatch-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    pv::App app(pv::AppConfig{
        .data_dir = dir, .log_dir = dir / "logs", .workers = 2, .blocking_workers = 2});
    // A key entry and a stored settings record, so both bodies read real entries.
    (*app.store(std::string(pv::kApiKeysFile)))->set("openai", "c3RvcmVkLWtleS1ub3QtcmVhZA==");
    if (!pv::save_settings(app, pv::default_app_settings())) return 1;

    std::size_t sink = 0;
    auto call = [&](const char* command, nlohmann::json args) {
      pv::Invocation inv;
      inv.command = command;
      inv.args = std::move(args);
      inv.respond = [&sink](pv::Result<nlohmann::ordered_json> answer) {
        sink += answer.has_value();
      };
      pv::invoke_handler(app, std::move(inv));
    };
    const nlohmann::json key_args = {{"provider", "openai"}};

    auto has_through = measure(iterations, [&] { call("has_api_key", key_args); });
    auto has_direct = measure(iterations, [&] {
      // What the row adds: the argument read and the encoding; the same body runs here.
      auto r = pv::has_api_key(app, "openai");
      sink += r.has_value() && *r;
    });
    auto get_through = measure(iterations, [&] { call("get_settings", nlohmann::json::object()); });
    auto get_direct = measure(iterations, [&] {
      auto r = pv::get_settings(app);
      sink += r.has_value();
    });
    report("has_api_key", has_through, has_direct);
    report("get_settings", get_through, get_direct);
    std::printf("(%d calls each; checksum %zu)\n", iterations, sink);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
