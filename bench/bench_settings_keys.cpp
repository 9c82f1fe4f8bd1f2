// The settings store, provider lookup and key vault as the commands run them: every call opens
// the shared store, reads a copy of its value and decodes it; the key vault derives its cipher key
// anew for each call (one SHA-256) and runs AES-256-GCM over the key. The custom-provider lookup
// is measured against lists of 1, 10 and 100 stored providers.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "commands/api_keys.hpp"
#include "commands/custom_providers.hpp"
#include "commands/provider_catalogue.hpp"
#include "commands/service_options.hpp"
#include "commands/settings.hpp"
#include "framework/app.hpp"

namespace {

struct BenchApp {
  BenchApp() {
    dir = std::filesystem::temp_directory_path() / ("pimvorra-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    pv::AppConfig config;
    config.data_dir = dir;
    config.workers = 1;
    config.blocking_workers = 1;
    config.store_save_delay = std::chrono::hours(1);  // measure the in-memory path only
    app = std::make_unique<pv::App>(std::move(config));
    auto options = std::make_shared<pv::ServiceOptions>();
    options->vault_text = "Benchmark-Install-Text1";
    app->manage(options);
  }
  ~BenchApp() {
    app.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::unique_ptr<pv::App> app;
};

BenchApp& bench_app() {
  static BenchApp instance;
  return instance;
}

void BM_get_settings(benchmark::State& state) {
  auto& app = *bench_app().app;
  (void)pv::save_settings(app, pv::AppSettings{});
  for (auto _ : state) benchmark::DoNotOptimize(pv::get_settings(app));
}
BENCHMARK(BM_get_settings);

void BM_save_settings(benchmark::State& state) {
  auto& app = *bench_app().app;
  pv::AppSettings s;
  for (auto _ : state) benchmark::DoNotOptimize(pv::save_settings(app, s));
}
BENCHMARK(BM_save_settings);

void BM_resolve_builtin(benchmark::State& state) {
  auto& app = *bench_app().app;
  for (auto _ : state) benchmark::DoNotOptimize(pv::resolve_provider(app, "lmstudio"));
}
BENCHMARK(BM_resolve_builtin);

void BM_resolve_custom_last(benchmark::State& state) {
  auto& app = *bench_app().app;
  std::vector<pv::CustomProvider> list;
  for (int i = 0; i < state.range(0); ++i) {
    list.push_back({"custom-" + std::to_string(i), "Custom", "http://127.0.0.1:8080/v1", true});
  }
  (void)pv::save_custom_providers(app, list);
  auto id = list.back().id;
  for (auto _ : state) benchmark::DoNotOptimize(pv::resolve_provider(app, id));
}
BENCHMARK(BM_resolve_custom_last)->Arg(1)->Arg(10)->Arg(100);

void BM_save_api_key(benchmark::State& state) {
  auto& app = *bench_app().app;
  std::string key(static_cast<std::size_t>(state.range(0)), 'k');
  for (auto _ : state) benchmark::DoNotOptimize(pv::save_api_key(app, "openai", key));
}
BENCHMARK(BM_save_api_key)->Arg(51)->Arg(164);

void BM_load_api_key(benchmark::State& state) {
  auto& app = *bench_app().app;
  std::string key(static_cast<std::size_t>(state.range(0)), 'k');
  (void)pv::save_api_key(app, "openai", key);
  for (auto _ : state) benchmark::DoNotOptimize(pv::load_api_key(app, "openai"));
}
BENCHMARK(BM_load_api_key)->Arg(51)->Arg(164);

}  // namespace

BENCHMARK_MAIN();
