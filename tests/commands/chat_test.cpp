#include "commands/chat.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/api_keys.hpp"
#include "commands/custom_providers.hpp"
#include "commands/database.hpp"
#include "commands/history.hpp"
#include "commands/provider_catalogue.hpp"
#include "commands/settings.hpp"
#include "lib/bridge_commands.hpp"
#include "lib/states.hpp"
#include "providers/http_client.hpp"
#include "support/bridge_app.hpp"
#include "support/driver_process.hpp"
#include "support/loopback_llm_server.hpp"
#include "support/service_options.hpp"

namespace pv {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kFullAnswer = "Grüß dich, 世界! 🚀 Ça va?";

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ConversationTitle, CutsTheFirstUserMessageAtFiftyCharacters) {
  using M = std::vector<ChatMessage>;
  struct Case {
    M messages;
    std::string expected;
  } cases[] = {
      {M{{"user", std::string(50, 'a')}}, std::string(50, 'a')},
      {M{{"user", std::string(51, 'a')}}, std::string(50, 'a') + "..."},
      {M{{"user", repeat("\xC3\xA9", 60)}}, repeat("\xC3\xA9", 50) + "..."},
      {M{{"user", repeat("\xF0\x9F\x9A\x80", 50)}}, repeat("\xF0\x9F\x9A\x80", 50)},
      {M{{"user", "  padded  "}}, "  padded  "},
      {M{{"user", ""}, {"user", "second"}}, ""},
      {M{{"system", "be brief"}, {"User", "not exactly user"}, {"user", "first"}, {"user", "last"}},
       "first"},
      {M{{"assistant", "hello"}}, "New Chat"},
      {M{}, "New Chat"},
  };
  for (const auto& c : cases) EXPECT_EQ(conversation_title(c.messages), c.expected);
}

class ChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& options = test::options_of(bridge.app());
    options.vault_text = std::string(test::kTestVaultText);
    options.base_urls = {{"ollama", server.base_url()}, {"openai", server.base_url()}};
    auto client = HttpClient::create();
    ASSERT_TRUE(client) << client.error();
    http = *client;
    db = bridge.app().state<DbState>();
    task_db = bridge.app().state<TaskDbState>();
    cancel_state = bridge.app().state<CancelState>();
  }
  void TearDown() override { server.release(); }

  Result<void> prompt(const std::string& provider, const std::vector<ChatMessage>& messages,
                      const std::string& conversation_id = "conv-1",
                      const std::string& model = "model-x") {
    // Through the tasks' connection, as the program runs a prompt.
    return send_prompt(bridge.app(), *task_db, *http, *cancel_state, provider, model, messages,
                       conversation_id);
  }
  void push_fixture(const std::string& name) {
    test::ScriptedResponse response;
    response.chunks = test::split_every(test::load_stream_fixture(name), 0);
    server.push(std::move(response));
  }
  std::vector<StoredMessage> messages_of(const std::string& id) {
    auto rows = get_messages(*db, id);
    EXPECT_TRUE(rows) << rows.error();
    return rows ? *rows : std::vector<StoredMessage>{};
  }
  std::vector<Conversation> conversations() {
    auto rows = get_conversations(*db);
    EXPECT_TRUE(rows) << rows.error();
    return rows ? *rows : std::vector<Conversation>{};
  }
  bool has_cancel_entry(const std::string& id) {
    std::lock_guard lock(cancel_state->mutex);
    return cancel_state->flags.count(id) > 0;
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& e : bridge.sink().events()) names.push_back(e.name);
    return names;
  }
  // Waits up to 10 s until an event with that name (and, when given, that content) was sent.
  bool wait_event(const std::string& name, const std::optional<std::string>& content = {}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto sent = [&] {
      for (const auto& e : bridge.sink().events()) {
        if (e.name == name && (!content || e.payload["content"] == *content)) return true;
      }
      return false;
    };
    while (!sent() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return sent();
  }
  static std::string role_and_content(const StoredMessage& m) { return m.role + ":" + m.content; }

  test::BridgeApp bridge;
  test::LoopbackLlmServer server{test::Family::OpenAi};
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<DbState> db;
  std::shared_ptr<TaskDbState> task_db;
  std::shared_ptr<CancelState> cancel_state;
};

TEST_F(ChatTest, RecordsThePromptStreamsThePlainAnswerAndStoresIt) {
  push_fixture("openai_plain.sse");
  const std::vector<ChatMessage> messages = {
      {"system", "Be brief."}, {"user", "Hi there"}, {"assistant", "Hello"}, {"user", "Second"}};
  ASSERT_TRUE(prompt("ollama", messages));

  auto convs = conversations();
  ASSERT_EQ(convs.size(), 1u);
  EXPECT_EQ(convs[0].id, "conv-1");
  EXPECT_EQ(convs[0].title, "Hi there");
  EXPECT_EQ(convs[0].provider, "ollama");
  EXPECT_EQ(convs[0].model, "model-x");
  auto rows = messages_of("conv-1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(role_and_content(rows[0]), "user:Second");
  EXPECT_EQ(role_and_content(rows[1]), std::string("assistant:") + kFullAnswer);
  EXPECT_NE(rows[0].id, rows[1].id);
  EXPECT_EQ(rows[0].id.size(), 36u);

  // The stream got the whole list, system message included, and sent its own events.
  auto body = nlohmann::json::parse(server.requests().at(0).body);
  EXPECT_EQ(body["messages"].size(), 4u);
  EXPECT_EQ(body["messages"][0], (nlohmann::json{{"content", "Be brief."}, {"role", "system"}}));
  EXPECT_EQ(body["model"], "model-x");
  EXPECT_FALSE(server.requests().at(0).has_header("Authorization"));  // ollama needs no key
  auto names = event_names();
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[names.size() - 2], "chat:done");
  EXPECT_EQ(names.back(), "chat:usage");
  EXPECT_EQ(bridge.sink().events()[names.size() - 2].payload["full_content"], kFullAnswer);
  EXPECT_FALSE(has_cancel_entry("conv-1"));
}

TEST_F(ChatTest, AnExistingConversationKeepsItsTitleAndGetsEveryUserMessage) {
  push_fixture("openai_plain.sse");
  push_fixture("openai_plain.sse");
  ASSERT_TRUE(prompt("ollama", {{"user", "First title"}}));
  ASSERT_TRUE(prompt("ollama", {{"user", "First title"}}, "conv-1", "other-model"));

  auto convs = conversations();
  ASSERT_EQ(convs.size(), 1u);
  EXPECT_EQ(convs[0].title, "First title");
  EXPECT_EQ(convs[0].model, "model-x");
  std::vector<std::string> seen;
  for (const auto& m : messages_of("conv-1")) seen.push_back(m.role);
  EXPECT_THAT(seen, ElementsAre("user", "assistant", "user", "assistant"));
}

TEST_F(ChatTest, AListWithoutUserMessagesStillAsksTheProvider) {
  push_fixture("openai_plain.sse");
  ASSERT_TRUE(prompt("ollama", {}));
  auto convs = conversations();
  ASSERT_EQ(convs.size(), 1u);
  EXPECT_EQ(convs[0].title, "New Chat");
  auto rows = messages_of("conv-1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].role, "assistant");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(server.requests()[0].body)["messages"], nlohmann::json::array());
}

TEST_F(ChatTest, FailuresBeforeTheAnswerWriteNothingAndLeaveNoCancelEntry) {
  struct Case {
    std::string provider;
    std::string error;
  } cases[] = {
      {"nobody", "Unknown provider: nobody"},
      {"openai", "No API key found for openai. Please add one in Settings."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    auto result = prompt(c.provider, {{"user", "hello"}}, "conv-" + c.provider);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_FALSE(has_cancel_entry("conv-" + c.provider));
  }
  EXPECT_THAT(conversations(), IsEmpty());
  EXPECT_THAT(bridge.sink().events(), IsEmpty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ChatTest, AStoredKeyAndACustomProvidersBaseUrlReachTheStream) {
  // With the tools off even the cloud provider gets the plain stream.
  AppSettings settings = default_app_settings();
  settings.agent_tools_enabled = false;
  ASSERT_TRUE(save_settings(bridge.app(), settings));
  ASSERT_TRUE(save_api_key(bridge.app(), "openai", "sk-chat-test-key"));
  ASSERT_TRUE(save_custom_providers(bridge.app(), {{"mine", "Mine", server.base_url(), true}}));
  ASSERT_TRUE(save_api_key(bridge.app(), "mine", "sk-custom"));
  push_fixture("openai_plain.sse");
  push_fixture("openai_plain.sse");
  ASSERT_TRUE(prompt("openai", {{"user", "a"}}, "conv-a"));
  ASSERT_TRUE(prompt("mine", {{"user", "b"}}, "conv-b"));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-chat-test-key");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer sk-custom");
  EXPECT_EQ(seen[1].target, "/v1/chat/completions");
  for (const auto& request : seen)
    EXPECT_FALSE(nlohmann::json::parse(request.body).contains("tools"));
}

TEST_F(ChatTest, AStreamErrorRejectsAndKeepsTheRecordedRows) {
  test::ScriptedResponse refused;
  refused.status = 500;
  refused.content_type = "application/json";
  refused.chunks = {"{\"error\":\"boom\"}"};
  server.push(refused);
  auto result = prompt("ollama", {{"user", "hello"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "API error (500 Internal Server Error): {\"error\":\"boom\"}");
  auto events = bridge.sink().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "chat:error");
  EXPECT_EQ(events[0].payload["error"], result.error());
  auto rows = messages_of("conv-1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].role, "user");
  EXPECT_EQ(conversations().size(), 1u);
  EXPECT_FALSE(has_cancel_entry("conv-1"));
}

TEST_F(ChatTest, UpdatedAtMovesOnlyWhenAnAnswerIsStored) {
  push_fixture("openai_plain.sse");
  ASSERT_TRUE(prompt("ollama", {{"user", "hello"}}));
  {
    auto lock = db->lock();
    ASSERT_TRUE(lock.db().exec("UPDATE conversations SET updated_at = '2000-01-01 00:00:00'"));
  }
  test::ScriptedResponse empty;
  empty.chunks = {"data: [DONE]\n\n"};
  server.push(empty);
  ASSERT_TRUE(prompt("ollama", {{"user", "again"}}));
  EXPECT_EQ(conversations().at(0).updated_at, "2000-01-01 00:00:00");
  EXPECT_EQ(messages_of("conv-1").size(), 3u);  // user, assistant, user: no empty answer row

  push_fixture("openai_plain.sse");
  ASSERT_TRUE(prompt("ollama", {{"user", "third"}}));
  EXPECT_GT(conversations().at(0).updated_at, "2000-01-01 00:00:00");
}

// Prompts of one conversation can run at once: Stop leaves the page idle at once, so the user can
// send again before the stopped prompt has ended. Each keeps its own cancel flag: one that ends
// removes only its own, and one Stop reaches every prompt still running.
TEST_F(ChatTest, OneStopEndsEveryPromptOfTheConversationWhicheverEndedBefore) {
  test::LoopbackLlmServer other{test::Family::OpenAi};
  test::options_of(bridge.app()).base_urls["lmstudio"] = other.base_url();
  // A stream that sends its text and then holds until released or cancelled.
  auto held = [](const std::string& text) {
    test::ScriptedResponse r;
    r.chunks = {
        test::sse_data(
            nlohmann::json{{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}.dump()),
        "data: [DONE]\n\n"};
    r.pause_after = 1;
    return r;
  };
  auto run = [this](const char* provider, const char* text) {
    return std::async(std::launch::async, [this, provider, text] {
      return prompt(provider, {{"user", text}});
    });
  };
  server.push(held("first"));
  other.push(held("second"));
  other.push(held("third"));

  auto first = run("ollama", "1");
  ASSERT_TRUE(wait_event("chat:chunk", "first"));
  auto second = run("lmstudio", "2");
  ASSERT_TRUE(wait_event("chat:chunk", "second"));
  server.release();  // the first ends on its own while the second still runs
  ASSERT_TRUE(first.get());
  auto third = run("lmstudio", "3");
  ASSERT_TRUE(wait_event("chat:chunk", "third"));

  ASSERT_TRUE(cancel_prompt(*cancel_state, "conv-1"));
  for (auto* running : {&second, &third}) {
    ASSERT_EQ(running->wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "a prompt of the conversation ignored the Stop";
    EXPECT_TRUE(running->get());
  }
  std::vector<std::string> answers;
  for (const auto& m : messages_of("conv-1")) {
    if (m.role == "assistant") answers.push_back(m.content);
  }
  std::sort(answers.begin(), answers.end());
  EXPECT_THAT(answers, ElementsAre("first", "second", "third"));
  EXPECT_FALSE(has_cancel_entry("conv-1"));
}

// Starts a prompt whose stream pauses after its first text piece and waits for the pause.
class PausedChatTest : public ChatTest {
 protected:
  std::future<Result<void>> start_paused_prompt() {
    auto pieces = test::split_every(test::load_stream_fixture("openai_plain.sse"), 0);
    std::string all = pieces.at(0);
    test::ScriptedResponse response;
    // One event per piece: the role chunk, the first text, then the rest.
    std::size_t pos = 0;
    for (int i = 0; i < 2; ++i) {
      std::size_t end = all.find("\n\n", pos) + 2;
      response.chunks.push_back(all.substr(pos, end - pos));
      pos = end;
    }
    response.chunks.push_back(all.substr(pos));
    response.pause_after = 2;
    server.push(response);
    auto future = std::async(std::launch::async, [this] {
      return prompt("ollama", {{"user", "go"}});
    });
    EXPECT_TRUE(server.wait_paused());
    // The pieces before the pause may still be on their way: wait until the first text is out.
    EXPECT_TRUE(wait_event("chat:chunk"));
    return future;
  }
};

TEST_F(PausedChatTest, ACancelledStreamSendsAndStoresThePartialAnswer) {
  auto running = start_paused_prompt();
  {
    std::lock_guard lock(cancel_state->mutex);
    ASSERT_EQ(cancel_state->flags.count("conv-1"), 1u);
    cancel_state->flags.find("conv-1")->second->store(true);
  }
  server.release();
  ASSERT_TRUE(running.get());
  auto events = bridge.sink().events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "chat:done");
  EXPECT_EQ(events.back().payload["full_content"], "Grüß");
  auto rows = messages_of("conv-1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(role_and_content(rows[1]), "assistant:Grüß");
  EXPECT_FALSE(has_cancel_entry("conv-1"));
}

// Another process takes the database's write lock while the answer streams. The prompt waits for
// it on the tasks' connection; the event loop's commands do not wait behind the prompt: a read
// answers at once and a write fails within its short bound. Once the lock is released within the
// prompt's wait, the answer is stored.
TEST_F(PausedChatTest, ALockedDatabaseHoldsThePromptNotTheEventLoopsCommands) {
  auto running = start_paused_prompt();
  auto holder = sql::Database::open((bridge.dir() / "data" / kDatabaseFileName).string());
  ASSERT_TRUE(holder) << holder.error();
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE;"));
  server.release();
  ASSERT_TRUE(wait_event("chat:done"));

  auto read = bridge.call("get_messages", {{"conversationId", "conv-1"}}).answers.at(0);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->size(), 1u) << "only the user's message so far";
  auto write = bridge.call("rename_conversation", {{"conversationId", "conv-1"}, {"title", "t"}})
                   .answers.at(0);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error(), "DB error: database is locked");

  ASSERT_TRUE(holder->exec("COMMIT;"));
  auto result = running.get();
  ASSERT_TRUE(result) << result.error();
  auto rows = messages_of("conv-1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(role_and_content(rows[1]), std::string("assistant:") + kFullAnswer);
}

TEST_F(PausedChatTest, AConversationDeletedWhileStreamingRejectsAfterTheDoneEvent) {
  auto running = start_paused_prompt();
  ASSERT_TRUE(delete_conversation(*db, "conv-1"));
  server.release();
  auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kAnswerOfDeletedConversation);
  auto names = event_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "chat:done"), names.end());
  EXPECT_THAT(conversations(), IsEmpty());
  EXPECT_FALSE(has_cancel_entry("conv-1"));
}

}  // namespace
}  // namespace pv
