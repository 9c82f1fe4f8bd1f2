#include "commands/chat.hpp"

#include <algorithm>
#include <chrono>
#include <future>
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
using ::testing::StartsWith;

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
    cancel_state = bridge.app().state<CancelState>();
  }
  void TearDown() override { server.release(); }

  Result<void> prompt(const std::string& provider, const std::vector<ChatMessage>& messages,
                      const std::string& conversation_id = "conv-1",
                      const std::string& model = "model-x") {
    return send_prompt(bridge.app(), *db, *http, *cancel_state, provider, model, messages,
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
  static std::string role_and_content(const StoredMessage& m) { return m.role + ":" + m.content; }

  test::BridgeApp bridge;
  test::LoopbackLlmServer server{test::Family::OpenAi};
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<DbState> db;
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

TEST_F(ChatTest, FailuresBeforeTheAnswerWriteNothingAndKeepTheCancelEntry) {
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
    EXPECT_TRUE(has_cancel_entry("conv-" + c.provider));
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto chunk_sent = [this] {
      auto names = event_names();
      return std::find(names.begin(), names.end(), "chat:chunk") != names.end();
    };
    while (!chunk_sent() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return future;
  }
};

TEST_F(PausedChatTest, ACancelledStreamSendsAndStoresThePartialAnswer) {
  auto running = start_paused_prompt();
  {
    std::lock_guard lock(cancel_state->mutex);
    ASSERT_EQ(cancel_state->flags.count("conv-1"), 1u);
    cancel_state->flags["conv-1"]->store(true);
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

TEST_F(PausedChatTest, AConversationDeletedWhileStreamingRejectsAfterTheDoneEvent) {
  auto running = start_paused_prompt();
  ASSERT_TRUE(delete_conversation(*db, "conv-1"));
  server.release();
  auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith("DB error: "));
  auto names = event_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "chat:done"), names.end());
  EXPECT_THAT(conversations(), IsEmpty());
  EXPECT_FALSE(has_cancel_entry("conv-1"));
}

}  // namespace
}  // namespace pv
