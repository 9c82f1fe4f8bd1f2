// The bridge's own commands and the one-shot consent channel they meet the prompt tasks through.
#include "lib/bridge_commands.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/log.hpp"
#include "support/bridge_app.hpp"

namespace pv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Captures log records for the length of a test.
class LogCapture {
 public:
  LogCapture() {
    log::init({.page_sink = [this](log::Level, std::string_view target, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(target) + " " + std::string(message));
    }});
  }
  ~LogCapture() { log::shutdown(); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(CancelPrompt, SetsEveryFlagOfTheConversationKeepsTheEntriesAndLogsEachTime) {
  LogCapture logs;
  CancelState cancel;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto newer = std::make_shared<std::atomic<bool>>(false);  // a second prompt of c1
  cancel.flags.emplace("c1", flag);
  cancel.flags.emplace("c1", newer);

  ASSERT_TRUE(cancel_prompt(cancel, "c1"));
  ASSERT_TRUE(cancel_prompt(cancel, "c1"));
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(newer->load());
  EXPECT_EQ(cancel.flags.count("c1"), 2u);  // each running prompt removes its own
  EXPECT_THAT(
      logs.lines(),
      ::testing::ElementsAre("pimvorra_lib::commands::chat Cancelled prompt for conversation c1",
                             "pimvorra_lib::commands::chat Cancelled prompt for conversation c1"));
}

TEST(CancelPrompt, UnknownConversationChangesAndLogsNothing) {
  LogCapture logs;
  CancelState cancel;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  cancel.flags.emplace("c1", flag);
  for (const char* other : {"c2", "C1", "c1 ", ""}) ASSERT_TRUE(cancel_prompt(cancel, other));
  EXPECT_FALSE(flag->load());
  EXPECT_TRUE(logs.lines().empty());
}

TEST(ConsentChannel, ValueClosedAndTimeout) {
  {
    auto ch = make_consent_channel();
    ch.sender.send(true);
    auto got = ch.receiver.wait_for(0ms);
    EXPECT_EQ(got.status, ConsentWait::value);
    EXPECT_TRUE(got.value);
  }
  {
    auto ch = make_consent_channel();
    { auto dropped = std::move(ch.sender); }
    EXPECT_EQ(ch.receiver.wait_for(1s).status, ConsentWait::closed);
  }
  {
    auto ch = make_consent_channel();
    EXPECT_EQ(ch.receiver.wait_for(20ms).status, ConsentWait::timed_out);
    // A late answer after the wait ran out is accepted by the channel and simply never read again.
    ch.sender.send(false);
  }
}

TEST(RespondToolConsent, DeliversToTheWaitingRequesterAcrossThreads) {
  ToolConsentState consent;
  auto ch = make_consent_channel();
  {
    std::lock_guard lock(consent.mutex);
    consent.pending = std::move(ch.sender);
  }
  std::thread answer([&] {
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(respond_tool_consent(consent, true));
  });
  auto got = ch.receiver.wait_for(10s);
  answer.join();
  EXPECT_EQ(got.status, ConsentWait::value);
  EXPECT_TRUE(got.value);
  EXPECT_FALSE(consent.pending.has_value());
}

TEST(RespondToolConsent, SecondAnswerAndAnswerWithoutRequestAreDropped) {
  ToolConsentState consent;
  ASSERT_TRUE(respond_tool_consent(consent, true));  // nothing pending

  auto ch = make_consent_channel();
  consent.pending = std::move(ch.sender);
  ASSERT_TRUE(respond_tool_consent(consent, false));
  ASSERT_TRUE(respond_tool_consent(consent, true));
  auto got = ch.receiver.wait_for(0ms);
  EXPECT_EQ(got.status, ConsentWait::value);
  EXPECT_FALSE(got.value);  // the first answer stands
}

TEST(RespondToolConsent, NewerRequestClosesTheOlderAndAnswerAfterTimeoutLeavesTheNextAlone) {
  ToolConsentState consent;
  auto first = make_consent_channel();
  consent.pending = std::move(first.sender);
  EXPECT_EQ(first.receiver.wait_for(10ms).status, ConsentWait::timed_out);

  auto second = make_consent_channel();
  consent.pending = std::move(second.sender);  // replaces (and closes) the stale one
  EXPECT_EQ(first.receiver.wait_for(0ms).status, ConsentWait::closed);

  ASSERT_TRUE(respond_tool_consent(consent, true));
  EXPECT_EQ(second.receiver.wait_for(0ms).status, ConsentWait::value);

  // A stale channel still in the slot takes an answer that nobody reads; the next request is
  // unaffected.
  auto third = make_consent_channel();
  consent.pending = std::move(third.sender);
  EXPECT_EQ(third.receiver.wait_for(5ms).status, ConsentWait::timed_out);
  ASSERT_TRUE(respond_tool_consent(consent, true));
  auto fourth = make_consent_channel();
  consent.pending = std::move(fourth.sender);
  EXPECT_EQ(fourth.receiver.wait_for(5ms).status, ConsentWait::timed_out);
}

TEST(ExpandDataSlot, ReadingEmptiesTheSlotAndTheLastWriteWins) {
  ExpandData expand;
  EXPECT_EQ(get_expand_data(expand).value(), std::nullopt);
  ASSERT_TRUE(set_expand_data(expand, "first"));
  ASSERT_TRUE(set_expand_data(expand, R"({"not": "parsed")"));
  EXPECT_EQ(get_expand_data(expand).value(), std::optional<std::string>(R"({"not": "parsed")"));
  EXPECT_EQ(get_expand_data(expand).value(), std::nullopt);
  ASSERT_TRUE(set_expand_data(expand, ""));
  EXPECT_EQ(get_expand_data(expand).value(),
            std::optional<std::string>(""));  // empty text is a text
}

TEST(GetLogPath, AnswersTheFolderWithoutCreatingIt) {
  test::TempDir dir;
  auto logs = dir / "state" / "com.pimvorra.app" / "logs";
  App app(AppConfig{.data_dir = dir.path(), .log_dir = logs, .workers = 1, .blocking_workers = 1});
  EXPECT_EQ(get_log_path(app).value(), logs.string());
  EXPECT_FALSE(std::filesystem::exists(logs));
}

TEST(GetLogPath, UnresolvableFolderAndUnconvertibleNames) {
  test::TempDir dir;
  App none(AppConfig{.data_dir = dir.path(), .workers = 1, .blocking_workers = 1});
  auto failed = get_log_path(none);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), ::testing::StartsWith("Cannot resolve log dir: "));

  App odd(AppConfig{.data_dir = dir.path(),
                    .log_dir = "/tmp/bad\xff"
                               "name/logs",
                    .workers = 1,
                    .blocking_workers = 1});
  EXPECT_EQ(get_log_path(odd).value(), "/tmp/bad\xEF\xBF\xBDname/logs");
}

TEST(BridgeCommandsThroughTheDispatcher, ConsentStringIsRejectedAndTheRequestStaysPending) {
  test::BridgeApp bridge;
  auto consent = bridge.app().state<ToolConsentState>();
  auto ch = make_consent_channel();
  consent->pending = std::move(ch.sender);

  auto rejected = bridge.call("respond_tool_consent", {{"approved", "true"}});
  ASSERT_EQ(rejected.answers.size(), 1u);
  EXPECT_FALSE(rejected.answers[0]);
  EXPECT_TRUE(consent->pending.has_value());
  EXPECT_EQ(ch.receiver.wait_for(0ms).status, ConsentWait::timed_out);

  auto accepted = bridge.call("respond_tool_consent", {{"approved", true}});
  ASSERT_EQ(accepted.answers.size(), 1u);
  EXPECT_TRUE(accepted.answers[0] && accepted.answers[0]->is_null());
  EXPECT_TRUE(ch.receiver.wait_for(0ms).value);
}

TEST(BridgeCommandsThroughTheDispatcher, HandOverAndLogPathAnswers) {
  test::BridgeApp bridge;
  EXPECT_TRUE(bridge.call("get_expand_data").answers.at(0)->is_null());
  EXPECT_TRUE(bridge.call("set_expand_data", {{"data", "a"}}).answers.at(0)->is_null());
  EXPECT_TRUE(bridge.call("set_expand_data", {{"data", "b"}}).answers.at(0)->is_null());
  EXPECT_EQ(*bridge.call("get_expand_data").answers.at(0), "b");
  EXPECT_TRUE(bridge.call("get_expand_data").answers.at(0)->is_null());
  EXPECT_EQ(*bridge.call("get_log_path").answers.at(0), (bridge.dir() / "state" / "logs").string());
}

TEST(BridgeCommandsThroughTheDispatcher, CancelAnswersNullWhetherOrNotAPromptRuns) {
  test::BridgeApp bridge;
  auto cancel = bridge.app().state<CancelState>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  cancel->flags.emplace("c1", flag);
  EXPECT_TRUE(bridge.call("cancel_prompt", {{"conversationId", "zz"}}).answers.at(0)->is_null());
  EXPECT_FALSE(flag->load());
  EXPECT_TRUE(bridge.call("cancel_prompt", {{"conversationId", "c1"}}).answers.at(0)->is_null());
  EXPECT_TRUE(flag->load());
}

}  // namespace
}  // namespace pv
