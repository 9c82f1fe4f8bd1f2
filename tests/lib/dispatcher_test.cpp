// The dispatcher: name matching, argument order and rejections, answer encoding, exactly one
// answer.
#include "lib/dispatcher.hpp"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/database.hpp"
#include "lib/answer.hpp"
#include "lib/args.hpp"
#include "lib/states.hpp"
#include "support/bridge_app.hpp"

namespace pv {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using test::BridgeApp;

// The single answer of a handled call; fails the test on zero or several answers.
Result<ordered_json> only_answer(const test::CallOutcome& outcome) {
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  // Execution continues after a failure, so the empty case needs its own return before front() is
  // reached. With several answers the test has already failed and the first one is handed back.
  EXPECT_TRUE(outcome.handled);
  EXPECT_EQ(outcome.answers.size(), 1u);
  if (outcome.answers.empty()) return fail("<no answer>");
  return outcome.answers.front();
}

// Walks the whole command table and relies on set insertion: insert reports false in its second
// member when a name was already there, which is how a duplicate row shows up.
TEST(CommandTable, EveryNameHasOneRow) {
  // The set keeps views, not copies, so the bytes behind each name have to outlive the loop pass
  // that inserted it.
  std::set<std::string_view> seen;
  for (auto name : all_command_names()) {
    EXPECT_TRUE(seen.insert(name).second) << "duplicate row " << name;
    // Checked separately because all_of is true for an empty range, so an empty name would pass
    // the character check below.
    EXPECT_FALSE(name.empty());
    EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || c == '_';
    })) << name;
  }
  // With an empty table the loop above would pass without checking anything; these two known names
  // rule that out.
  EXPECT_TRUE(seen.count("send_prompt"));
  EXPECT_TRUE(seen.count("get_log_path"));
  // The text repeats the name as it was asked for, capital letter included.
  EXPECT_EQ(command_not_found_text("get_Settings"), "Command get_Settings not found");
}

// A name that does not match leaves the call unhandled and without an answer. That differs from a
// rejected argument, which counts as handled and answers with an error.
TEST(Dispatcher, NamesMatchExactlyByteForByte) {
  BridgeApp bridge;
  // Covers changed case, blanks before and after, a trailing newline, the empty name, a real name
  // cut short by one letter and a wholly unknown one, so trimming, case folding or prefix matching
  // would each be caught.
  for (const char* name : {"Get_settings", "get_settings ", " get_settings", "GET_SETTINGS",
                           "get_settings\n", "", "get_setting", "no_such_command"}) {
    auto outcome = bridge.call(name);
    EXPECT_FALSE(outcome.handled) << '"' << name << '"';
    EXPECT_TRUE(outcome.answers.empty());
  }
  // The counterpart: the same bridge does handle a known name, so the refusals above come from the
  // names and not from the setup.
  EXPECT_TRUE(bridge.call("get_expand_data").handled);
}

// Rejections for arguments, one row per case: the body must not run (checked where it would have
// changed something visible).
TEST(Dispatcher, ArgumentRejectionsNameTheFirstFailingKey) {
  // The args member is JSON text parsed anew for its row, and expected is compared as the full
  // error, so wording, quoting and key name are all fixed.
  struct Case {
    const char* command;
    const char* args;
    const char* expected;
  };
  // Keys are read in a set order and the first failure is the one reported: with {}
  // rename_conversation lacks both keys but names conversationId, and names title only once
  // conversationId is there. A wrong type is never converted: 12.5 is not cut to 12, nor "2" read
  // as a number. A bad array element is reported under the array's key without its index. Key
  // names match by case, so conversationid counts as missing, while a null for data is a type
  // error, not a missing key.
  const Case cases[] = {
      {"get_messages", "{}",
       "invalid args `conversationId` for command `get_messages`: command get_messages missing "
       "required key conversationId"},
      {"rename_conversation", "{}",
       "invalid args `conversationId` for command `rename_conversation`: command "
       "rename_conversation "
       "missing required key conversationId"},
      {"rename_conversation", R"({"conversationId": "c1"})",
       "invalid args `title` for command `rename_conversation`: command rename_conversation "
       "missing "
       "required key title"},
      {"save_token_usage",
       R"({"conversationId":"c","provider":"p","model":"m","inputTokens":12.5,"outputTokens":1})",
       "invalid args `inputTokens` for command `save_token_usage`: invalid type: floating point "
       "`12.5`, "
       "expected i64"},
      {"save_token_usage",
       R"({"conversationId":"c","provider":"p","model":"m","inputTokens":1,"outputTokens":"2"})",
       "invalid args `outputTokens` for command `save_token_usage`: invalid type: string \"2\", "
       "expected i64"},
      {"delete_conversations_batch", R"({"conversationIds": ["a", 2]})",
       "invalid args `conversationIds` for command `delete_conversations_batch`: invalid type: "
       "integer "
       "`2`, expected a string"},
      {"respond_tool_consent", R"({"approved": "true"})",
       "invalid args `approved` for command `respond_tool_consent`: invalid type: string \"true\", "
       "expected a boolean"},
      {"get_usage_summary", R"({"fromDate": 20260101})",
       "invalid args `fromDate` for command `get_usage_summary`: invalid type: integer `20260101`, "
       "expected a string"},
      {"set_expand_data", R"({"data": null})",
       "invalid args `data` for command `set_expand_data`: invalid type: null, expected a string"},
      {"cancel_prompt", R"({"conversationid": "c1"})",
       "invalid args `conversationId` for command `cancel_prompt`: command cancel_prompt missing "
       "required key conversationId"},
  };
  BridgeApp bridge;
  for (const auto& c : cases) {
    auto answer = only_answer(bridge.call(c.command, json::parse(c.args)));
    // ASSERT, because error() on the next line is meaningful only for a failed result; the first
    // row that succeeds ends the whole loop.
    ASSERT_FALSE(answer) << c.command << " " << c.args;
    EXPECT_EQ(answer.error(), c.expected);
  }
}

TEST(Dispatcher, BytesPayloadIsRejectedAtTheFirstPageArgument) {
  BridgeApp bridge;
  // The same empty object without the bytes flag is answered with "missing required key", so this
  // shows that the flag decides which reason is given.
  auto answer = only_answer(bridge.call("get_messages", json::object(), /*bytes_payload=*/true));
  ASSERT_FALSE(answer);
  EXPECT_EQ(
      answer.error(),
      "invalid args `conversationId` for command `get_messages`: command get_messages expected "
      "a value for key conversationId but the IPC call used a bytes payload");
  // A command without page arguments does not care.
  EXPECT_TRUE(only_answer(bridge.call("get_conversations", json::object(), true)));
}

// The arguments here are valid, so the state lookup is what fails. The text names the body's state
// parameter, which differs between commands: "state" for one and "cancelState" for the other.
TEST(Dispatcher, MissingStateIsTheFrameworksTextNotInvalidArgs) {
  BridgeApp bridge(/*with_states=*/false);
  auto answer = only_answer(bridge.call("get_messages", {{"conversationId", "c"}}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), state_not_managed_text("state", "get_messages"));
  auto cancel = only_answer(bridge.call("cancel_prompt", {{"conversationId", "c"}}));
  ASSERT_FALSE(cancel);
  EXPECT_EQ(cancel.error(), state_not_managed_text("cancelState", "cancel_prompt"));
}

// Uses two counts that careless handling would alter. -5 shows that negatives are not clamped or
// refused. 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold, so a
// detour through floating point would turn it into ...992.
TEST(Dispatcher, TokenCountsGoToTheBodyUnchangedAndReportsEncodeInFieldOrder) {
  BridgeApp bridge;
  auto saved = only_answer(bridge.call("save_token_usage", {{"conversationId", "c1"},
                                                            {"provider", "openai"},
                                                            {"model", "m"},
                                                            {"inputTokens", -5},
                                                            {"outputTokens", 9007199254740993LL}}));
  ASSERT_TRUE(saved) << saved.error();
  // A command with nothing to return still answers, with a JSON null.
  EXPECT_TRUE(saved->is_null());

  auto rows = only_answer(bridge.call("get_usage_by_conversation", {{"conversationId", "c1"}}));
  ASSERT_TRUE(rows) << rows.error();
  // ASSERT, since taking element 0 below needs the row to exist.
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = (*rows)[0];
  EXPECT_EQ(row["input_tokens"], -5);
  EXPECT_EQ(row["output_tokens"].get<std::int64_t>(), 9007199254740993LL);
  // ordered_json iterates in insertion order, so these keys show the order in which the fields
  // were encoded; plain json would have sorted them by name.
  std::vector<std::string> keys;
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("id", "conversation_id", "provider", "model",
                                           "input_tokens", "output_tokens", "created_at"));

  // No bounds, a null bound and extra keys all mean "all time".
  for (const char* args :
       {"{}", R"({"fromDate": null})", R"({"fromDate": null, "toDate": null, "extra": [1]})"}) {
    auto summary = only_answer(bridge.call("get_usage_summary", json::parse(args)));
    ASSERT_TRUE(summary) << summary.error();
    // Comparing the dumped text checks field order along with the values. The total is -5 +
    // 9007199254740993 = 9007199254740988, again exact only in integer arithmetic.
    EXPECT_EQ(
        summary->dump(),
        R"({"input_tokens":-5,"output_tokens":9007199254740993,"total_tokens":9007199254740988,"request_count":1})")
        << args;
  }
}

TEST(Dispatcher, ExtraKeysAreIgnored) {
  BridgeApp bridge;
  // The second key is a real argument name of other commands, yet here it neither filters nor
  // fails.
  auto answer =
      only_answer(bridge.call("get_conversations", {{"unexpected", 1}, {"conversationId", "x"}}));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, ordered_json::array());
}

TEST(Dispatcher, SettingsAnswerTheirThirteenFieldsInOrderAndRecordErrorsBecomeReasons) {
  BridgeApp bridge;
  auto settings = only_answer(bridge.call("get_settings"));
  ASSERT_TRUE(settings) << settings.error();
  std::vector<std::string> keys;
  for (auto it = settings->begin(); it != settings->end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys,
              ::testing::ElementsAre("default_provider", "default_model", "hotkey", "overlay_width",
                                     "overlay_max_height", "escape_clears_chat", "auto_start",
                                     "system_prompt", "theme", "overlay_theme", "overlay_pinned",
                                     "agent_tools_enabled", "auto_approve_tools"));

  // The settings key is present, so this gets past the missing-key check and fails while the
  // record is decoded; the decoder's reason follows the usual prefix.
  auto bad = only_answer(bridge.call("save_settings", {{"settings", json::object()}}));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(),
              ::testing::StartsWith("invalid args `settings` for command `save_settings`: "));
  EXPECT_THAT(bad.error(), ::testing::HasSubstr("missing field `default_provider`"));

  // Starts from the complete answer, because an object without its required fields is rejected as
  // above. Dumping and parsing turns it into plain json, whose keys are sorted, so saving must not
  // depend on field order.
  auto changed = *settings;
  changed["theme"] = "light";
  ASSERT_TRUE(
      only_answer(bridge.call("save_settings", {{"settings", json::parse(changed.dump())}})));
  EXPECT_EQ((*only_answer(bridge.call("get_settings")))["theme"], "light");
}

// Errors raised by a command's body arrive word for word, without the "invalid args" prefix that
// argument rejections carry.
TEST(Dispatcher, CustomProviderRowsPassBodyErrorsUnchanged) {
  BridgeApp bridge;
  json provider = {
      {"id", "openai"}, {"name", "X"}, {"base_url", "http://127.0.0.1:1"}, {"requires_key", false}};
  auto conflict = only_answer(bridge.call("add_custom_provider", {{"provider", provider}}));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error(), "'openai' conflicts with a built-in provider");

  // Only the id changes, so the id alone caused the conflict. The list below then holds just this
  // provider, which shows that the refused one was not stored.
  provider["id"] = "local";
  ASSERT_TRUE(only_answer(bridge.call("add_custom_provider", {{"provider", provider}})));
  auto list = only_answer(bridge.call("list_custom_providers"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->dump(),
            R"([{"id":"local","name":"X","base_url":"http://127.0.0.1:1","requires_key":false}])");

  auto missing = only_answer(bridge.call("delete_custom_provider", {{"id", "nope"}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Custom provider 'nope' not found");
}

// Invokes a command directly and waits for its one answer, noting the thread it came from.
struct TaskAnswer {
  // Compared with the test's own thread id to tell an answer given inline from one given by a
  // task.
  std::thread::id answered_on;
  Result<ordered_json> answer = fail("<no answer>");
};

// Returns an empty optional when no answer came within 20 seconds, so callers must check it before
// reading the answer.
std::optional<TaskAnswer> answer_of(BridgeApp& bridge, const char* command,
                                    json args = json::object()) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<TaskAnswer> got;
  Invocation inv;
  inv.command = command;
  inv.args = std::move(args);
  inv.respond = [&](Result<ordered_json> a) {
    std::lock_guard lock(m);
    got = TaskAnswer{std::this_thread::get_id(), std::move(a)};
    cv.notify_all();
  };
  EXPECT_TRUE(invoke_handler(bridge.app(), std::move(inv))) << command;
  // Locked only after the handler has returned: an inline command calls respond on this same
  // thread, and respond locks m, so holding it earlier would deadlock.
  std::unique_lock lock(m);
  // The predicate is tested before waiting, so an answer that arrived before this point is not
  // missed although its notification is long gone.
  cv.wait_for(lock, std::chrono::seconds(20), [&] { return got.has_value(); });
  return got;
}

// The four network commands answer from a runtime task, even when an argument is missing; the
// others answer inline before the dispatcher returns.
TEST(Dispatcher, AsyncCommandsAnswerFromATaskAndSyncOnesInline) {
  BridgeApp bridge;
  // The key each command looks for first, and so the one it reports when called with an empty
  // object.
  struct Case {
    const char* command;
    const char* missing_key;
  };
  for (auto c :
       {Case{"send_prompt", "provider"}, Case{"test_api_key", "provider"},
        Case{"test_custom_provider", "baseUrl"}, Case{"fetch_provider_models", "providerId"}}) {
    auto got = answer_of(bridge, c.command);
    ASSERT_TRUE(got) << c.command;
    EXPECT_NE(got->answered_on, std::this_thread::get_id()) << c.command;
    ASSERT_FALSE(got->answer);
    EXPECT_EQ(got->answer.error(), invalid_args_text(c.missing_key, c.command,
                                                     missing_key_reason(c.command, c.missing_key)));
  }
  // No cancel flag was registered by the rejected send_prompt, and no event was sent.
  EXPECT_TRUE(bridge.app().state<CancelState>()->flags.empty());
  EXPECT_TRUE(bridge.sink().events().empty());

  // A default thread id stands for no thread. Nothing waits here, so the comparison below holds
  // only if respond ran on this thread before invoke_handler returned.
  std::thread::id answered_on;
  Invocation inv;
  inv.command = "get_expand_data";
  inv.respond = [&](Result<ordered_json>) { answered_on = std::this_thread::get_id(); };
  ASSERT_TRUE(invoke_handler(bridge.app(), std::move(inv)));
  EXPECT_EQ(answered_on, std::this_thread::get_id());
}

// The range reports scan the whole usage table, seconds at a million rows, and the conversation
// list reads every conversation: they answer from a task through their own connection, so they
// see committed rows while the main connection's lock is held (as a long command on the event
// loop would hold it) and never wait for it.
TEST(Dispatcher, WholeTableReadsRunOnATaskWithoutTheMainConnectionsLock) {
  BridgeApp bridge;
  // Saved before the holder takes the lock, so the reports have a committed row to find.
  ASSERT_TRUE(only_answer(bridge.call("save_token_usage", {{"conversationId", "c1"},
                                                           {"provider", "openai"},
                                                           {"model", "m"},
                                                           {"inputTokens", 3},
                                                           {"outputTokens", 4}})));
  // Another thread holds the main connection until the reports have answered (or 20 s passed, so
  // a report that did wait for it answers late, inline, and fails below instead of hanging).
  std::mutex m;
  std::condition_variable cv;
  // Both flags are guarded by m. held tells the test that the main connection is locked; finished
  // tells the holder to let go.
  bool held = false, finished = false;
  std::thread holder([&] {
    // Taken before held is set, so held implies that the connection is locked. Waiting on cv
    // releases only m; main_lock stays held until the thread function ends.
    auto main_lock = bridge.app().state<DbState>()->lock();
    std::unique_lock lock(m);
    held = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return finished; });
  });
  {
    std::unique_lock lock(m);
    // Without this wait a report could run before the lock is taken, and the test would prove
    // nothing.
    cv.wait(lock, [&] { return held; });
  }
  // Sets the flag under m so that the holder cannot miss it between testing its predicate and
  // going to sleep, then joins so that the thread is gone before the objects it uses.
  auto release = [&] {
    {
      std::lock_guard lock(m);
      finished = true;
    }
    cv.notify_all();
    holder.join();
  };
  // A failed ASSERT returns from the test early, and destroying a std::thread that was not joined
  // terminates the program, so the join sits in a destructor. Being declared last, it runs before
  // cv, m and the bridge are destroyed.
  struct ReleaseOnExit {
    std::function<void()> run;
    ~ReleaseOnExit() { run(); }
  } release_on_exit{release};
  struct Case {
    const char* command;
    // The full answer text, or null for the row whose answer is checked field by field instead.
    const char* expected;
  };
  for (
      auto c : {
          Case{"get_usage_summary",
               R"({"input_tokens":3,"output_tokens":4,"total_tokens":7,"request_count":1})"},
          Case{
              "get_usage_by_provider",
              R"([{"provider":"openai","model":"m","input_tokens":3,"output_tokens":4,"total_tokens":7,"request_count":1}])"},
          Case{"get_usage_per_conversation", nullptr},
          Case{"get_conversations", "[]"},
      }) {
    auto got = answer_of(bridge, c.command);
    ASSERT_TRUE(got) << c.command << " waited for the main connection";
    EXPECT_NE(got->answered_on, std::this_thread::get_id()) << c.command;
    ASSERT_TRUE(got->answer) << c.command << ": " << got->answer.error();
    const ordered_json& answer = *got->answer;
    if (c.expected) {
      EXPECT_EQ(answer.dump(), c.expected) << c.command;
    } else {
      ASSERT_EQ(answer.size(), 1u);
      EXPECT_EQ(answer[0]["conversation_id"], "c1");
      // c1 has a usage row but no conversation, as the empty get_conversations answer shows, so
      // there is no title to report.
      EXPECT_EQ(answer[0]["title"], "Unknown");
    }
  }
}

TEST(Dispatcher, InvalidUtf8InATextAnswerDoesNotBreakTheAnswer) {
  BridgeApp bridge;
  // The page cannot send this, but a body can hand back any bytes (a file name, a broken stream).
  auto expand = bridge.app().state<ExpandData>();
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is a plain "(" and not a continuation byte.
  // Only the 0xC3 is therefore invalid: it becomes U+FFFD, the bytes EF BF BD, and the "("
  // survives.
  expand->text = std::string("ok \xc3\x28 end");
  auto answer = only_answer(bridge.call("get_expand_data"));
  ASSERT_TRUE(answer);
  // The JSON library's dump() throws on invalid UTF-8 by default, so a plain dump in dump_for_page
  // would fail here.
  EXPECT_NO_THROW((void)dump_for_page(*answer));
  EXPECT_EQ(dump_for_page(*answer), "\"ok \xEF\xBF\xBD( end\"");
}

}  // namespace
}  // namespace pv
