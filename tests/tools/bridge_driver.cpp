// bridge_driver: the real command dispatcher behind a headless App, spoken to in JSON lines.
//
// Integration tests start it with XDG_DATA_HOME / XDG_STATE_HOME pointed at temporary folders and
// talk to it over its standard input and output. The line format is stable; tests rely on it.
//
// Input, one JSON object a line (blank lines are skipped):
//   {"cmd": "<command>", "args": {...}, "id": <any JSON>, "bytes": true}
//   "args" defaults to {}; "id" is optional and echoed in the answer; "bytes": true delivers the
//   call as a raw byte payload (no argument can be read from it), as the page's client can.
// Output, one JSON object a line, flushed, in the order produced:
//   {"id": <id>, "ok": <result>}     a command's answer (no "id" key when the request had none)
//   {"id": <id>, "err": "<text>"}    a command's rejection, or "Command <name> not found"
//   {"err": "<text>"}                a line that is not a JSON object with a text "cmd"
//   {"event": "<name>", "payload": <payload>}
// A "cmd" of the form "plugin:<area>|<operation>" is one of the page operations the driver serves
// (the updater's, when --update-endpoint is given), answered when it ends like the asynchronous
// commands; any other such name is answered "Command <name> not found".
// Events and answers go through one writer, so every event a command emits before it answers is
// written before that answer. Synchronous commands are answered in input order; the four
// asynchronous ones (send_prompt, test_api_key, test_custom_provider, fetch_provider_models) when
// their task ends. At the end of input the driver waits for every started command to answer, writes
// pending stores, and exits 0.
//
// The App is set up as start-up sets it up: data folder $XDG_DATA_HOME/com.pimvorra.app (created),
// log folder $XDG_STATE_HOME/com.pimvorra.app/logs with the log file pimvorra.log, the database
// pimvorra.db opened and initialised, and the shared states DbState, TaskDbState, HttpClient,
// CancelState, ToolConsentState, ExpandData and PreviewMode registered. When DISPLAY names a
// reachable X display, the tools act on that desktop (the X11 desktop operations); otherwise they
// have none.
//
// Options (tests only):
//   --base-url <provider>=<url>   point a built-in provider at a loopback server (repeatable)
//   --vault-text <text>           the key vault's installation text
//   --vault-text-file <path>      the same, read from the first line of a file
//   --consent-timeout-ms <n>      how long a tool consent request waits (instead of 30 s)
//   --update-endpoint <template>  serve the updater's page operations against this update server
//                                 (plain HTTP to loopback accepted); the options below go with it
//   --update-pubkey <key>         the minisign public key that packages must be signed with
//   --update-install-path <path>  the file an update replaces (never the driver itself)
//   --update-running-version <v>  the version the updater runs as (default: the manifest's)
//   --update-check-timeout-ms <n> the overall bound of the update check (instead of 30 s)
//   --update-max-package-bytes <n> the package size limit (instead of 512 MiB)
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent.hpp"
#include "commands/api_keys.hpp"
#include "commands/database.hpp"
#include "commands/provider_catalogue.hpp"
#include "commands/service_options.hpp"
#include "framework/app.hpp"
#include "framework/facility_operations.hpp"
#include "framework/json_parse.hpp"
#include "framework/log.hpp"
#include "lib/answer.hpp"
#include "lib/app_manifest.hpp"
#include "lib/dispatcher.hpp"
#include "lib/page_assets.hpp"
#include "lib/states.hpp"
#include "platform/linux/x11/x11_desktop.hpp"
#include "providers/http_client.hpp"

namespace {

using nlohmann::ordered_json;

// The one writer of standard output: each line goes out whole, under the lock, in write(2) calls
// of its own. No stream buffer sits in between, so nothing else (a read of standard input flushing
// a tied std::cout from the main thread, say) can write part of a line again.
class LineWriter {
 public:
  void write(const ordered_json& line) {
    std::string text = pv::dump_for_page(line);
    text += '\n';
    std::lock_guard lock(mutex_);
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(STDOUT_FILENO, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the reader is gone; the answers have nowhere to go
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

 private:
  std::mutex mutex_;
};

class DriverEvents : public pv::EventSink {
 public:
  explicit DriverEvents(std::shared_ptr<LineWriter> out) : out_(std::move(out)) {}
  void emit(std::string_view event, ordered_json payload) override {
    ordered_json line;
    line["event"] = std::string(event);
    line["payload"] = std::move(payload);
    out_->write(line);
  }

 private:
  std::shared_ptr<LineWriter> out_;
};

// Counts the commands started and not yet answered, so the end of input can wait for them.
class Outstanding {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) zero_.notify_all();
  }
  void wait_for_zero() {
    std::unique_lock lock(mutex_);
    zero_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  std::size_t count_ = 0;
};

struct UpdateOptions {
  std::string endpoint;
  std::string pubkey;
  std::string install_path;
  std::optional<std::string> running_version;
  std::optional<std::chrono::milliseconds> check_timeout;
  std::optional<std::uint64_t> max_package_bytes;
};

struct Options {
  std::vector<std::pair<std::string, std::string>> base_urls;
  std::optional<std::string> vault_text;
  std::optional<std::chrono::milliseconds> consent_timeout;
  UpdateOptions update;
};

std::optional<std::uint64_t> parse_count(const std::optional<std::string>& v) {
  if (!v || v->empty() || v->find_first_not_of("0123456789") != std::string::npos ||
      v->size() > 12) {
    return std::nullopt;
  }
  return std::stoull(*v);
}

// The manifest is built from the program's own table; the driver serves no page files.
class NoAssets : public pv::AssetTable {
 public:
  std::optional<std::string> get(std::string_view) const override { return std::nullopt; }
};

// The updater as the program sets it up from its manifest, pointed at the test's server and key.
pv::UpdaterConfig driver_updater_config(const UpdateOptions& update) {
  const NoAssets assets;
  pv::UpdaterConfig config = pv::updater_config(pv::build_app_manifest(assets), update.pubkey);
  config.endpoints = {update.endpoint};
  config.allow_loopback_http = true;
  config.install_path = update.install_path;
  if (update.running_version) config.current_version = *update.running_version;
  if (update.check_timeout) config.check_timeout = *update.check_timeout;
  if (update.max_package_bytes) config.max_package_bytes = *update.max_package_bytes;
  return config;
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--base-url") {
      auto v = value();
      auto eq = v ? v->find('=') : std::string::npos;
      if (eq == std::string::npos) return std::nullopt;
      options.base_urls.emplace_back(v->substr(0, eq), v->substr(eq + 1));
    } else if (arg == "--vault-text") {
      options.vault_text = value();
      if (!options.vault_text) return std::nullopt;
    } else if (arg == "--vault-text-file") {
      auto path = value();
      if (!path) return std::nullopt;
      std::ifstream in(*path);
      std::string line;
      if (!in || !std::getline(in, line)) return std::nullopt;
      options.vault_text = line;
    } else if (arg == "--consent-timeout-ms") {
      auto n = parse_count(value());
      if (!n) return std::nullopt;
      options.consent_timeout = std::chrono::milliseconds(*n);
    } else if (arg == "--update-endpoint" || arg == "--update-pubkey" ||
               arg == "--update-install-path" || arg == "--update-running-version") {
      auto v = value();
      if (!v) return std::nullopt;
      auto& update = options.update;
      if (arg == "--update-endpoint") update.endpoint = *v;
      if (arg == "--update-pubkey") update.pubkey = *v;
      if (arg == "--update-install-path") update.install_path = *v;
      if (arg == "--update-running-version") update.running_version = *v;
    } else if (arg == "--update-check-timeout-ms") {
      auto n = parse_count(value());
      if (!n) return std::nullopt;
      options.update.check_timeout = std::chrono::milliseconds(*n);
    } else if (arg == "--update-max-package-bytes") {
      options.update.max_package_bytes = parse_count(value());
      if (!options.update.max_package_bytes) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

int fail_start(const std::string& text) {
  std::cerr << "bridge_driver: " << text << '\n';
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  // Reading a line must not flush std::cout behind the writer's lock; the writer does not use it.
  std::cin.tie(nullptr);
  auto options = parse_options(argc, argv);
  if (!options || (!options->update.endpoint.empty() && options->update.install_path.empty())) {
    return fail_start(
        "usage: bridge_driver [--base-url provider=url]... [--vault-text text | --vault-text-file "
        "path] [--update-endpoint template --update-pubkey key --update-install-path path]");
  }
  auto service = std::make_shared<pv::ServiceOptions>();
  for (auto& [provider, url] : options->base_urls) service->base_urls[provider] = url;
  service->vault_text = options->vault_text;
  if (options->consent_timeout) service->consent_timeout = *options->consent_timeout;

  auto data_dir = pv::default_data_dir();
  auto log_dir = pv::default_log_dir();
  if (!data_dir) return fail_start(data_dir.error());
  if (!log_dir) return fail_start(log_dir.error());
  std::error_code ec;
  std::filesystem::create_directories(*data_dir, ec);
  if (ec) return fail_start("cannot create " + data_dir->string() + ": " + ec.message());
  std::filesystem::create_directories(*log_dir, ec);
  pv::log::init({.file = ec ? std::filesystem::path() : *log_dir / "pimvorra.log"});

  auto out = std::make_shared<LineWriter>();
  int status = 0;
  {
    pv::App app(pv::AppConfig{
        .data_dir = *data_dir, .log_dir = *log_dir, .events = std::make_shared<DriverEvents>(out)});

    auto db = pv::open_database(*data_dir / pv::kDatabaseFileName);
    if (!db) return fail_start("Failed to open database: " + db.error());
    if (auto init = pv::init_database(*db); !init) return fail_start(init.error());
    if (auto set = db->set_busy_timeout(pv::kEventLoopBusyTimeoutMs); !set)
      return fail_start(set.error());
    app.manage(std::make_shared<pv::DbState>(std::move(*db)));
    auto task_db = pv::open_task_database(*data_dir / pv::kDatabaseFileName);
    if (!task_db) return fail_start("Failed to open database: " + task_db.error());
    app.manage(*task_db);
    auto http = pv::HttpClient::create();
    if (!http) return fail_start(http.error());
    app.manage(*http);
    app.manage(std::make_shared<pv::PreviewMode>());
    app.manage(std::make_shared<pv::ExpandData>());
    app.manage(std::make_shared<pv::CancelState>());
    app.manage(std::make_shared<pv::ToolConsentState>());
    app.manage(service);
    if (const char* display = std::getenv("DISPLAY"); display != nullptr && *display != '\0') {
      if (auto desktop = pv::X11Desktop::open()) app.set_desktop(*desktop);
    }

    pv::PageOperations operations;
    if (!options->update.endpoint.empty()) {
      pv::add_updater_operations(
          operations, std::make_shared<const pv::Updater>(driver_updater_config(options->update)));
    }

    Outstanding outstanding;
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      auto request = pv::parse_json(line);
      if (request.is_discarded() || !request.is_object() || !request.contains("cmd") ||
          !request["cmd"].is_string()) {
        out->write({{"err", request.is_discarded() ? "invalid JSON line"
                                                   : "expected an object with a text \"cmd\""}});
        continue;
      }
      std::optional<nlohmann::json> id;
      if (request.contains("id")) id = request["id"];
      auto answer_line = [id](const char* kind, ordered_json value) {
        ordered_json l;
        if (id) l["id"] = ordered_json::parse(id->dump());
        l[kind] = std::move(value);
        return l;
      };

      auto respond = [out, &outstanding, answer_line](pv::Result<ordered_json> answer) {
        out->write(answer ? answer_line("ok", std::move(*answer))
                          : answer_line("err", answer.error()));
        outstanding.done();
      };
      const std::string command = request["cmd"].get<std::string>();
      if (command.starts_with("plugin:")) {
        auto operation = operations.find(command);
        if (!operation) {
          out->write(answer_line("err", pv::command_not_found_text(command)));
          continue;
        }
        outstanding.add();
        pv::PageCall call;
        call.key = command;
        call.window_label = "main";
        if (request.contains("args")) call.args = request["args"];
        call.respond = respond;
        operation(app, std::move(call));
        continue;
      }

      pv::Invocation invocation;
      invocation.command = command;
      if (request.contains("args")) invocation.args = request["args"];
      invocation.bytes_payload = request.contains("bytes") && request["bytes"] == true;
      invocation.respond = std::move(respond);
      outstanding.add();
      if (!pv::invoke_handler(app, std::move(invocation))) {
        out->write(answer_line("err", pv::command_not_found_text(command)));
        outstanding.done();
      }
    }
    outstanding.wait_for_zero();
    app.shutdown();
  }
  pv::log::shutdown();
  return status;
}
