// The bridge driver as integration tests use it: its line format, ordering, and the App it sets up.
#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace
}  // namespace pv
