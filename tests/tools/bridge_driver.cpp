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
#include "framework/json_parse.hpp"
#include "framework/log.hpp"
#include "lib/answer.hpp"
#include "lib/dispatcher.hpp"
#include "lib/states.hpp"
#include "platform/linux/x11/x11_desktop.hpp"
#include "providers/http_client.hpp"

namespace {

using nlohmann::ordered_json;

// The one writer of standard output.
class LineWriter {
 public:
  void write(const ordered_json& line) {
    std::string text = pv::dump_for_page(line);
    std::lock_guard lock(mutex_);
    std::cout << text << '\n' << std::flush;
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

struct Options {
  std::vector<std::pair<std::string, std::string>> base_urls;
  std::optional<std::string> vault_text;
  std::optional<std::chrono::milliseconds> consent_timeout;
};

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
      auto v = value();
      if (!v || v->empty() || v->find_first_not_of("0123456789") != std::string::npos ||
          v->size() > 9) {
        return std::nullopt;
      }
      options.consent_timeout = std::chrono::milliseconds(std::stoll(*v));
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
  auto options = parse_options(argc, argv);
  if (!options) {
    return fail_start(
        "usage: bridge_driver [--base-url provider=url]... [--vault-text text | --vault-text-file "
        "path]");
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

      pv::Invocation invocation;
      invocation.command = request["cmd"].get<std::string>();
      if (request.contains("args")) invocation.args = request["args"];
      invocation.bytes_payload = request.contains("bytes") && request["bytes"] == true;
      invocation.respond = [out, &outstanding, answer_line](pv::Result<ordered_json> answer) {
        out->write(answer ? answer_line("ok", std::move(*answer))
                          : answer_line("err", answer.error()));
        outstanding.done();
      };
      std::string command = invocation.command;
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
