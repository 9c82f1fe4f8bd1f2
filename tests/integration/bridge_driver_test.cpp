// The bridge driver as integration tests use it: its line format, ordering, and the App it sets up.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/driver_process.hpp"
#include "support/temp_dir.hpp"

namespace pv {
namespace {

using nlohmann::json;
using test::DriverProcess;

TEST(BridgeDriver, LineFormatIdsOrderAndBadLines) {
  test::TempDir root;
  DriverProcess driver(root.path());
  driver.send_line(R"({"cmd": "set_expand_data", "args": {"data": "one"}})");
  driver.send_line("not json at all");
  driver.send_line(R"({"args": {}})");
  driver.send_line("");
  driver.send_line(R"({"cmd": "get_expand_data", "id": "x"})");
  driver.send_line(R"({"cmd": "Get_expand_data", "id": 7})");
  driver.send_line(R"({"cmd": "get_expand_data", "id": {"nested": [1]}})");
  driver.send_line(R"({"cmd": "get_messages", "args": {}, "id": 8})");
  driver.send_line(R"({"cmd": "get_messages", "bytes": true, "id": 9})");
  ASSERT_EQ(driver.finish(), 0);

  const auto& lines = driver.seen();
  ASSERT_EQ(lines.size(), 8u) << json(lines).dump();
  EXPECT_EQ(lines[0], json::parse(R"({"ok": null})"));
  EXPECT_TRUE(lines[1].contains("err") && !lines[1].contains("id"));
  EXPECT_TRUE(lines[2].contains("err") && !lines[2].contains("id"));
  EXPECT_EQ(lines[3], json::parse(R"({"id": "x", "ok": "one"})"));
  EXPECT_EQ(lines[4], json::parse(R"({"id": 7, "err": "Command Get_expand_data not found"})"));
  EXPECT_EQ(lines[5], json::parse(R"({"id": {"nested": [1]}, "ok": null})"));
  EXPECT_EQ(
      lines[6]["err"],
      "invalid args `conversationId` for command `get_messages`: command get_messages missing "
      "required key conversationId");
  EXPECT_THAT(lines[7]["err"].get<std::string>(), ::testing::HasSubstr("used a bytes payload"));
}

TEST(BridgeDriver, FoldersDatabaseAndLogFollowTheXdgVariables) {
  test::TempDir root;
  DriverProcess driver(root.path());
  auto path = driver.call("get_log_path");
  EXPECT_EQ(path["ok"], driver.log_dir().string());
  EXPECT_EQ(driver.call("cancel_prompt", {{"conversationId", "none"}})["ok"], nullptr);
  EXPECT_EQ(driver.call("get_conversations")["ok"], json::array());
  ASSERT_EQ(driver.finish(), 0);
  EXPECT_TRUE(std::filesystem::exists(driver.data_dir() / "pimvorra.db"));
  EXPECT_TRUE(std::filesystem::is_directory(driver.log_dir()));
}

TEST(BridgeDriver, StoresAreWrittenAtTheEndAndReadByTheNextRun) {
  test::TempDir root;
  {
    DriverProcess first(root.path());
    auto settings = first.call("get_settings")["ok"];
    ASSERT_TRUE(settings.is_object()) << settings.dump();
    settings["system_prompt"] = "Be brief.";
    EXPECT_EQ(first.call("save_settings", {{"settings", settings}})["ok"], nullptr);
    EXPECT_EQ(first.call("save_api_key", {{"provider", "openai"}, {"key", "sk-test-123"}})["ok"],
              nullptr);
    json provider = {{"id", "box"},
                     {"name", "Box"},
                     {"base_url", "http://127.0.0.1:9/v1"},
                     {"requires_key", true}};
    EXPECT_EQ(first.call("add_custom_provider", {{"provider", provider}})["ok"], nullptr);
    EXPECT_EQ(first.call("save_token_usage", {{"conversationId", "c"},
                                              {"provider", "openai"},
                                              {"model", "m"},
                                              {"inputTokens", 3},
                                              {"outputTokens", 4}})["ok"],
              nullptr);
    ASSERT_EQ(first.finish(), 0);
  }
  // The key file holds no plain key.
  std::ifstream keys(root / "data" / "com.pimvorra.app" / "api_keys.json");
  std::string stored((std::istreambuf_iterator<char>(keys)), std::istreambuf_iterator<char>());
  EXPECT_THAT(stored, ::testing::HasSubstr("openai"));
  EXPECT_THAT(stored, ::testing::Not(::testing::HasSubstr("sk-test-123")));

  DriverProcess second(root.path());
  EXPECT_EQ(second.call("get_settings")["ok"]["system_prompt"], "Be brief.");
  EXPECT_EQ(second.call("get_api_key", {{"provider", "openai"}})["ok"], "sk-test-123");
  EXPECT_EQ(second.call("has_api_key", {{"provider", "box"}})["ok"], false);
  EXPECT_EQ(second.call("list_custom_providers")["ok"][0]["id"], "box");
  EXPECT_EQ(second.call("get_usage_summary")["ok"]["total_tokens"], 7);
  EXPECT_EQ(second.finish(), 0);
}

// Commands that answer from a runtime thread, each sent after the previous answer arrived (as a
// test that reads one answer per call does): while the main thread waits for the next input line,
// an answer being written must still go out once, whole. Several drivers run at once, as in a
// parallel test run, which is when a thread is put aside in mid-write.
TEST(BridgeDriver, CommandsSentOneAtATimeAreAnsweredOnceEach) {
  struct Case {
    const char* cmd;
    json args;
  };
  const Case cases[] = {
      {"save_token_usage",
       {{"conversationId", "c"},
        {"provider", "openai"},
        {"model", "m"},
        {"inputTokens", 1},
        {"outputTokens", 2}}},
      {"get_usage_summary", json::object()},
  };
  constexpr int kDriversPerCase = 3;
  constexpr int kCalls = 300;
  struct Run {
    std::string cmd;
    std::vector<json> lines;
    int unanswered = 0;
    int status = 0;
  };
  std::vector<Run> runs;
  for (const auto& c : cases) {
    for (int i = 0; i < kDriversPerCase; ++i) runs.push_back({c.cmd, {}, 0, 0});
  }
  std::vector<std::thread> threads;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const json args = cases[r / kDriversPerCase].args;
    threads.emplace_back([&run = runs[r], args] {
      test::TempDir root;
      DriverProcess driver(root.path());
      for (int id = 1; id <= kCalls; ++id) {
        driver.send(id, run.cmd, args);
        if (!driver.wait_answer(id)) ++run.unanswered;
      }
      run.status = driver.finish();
      run.lines = driver.seen();
    });
  }
  for (auto& t : threads) t.join();

  for (const auto& run : runs) {
    SCOPED_TRACE(run.cmd);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.unanswered, 0);
    std::map<int, int> answers;
    for (const auto& line : run.lines) {
      ASSERT_TRUE(line.contains("id") && line["id"].is_number_integer()) << line.dump();
      ++answers[line["id"].get<int>()];
    }
    EXPECT_EQ(answers.size(), static_cast<std::size_t>(kCalls));
    for (const auto& [id, count] : answers) EXPECT_EQ(count, 1) << "answers to call " << id;
  }
}

}  // namespace
}  // namespace pv
