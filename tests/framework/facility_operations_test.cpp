/*
 * Drives the updater and opener page operations the way a page would, by key with JSON arguments,
 * and checks the answers, the emitted events and the programs started. The fixture builds an App
 * on a temporary folder with a recording event sink; each test first adds its operations to the
 * map, then looks them up through `call`. The updater test runs against a local HTTP server with
 * freshly signed bytes, while the reveal test swaps the launcher for one that records its argument
 * lists.
 */
#include "framework/facility_operations.hpp"

#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/app.hpp"
#include "platform/linux/posix/posix_process.hpp"
#include "support/minisign_keys.hpp"
#include "support/recording_server.hpp"
#include "support/temp_dir.hpp"

namespace pv {
namespace {

using nlohmann::ordered_json;

struct Events : EventSink {
  std::mutex mutex;
  std::vector<std::pair<std::string, ordered_json>> seen;
  // Locked so that an operation may emit from a thread other than the test's; readers of `seen`
  // take the same mutex.
  void emit(std::string_view event, ordered_json payload) override {
    std::lock_guard lock(mutex);
    seen.emplace_back(std::string(event), std::move(payload));
  }
};

class FacilityOperations : public ::testing::Test {
 protected:
  FacilityOperations() {
    AppConfig config;
    config.data_dir = dir.path();
    config.log_dir = dir.path() / "logs";
    config.events = events;
    app = std::make_unique<App>(std::move(config));
  }

  // Turns the callback-style operation into a blocking call: the answer lands in a promise and the
  // test waits on its future. An operation has to respond exactly once, since without an answer
  // the wait does not end and a second `set_value` throws. An unregistered key fails here without
  // running anything.
  Result<ordered_json> call(const std::string& key, nlohmann::json args) {
    auto op = operations.find(key);
    if (!op) return fail("no operation " + key);
    // Shared, because a promise cannot be copied while the callback holding it may be, and because
    // it must live for as long as the callback does.
    auto answer = std::make_shared<std::promise<Result<ordered_json>>>();
    auto future = answer->get_future();
    PageCall page_call;
    page_call.key = key;
    page_call.window_label = "main";
    page_call.args = std::move(args);
    page_call.respond = [answer](Result<ordered_json> result) {
      answer->set_value(std::move(result));
    };
    op(*app, std::move(page_call));
    return future.get();
  }

  // Declared first and so destroyed last: the app is gone before the folder holding its data and
  // logs is.
  test::TempDir dir;
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::unique_ptr<App> app;
  PageOperations operations;
};

TEST_F(FacilityOperations, CheckThenDownloadAndInstallWithProgressEvents) {
  const test::MinisignKeys keys;
  test::RecordingServer server;
  const std::string package = "new program bytes";
  const std::string signature = keys.release_signature(package, "1.2.0");
  // Any path but /pkg gets the manifest, so the endpoint's placeholders may expand to anything.
  server.respond([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/pkg") return res.set_content(package, "application/octet-stream");
    res.set_content(
        nlohmann::json{
            {"version", "1.2.0"}, {"url", server.url() + "/pkg"}, {"signature", signature}}
            .dump(),
        "application/json");
  });
  // The old content makes the replacement visible; the temporary stream closes at the end of its
  // statement, so the text is on disk before the update runs.
  const auto program = dir / "pimvorra";
  std::ofstream(program) << "old";
  UpdaterConfig config;
  config.endpoints = {server.url() + "/{{target}}/{{arch}}/{{current_version}}"};
  config.pubkey = keys.public_key_base64();
  config.current_version = "1.1.0";
  config.install_path = program;
  config.allow_loopback_http = true;
  add_updater_operations(operations, std::make_shared<const Updater>(config));

  auto checked = call("plugin:updater|check", nlohmann::json::object());
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ((*checked)["version"], "1.2.0");
  EXPECT_EQ((*checked)["currentVersion"], "1.1.0");
  // The manifest above carries just a version, a url and a signature, so there is no text to show.
  EXPECT_TRUE((*checked)["body"].is_null());
  const auto rid = (*checked)["rid"].get<std::uint64_t>();

  // The 7 is an arbitrary marker that must come back in each progress event, tying the events to
  // this request.
  auto installed = call("plugin:updater|download_and_install", {{"rid", rid}, {"onEvent", 7}});
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(installed->is_null());
  std::ifstream in(program);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), package);

  std::lock_guard lock(events->mutex);
  // Fatal on failure, because `front` and `back` below need a non-empty list.
  ASSERT_GE(events->seen.size(), 3u);
  for (const auto& [name, payload] : events->seen) {
    EXPECT_EQ(name, kUpdaterProgressEvent);
    EXPECT_EQ(payload["onEvent"], 7);
  }
  EXPECT_EQ(events->seen.front().second["event"], "Started");
  // The announced length is that of the served package, here 17 bytes.
  EXPECT_EQ(events->seen.front().second["data"]["contentLength"], package.size());
  EXPECT_EQ(events->seen.back().second["event"], "Finished");

  // The events mutex is still held here, so an unknown id has to be refused before any event is
  // emitted.
  auto unknown = call("plugin:updater|download_and_install", {{"rid", rid + 100}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "no such update; check again");
}

TEST_F(FacilityOperations, OpenerRefusesOutsideItsScopeAndBadArguments) {
  add_opener_operations(operations, OpenerConfig{posix::spawn_detached});
  auto refused = call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Not allowed to open url file:///etc/passwd");
  EXPECT_FALSE(call("plugin:opener|open_url", {{"url", 5}}));
  EXPECT_FALSE(call("plugin:opener|reveal_item_in_dir", nlohmann::json::object()));
}

// The page sends `paths`, a list of path texts; each one's folder goes to the file manager.
TEST_F(FacilityOperations, RevealShowsTheFolderOfEachOfThePaths) {
  std::vector<std::vector<std::string>> started;
  add_opener_operations(operations, OpenerConfig{[&](const std::vector<std::string>& argv) {
                          started.push_back(argv);
                          return Result<void>();
                        }});
  std::filesystem::create_directories(dir.path() / "logs");
  std::ofstream(dir.path() / "logs" / "pimvorra.log") << "x";
  const std::string logs = "file://" + (dir.path() / "logs").string();
  const std::string top = "file://" + dir.path().string();
  const std::string file = (dir.path() / "logs" / "pimvorra.log").string();
  struct Case {
    const char* name;
    nlohmann::json args;
    bool ok;
    std::vector<std::vector<std::string>> started;
  };
  // A file is shown by its parent folder, a folder by itself: the second case gives `top`, then
  // `logs`. The list with a number starts nothing although its first item is valid, so one bad
  // item refuses the whole list.
  const Case cases[] = {
      {"one path", {{"paths", {file}}}, true, {{"xdg-open", logs}}},
      {"a folder and a file",
       {{"paths", {dir.path().string(), file}}},
       true,
       {{"xdg-open", top}, {"xdg-open", logs}}},
      {"a single text under the old name", {{"path", file}}, false, {}},
      {"a text instead of a list", {{"paths", file}}, false, {}},
      {"an empty list", {{"paths", nlohmann::json::array()}}, false, {}},
      {"a list with a number", {{"paths", {file, 5}}}, false, {}},
      {"a missing item", {{"paths", {(dir.path() / "missing").string()}}}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases record into the same list; uncleared, the second would compare three launches with
    // its two.
    started.clear();
    auto answer = call("plugin:opener|reveal_item_in_dir", c.args);
    EXPECT_EQ(static_cast<bool>(answer), c.ok) << (answer ? "" : answer.error());
    EXPECT_EQ(started, c.started);
  }
}

}  // namespace
}  // namespace pv
