// The history and the usage cleared while a prompt streams, through the bridge driver against a
// loopback model server: the prompt says in words that its conversation is gone and stores
// nothing, an answer never lands in a conversation made again under the same id by another prompt,
// and a usage row that comes after "clear usage" is kept under the title "Unknown".
#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/driver_process.hpp"
#include "support/loopback_llm_server.hpp"
#include "support/temp_dir.hpp"

namespace pv {
namespace {

using nlohmann::json;
using test::DriverProcess;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kDeletedText =
    "This conversation was deleted while the answer was streaming; the answer was not saved.";

class HistoryDuringPrompt : public ::testing::Test {
 protected:
  void TearDown() override { server.release(); }

  DriverProcess& start() {
    driver = std::make_unique<DriverProcess>(
        root.path(), std::vector<std::string>{"--base-url", "ollama=" + server.base_url()});
    return *driver;
  }
  static json prompt_args(const std::string& conversation, const std::string& text) {
    return {{"provider", "ollama"},
            {"model", "m"},
            {"messages", json::array({{{"role", "user"}, {"content", text}}})},
            {"conversationId", conversation}};
  }
  // The recorded answer (with its token count at the end), paused after its first text until
  // release().
  static test::ScriptedResponse paused_answer() {
    const std::string all = test::load_stream_fixture("openai_plain.sse");
    test::ScriptedResponse response;
    std::size_t pos = 0;
    for (int i = 0; i < 2; ++i) {
      const std::size_t end = all.find("\n\n", pos) + 2;
      response.chunks.push_back(all.substr(pos, end - pos));
      pos = end;
    }
    response.chunks.push_back(all.substr(pos));
    response.pause_after = 2;
    return response;
  }
  static test::ScriptedResponse answer(const std::string& text) {
    test::ScriptedResponse response;
    response.chunks = {test::sse_data(json{{"choices", json::array({{{"index", 0},
                                                                     {"delta", {{"content", text}}},
                                                                     {"finish_reason", nullptr}}})}}
                                          .dump()),
                       "data: [DONE]\n\n"};
    return response;
  }
  // Sends prompt `id` with a paused answer and waits until its first text is out.
  void start_paused_prompt(int id, const std::string& conversation, const std::string& text) {
    server.push(paused_answer());
    driver->send(id, "send_prompt", prompt_args(conversation, text));
    ASSERT_TRUE(server.wait_paused());
    ASSERT_TRUE(wait_event("chat:chunk", conversation));
  }
  bool wait_event(const std::string& name, const std::string& conversation) {
    const auto seen = [&] {
      return std::any_of(driver->seen().begin(), driver->seen().end(), [&](const json& l) {
        return l.contains("event") && l["event"] == name &&
               l["payload"]["conversation_id"] == conversation;
      });
    };
    while (!seen()) {
      if (!driver->next()) return false;
    }
    return true;
  }
  // The answer line of request `id`, also when it was read already on the way to another.
  json answer_of(int id) {
    for (const auto& line : driver->seen()) {
      if (line.contains("id") && line["id"] == id) return line;
    }
    auto line = driver->wait_answer(id);
    return line ? *line : json{{"timeout", id}};
  }
  std::vector<std::string> stored(const std::string& conversation) {
    const json answer = driver->call("get_messages", {{"conversationId", conversation}});
    std::vector<std::string> rows;
    for (const auto& m : answer.at("ok")) {
      rows.push_back(m["role"].get<std::string>() + ":" + m["content"].get<std::string>());
    }
    return rows;
  }

  test::TempDir root;
  test::LoopbackLlmServer server{test::Family::OpenAi};
  std::unique_ptr<DriverProcess> driver;
};

struct Deletion {
  const char* command;
  json args;
};
void PrintTo(const Deletion& d, std::ostream* out) {
  *out << d.command;
}

class DeletionDuringPrompt : public HistoryDuringPrompt,
                             public ::testing::WithParamInterface<Deletion> {};

TEST_P(DeletionDuringPrompt, ThePromptSaysItsConversationIsGoneAndStoresNothing) {
  start();
  start_paused_prompt(1, "c1", "hi");
  ASSERT_EQ(driver->call(GetParam().command, GetParam().args).at("ok"), nullptr);
  server.release();
  EXPECT_EQ(answer_of(1), json({{"id", 1}, {"err", kDeletedText}}));
  EXPECT_TRUE(wait_event("chat:done", "c1")) << "the answer was shown before";
  EXPECT_THAT(stored("c1"), IsEmpty());
  EXPECT_THAT(driver->call("get_conversations").at("ok"), IsEmpty());
  ASSERT_EQ(driver->finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    EveryDeletion, DeletionDuringPrompt,
    ::testing::Values(Deletion{"delete_conversation", {{"conversationId", "c1"}}},
                      Deletion{"delete_conversations_batch", {{"conversationIds", {"c0", "c1"}}}},
                      Deletion{"clear_all_conversations", json::object()}));

// A prompt already on its way when the history was cleared makes its conversation again under the
// id it was sent with; the older prompt of that id, still streaming, must not store its answer
// there: the conversation holds the newer prompt's question and answer and nothing else.
TEST_F(HistoryDuringPrompt, AnAnswerNeverLandsInAConversationMadeAgainUnderItsId) {
  start();
  start_paused_prompt(1, "c1", "first question");
  ASSERT_EQ(driver->call("clear_all_conversations").at("ok"), nullptr);

  server.push(answer("second answer"));
  driver->send(2, "send_prompt", prompt_args("c1", "second question"));
  EXPECT_EQ(answer_of(2), json({{"id", 2}, {"ok", nullptr}}));

  server.release();
  EXPECT_EQ(answer_of(1), json({{"id", 1}, {"err", kDeletedText}}));
  EXPECT_THAT(stored("c1"), ElementsAre("user:second question", "assistant:second answer"));
  const auto conversations = driver->call("get_conversations").at("ok");
  ASSERT_EQ(conversations.size(), 1u);
  EXPECT_EQ(conversations[0]["title"], "second question");
  ASSERT_EQ(driver->finish(), 0);
}

// The page saves each "chat:usage" it gets. The one of a prompt whose conversation and usage were
// both cleared while it streamed is still stored, and reported like every usage row of a deleted
// conversation: under the title "Unknown", counted in the totals.
TEST_F(HistoryDuringPrompt, UsageAfterClearingIsKeptUnderUnknown) {
  start();
  start_paused_prompt(1, "c1", "hi");
  ASSERT_EQ(driver->call("clear_all_conversations").at("ok"), nullptr);
  ASSERT_EQ(driver->call("clear_all_token_usage").at("ok"), nullptr);
  server.release();
  ASSERT_TRUE(wait_event("chat:usage", "c1"));
  const auto usage = std::find_if(driver->seen().begin(), driver->seen().end(), [](const json& l) {
    return l.contains("event") && l["event"] == "chat:usage";
  });
  EXPECT_EQ(driver
                ->call("save_token_usage", {{"conversationId", "c1"},
                                            {"provider", "ollama"},
                                            {"model", "m"},
                                            {"inputTokens", (*usage)["payload"]["input_tokens"]},
                                            {"outputTokens", (*usage)["payload"]["output_tokens"]}})
                .at("ok"),
            nullptr);
  EXPECT_EQ(answer_of(1), json({{"id", 1}, {"err", kDeletedText}}));

  const auto rows = driver->call("get_usage_per_conversation").at("ok");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["conversation_id"], "c1");
  EXPECT_EQ(rows[0]["title"], "Unknown");
  EXPECT_EQ(rows[0]["total_tokens"], 19);
  EXPECT_EQ(driver->call("get_usage_summary").at("ok")["request_count"], 1);
  ASSERT_EQ(driver->finish(), 0);
}

}  // namespace
}  // namespace pv
