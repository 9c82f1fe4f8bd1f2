// The bridge's own commands and the one-shot consent channel they meet the prompt tasks through.
#include "lib/bridge_commands.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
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

// Puts a request with `id` into the slot, as the requester does; gives the channel's receiving end.
ConsentReceiver pend(ToolConsentState& consent, std::uint64_t id) {
  auto ch = make_consent_channel();
  std::lock_guard lock(consent.mutex);
  consent.pending = PendingConsent{id, std::move(ch.sender)};
  return std::move(ch.receiver);
}

TEST(RespondToolConsent, DeliversToTheWaitingRequesterAcrossThreads) {
  ToolConsentState consent;
  auto receiver = pend(consent, 1);
  std::thread answer([&] {
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(respond_tool_consent(consent, 1, true));
  });
  auto got = receiver.wait_for(10s);
  answer.join();
  EXPECT_EQ(got.status, ConsentWait::value);
  EXPECT_TRUE(got.value);
  EXPECT_FALSE(consent.pending.has_value());
}

TEST(RespondToolConsent, SecondAnswerAndAnswerWithoutRequestAreDropped) {
  ToolConsentState consent;
  ASSERT_TRUE(respond_tool_consent(consent, 1, true));  // nothing pending

  auto receiver = pend(consent, 1);
  ASSERT_TRUE(respond_tool_consent(consent, 1, false));
  ASSERT_TRUE(respond_tool_consent(consent, 1, true));
  auto got = receiver.wait_for(0ms);
  EXPECT_EQ(got.status, ConsentWait::value);
  EXPECT_FALSE(got.value);  // the first answer stands
}

// An answer meant for another request (a box whose request was replaced, timed out or stopped)
// decides nothing: the pending request keeps waiting for its own answer.
TEST(RespondToolConsent, AnAnswerDecidesOnlyTheRequestItNames) {
  ToolConsentState consent;
  auto receiver = pend(consent, 5);
  for (std::int64_t other : {std::int64_t{4}, std::int64_t{6}, std::int64_t{0}, std::int64_t{-1},
                             std::numeric_limits<std::int64_t>::max()}) {
    SCOPED_TRACE(other);
    ASSERT_TRUE(respond_tool_consent(consent, other, true));
    EXPECT_TRUE(consent.pending.has_value());
    EXPECT_EQ(receiver.wait_for(0ms).status, ConsentWait::timed_out);
  }
  ASSERT_TRUE(respond_tool_consent(consent, 5, false));
  auto got = receiver.wait_for(0ms);
  EXPECT_EQ(got.status, ConsentWait::value);
  EXPECT_FALSE(got.value);
}

TEST(RespondToolConsent, ANewerRequestClosesTheOlderAndTheOldersAnswerLeavesItAlone) {
  ToolConsentState consent;
  auto first = pend(consent, 1);
  auto second = pend(consent, 2);  // replaces (and closes) the first
  EXPECT_EQ(first.wait_for(0ms).status, ConsentWait::closed);

  ASSERT_TRUE(respond_tool_consent(consent, 1, true));  // the Allow of the first one's box
  EXPECT_EQ(second.wait_for(0ms).status, ConsentWait::timed_out);
  ASSERT_TRUE(respond_tool_consent(consent, 2, false));
  auto got = second.wait_for(0ms);
  EXPECT_EQ(got.status, ConsentWait::value);
  EXPECT_FALSE(got.value);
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

// A malformed answer, and one that does not name its request (as a caller from before requests
// had ids sends it), are rejected and decide nothing.
TEST(BridgeCommandsThroughTheDispatcher, MalformedOrUnnamedAnswersAreRejectedAndTheRequestWaits) {
  test::BridgeApp bridge;
  auto consent = bridge.app().state<ToolConsentState>();
  auto receiver = pend(*consent, 3);

  struct Case {
    nlohmann::json args;
    const char* error;
  };
  const Case cases[] = {
      {{{"approved", "true"}, {"requestId", 3}},
       "invalid args `approved` for command `respond_tool_consent`: invalid type: string "
       "\"true\", expected a boolean"},
      {{{"approved", true}},
       "invalid args `requestId` for command `respond_tool_consent`: command "
       "respond_tool_consent missing required key requestId"},
      {{{"approved", true}, {"requestId", "3"}},
       "invalid args `requestId` for command `respond_tool_consent`: invalid type: string "
       "\"3\", expected i64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto rejected = bridge.call("respond_tool_consent", c.args);
    ASSERT_EQ(rejected.answers.size(), 1u);
    ASSERT_FALSE(rejected.answers[0]);
    EXPECT_EQ(rejected.answers[0].error(), c.error);
    EXPECT_TRUE(consent->pending.has_value());
    EXPECT_EQ(receiver.wait_for(0ms).status, ConsentWait::timed_out);
  }

  auto accepted = bridge.call("respond_tool_consent", {{"approved", true}, {"requestId", 3}});
  ASSERT_EQ(accepted.answers.size(), 1u);
  EXPECT_TRUE(accepted.answers[0] && accepted.answers[0]->is_null());
  EXPECT_TRUE(receiver.wait_for(0ms).value);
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
