// send_prompt and the key, endpoint and model-list commands end to end: the bridge driver runs the
// real dispatcher in its own process, and loopback servers stand in for each provider family.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/driver_process.hpp"
#include "support/loopback_llm_server.hpp"
#include "support/recording_server.hpp"
#include "support/temp_dir.hpp"

namespace pv {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Drives one bridge process through saving a key, sending a prompt and reading the stored
// messages, and checks what it writes, what it stores and what the servers received. SetUp points
// each provider at its own local server and turns the agent tools off, so the tests begin with the
// same settings. A test scripts a response, sends a prompt under an id of its choice and waits for
// that id's answer; the events read on the way are then picked out of driver->seen(). Keys are
// saved through the driver before a cloud provider is asked, and TearDown lifts pauses before it
// ends the process.
class ChatEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loopback servers give their base URL whole, while the recording server gives the bare
    // address, so /v1 is added for ollama.
    driver =
        std::make_unique<test::DriverProcess>(root.path(), std::vector<std::string>{
                                                               "--base-url",
                                                               "openai=" + openai.base_url(),
                                                               "--base-url",
                                                               "anthropic=" + anthropic.base_url(),
                                                               "--base-url",
                                                               "google=" + google.base_url(),
                                                               "--base-url",
                                                               "ollama=" + models.url() + "/v1",
                                                           });
    // These tests follow the plain path, which the cloud providers take with the tools off.
    auto settings = driver->call("get_settings").at("ok");
    // One entry is changed in the settings just read, so the others go back as they were.
    settings["agent_tools_enabled"] = false;
    // A fatal failure in SetUp keeps the test body from running with the tools still on.
    ASSERT_EQ(driver->call("save_settings", {{"settings", settings}}).at("ok"), nullptr);
  }
  void TearDown() override {
    // A response still paused after a failed ASSERT is let go first; then the driver ends while
    // its servers and its root directory still exist.
    openai.release();
    anthropic.release();
    google.release();
    driver.reset();
  }

  static json user_prompt(const std::string& provider, const std::string& conversation_id,
                          const std::string& text = "Hello") {
    // The system message is there to show that it reaches the provider but is not among the stored
    // rows.
    return {{"provider", provider},
            {"model", "test-model"},
            {"messages", json::array({{{"role", "system"}, {"content", "Be brief."}},
                                      {{"role", "user"}, {"content", text}}})},
            {"conversationId", conversation_id}};
  }
  void push_fixture(test::LoopbackLlmServer& server, const std::string& name) {
    test::ScriptedResponse response;
    // Cuts by byte count, so a chunk may end inside an SSE line or a multi-byte character and the
    // driver has to put the pieces together.
    response.chunks = test::split_every(test::load_stream_fixture(name), 97);  // cut anywhere
    server.push(std::move(response));
  }
  // The events the driver wrote from `from` on, up to the answer with `id`.
  std::vector<json> events_before(int id, std::size_t from = 0) {
    std::vector<json> events;
    const auto& seen = driver->seen();
    // Starting at `from` leaves out the events of earlier prompts. Answers to other requests are
    // passed over, and events after the answer with `id` are not returned.
    for (std::size_t i = from; i < seen.size(); ++i) {
      if (seen[i].contains("id") && seen[i]["id"] == id) break;
      if (seen[i].contains("event")) events.push_back(seen[i]);
    }
    return events;
  }
  std::vector<std::string> stored(const std::string& conversation_id) {
    // This is a request too and adds lines to driver->seen(), so take the events or a start index
    // with that in mind.
    auto answer = driver->call("get_messages", {{"conversationId", conversation_id}});
    std::vector<std::string> rows;
    for (const auto& m : answer.at("ok")) {
      // Role and content in one string let a test compare the whole conversation, order included,
      // with one ElementsAre.
      rows.push_back(m["role"].get<std::string>() + ":" + m["content"].get<std::string>());
    }
    return rows;
  }

  test::TempDir root;
  test::LoopbackLlmServer openai{test::Family::OpenAi};
  test::LoopbackLlmServer anthropic{test::Family::Anthropic};
  test::LoopbackLlmServer google{test::Family::Gemini};
  // Plays the ollama endpoint: it gives the reply set by respond() and keeps the requests, whose
  // targets a test compares.
  test::RecordingServer models;
  std::unique_ptr<test::DriverProcess> driver;
};

TEST_F(ChatEndToEnd, EachFamilyStreamsItsAnswerAndStoresIt) {
  // One row per provider family; answer and the token counts are what the recorded stream in
  // fixture must come to.
  struct Case {
    std::string provider;
    test::LoopbackLlmServer* server;
    std::string fixture;
    std::string answer;
    int input_tokens;
    int output_tokens;
  } cases[] = {
      {"openai", &openai, "openai_plain.sse", "Grüß dich, 世界! 🚀 Ça va?", 12, 7},
      {"anthropic", &anthropic, "anthropic_plain.sse", "Hallo! Grüß dich 👋, 世界.", 25, 15},
      {"google", &google, "gemini_plain.sse", "Hallo Welt, こんにちは 🌍", 8, 6},
  };
  int id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    const std::string key = "sk-e2e-" + c.provider + "-0123456789";
    ASSERT_EQ(driver->call("save_api_key", {{"provider", c.provider}, {"key", key}}).at("ok"),
              nullptr);
    // The server now turns down other keys, so a good answer shows that the saved key was read
    // back and sent.
    c.server->require_key(key);
    push_fixture(*c.server, c.fixture);

    const std::string conversation = "e2e-" + c.provider;
    // Taken before the prompt is sent, so that events_before() sees this provider's events and not
    // those of the round before.
    const std::size_t from = driver->seen().size();
    driver->send(++id, "send_prompt", user_prompt(c.provider, conversation));
    auto answer = driver->wait_answer(id);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->contains("ok")) << answer->dump();
    EXPECT_EQ((*answer)["ok"], nullptr);

    // chat:chunk ..., chat:done with their concatenation, then chat:usage.
    auto events = events_before(id, from);
    ASSERT_GE(events.size(), 3u);
    std::string joined;
    // The last two events are left out: with five events, 0 to 2 must be chunks, 3 is chat:done
    // and 4 is chat:usage. The size check above keeps size() - 2 in range and at least one chunk
    // present.
    for (std::size_t i = 0; i + 2 < events.size(); ++i) {
      EXPECT_EQ(events[i]["event"], "chat:chunk");
      EXPECT_EQ(events[i]["payload"]["conversation_id"], conversation);
      joined += events[i]["payload"]["content"].get<std::string>();
    }
    EXPECT_EQ(joined, c.answer);
    const json& done = events[events.size() - 2];
    EXPECT_EQ(done["event"], "chat:done");
    // Compares the payload as a whole, so an additional field fails too.
    EXPECT_EQ(done["payload"].dump(),
              json({{"conversation_id", conversation}, {"full_content", c.answer}}).dump());
    const json& usage = events.back();
    EXPECT_EQ(usage["event"], "chat:usage");
    EXPECT_EQ(usage["payload"]["input_tokens"], c.input_tokens);
    EXPECT_EQ(usage["payload"]["output_tokens"], c.output_tokens);

    // Two rows although the prompt carried a system message as well: that one is not stored.
    EXPECT_THAT(stored(conversation), ElementsAre("user:Hello", "assistant:" + c.answer));
    auto body = json::parse(c.server->requests().back().body);
    EXPECT_FALSE(body.contains("tools"));
    // Searched for in the raw body, since the families put the system text in different places.
    EXPECT_THAT(c.server->requests().back().body, ::testing::HasSubstr("Be brief."));
  }
  auto conversations = driver->call("get_conversations").at("ok");
  ASSERT_EQ(conversations.size(), 3u);
  // The title is the user's text, not the system message that comes first in the prompt.
  for (const auto& c : conversations) EXPECT_EQ(c["title"], "Hello");
}

TEST_F(ChatEndToEnd, CancelEndsTheStreamWithThePartialAnswer) {
  ASSERT_EQ(driver->call("save_api_key", {{"provider", "openai"}, {"key", "sk-cancel"}}).at("ok"),
            nullptr);
  test::ScriptedResponse response;
  response.chunks = {test::sse_data(R"({"choices":[{"delta":{"content":"Partial"}}]})"),
                     test::sse_data(R"({"choices":[{"delta":{"content":" never sent"}}]})"),
                     "data: [DONE]\n\n"};
  // Holds the stream after "Partial", so the second piece can leave the server only after the
  // cancel was answered.
  response.pause_after = 1;
  openai.push(response);

  driver->send(1, "send_prompt", user_prompt("openai", "e2e-cancel"));
  // Wait for the first piece to reach the page before cancelling.
  bool chunk_seen = false;
  // Reads at most 50 lines, each with its own 10 s limit, so a driver that sends other lines
  // without end cannot hang the test.
  for (int i = 0; i < 50 && !chunk_seen; ++i) {
    auto line = driver->next(std::chrono::seconds(10));
    ASSERT_TRUE(line);
    chunk_seen = line->contains("event") && (*line)["event"] == "chat:chunk";
  }
  ASSERT_TRUE(chunk_seen);
  ASSERT_TRUE(openai.wait_paused());
  EXPECT_EQ(driver->call("cancel_prompt", {{"conversationId", "e2e-cancel"}}).at("ok"), nullptr);
  openai.release();

  auto answer = driver->wait_answer(1);
  ASSERT_TRUE(answer);
  // The default tells an absent "ok" from a null one: without it, an error answer would give
  // "missing" here and not pass as null.
  EXPECT_EQ(answer->value("ok", json("missing")), nullptr) << answer->dump();
  auto events = events_before(1);
  ASSERT_FALSE(events.empty());
  // chat:done is the last event, so a cancelled prompt reports no chat:usage.
  EXPECT_EQ(events.back()["event"], "chat:done");
  EXPECT_EQ(events.back()["payload"]["full_content"], "Partial");
  // The partial answer is kept as the assistant's message, with the same text as chat:done.
  EXPECT_THAT(stored("e2e-cancel"), ElementsAre("user:Hello", "assistant:Partial"));
  // The entry is gone: a late cancel finds nothing and still answers null.
  EXPECT_EQ(driver->call("cancel_prompt", {{"conversationId", "e2e-cancel"}}).at("ok"), nullptr);
}

TEST_F(ChatEndToEnd, AnErrorStatusArrivesAsChatErrorAndAsTheRejection) {
  ASSERT_EQ(driver->call("save_api_key", {{"provider", "anthropic"}, {"key", "sk-wrong"}}).at("ok"),
            nullptr);
  // The driver holds "sk-wrong", so the server answers the prompt with 401.
  anthropic.require_key("sk-right");

  driver->send(1, "send_prompt", user_prompt("anthropic", "e2e-error"));
  auto answer = driver->wait_answer(1);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->contains("err")) << answer->dump();
  const std::string error = (*answer)["err"];
  EXPECT_THAT(error, StartsWith("Anthropic API error (401 Unauthorized): "));
  EXPECT_THAT(error, ::testing::HasSubstr("invalid x-api-key"));
  auto events = events_before(1);
  // The error is the single event: no chat:done comes beside it.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "chat:error");
  // The page gets the same text twice, in the event and in the rejected answer.
  EXPECT_EQ(events[0]["payload"].dump(),
            json({{"conversation_id", "e2e-error"}, {"error", error}}).dump());
  // The question is stored although the provider refused it; no assistant row is added.
  EXPECT_THAT(stored("e2e-error"), ElementsAre("user:Hello"));

  // Failures before any answer reject without an event: an unknown provider, a missing argument.
  const std::size_t from = driver->seen().size();
  driver->send(2, "send_prompt", user_prompt("nobody", "e2e-none"));
  auto unknown = driver->wait_answer(2);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->value("err", ""), "Unknown provider: nobody");
  // A prompt that is complete except for the erased key, so the error can come from nothing else.
  json no_id = user_prompt("openai", "x");
  no_id.erase("conversationId");
  driver->send(3, "send_prompt", no_id);
  auto missing = driver->wait_answer(3);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->value("err", ""),
            "invalid args `conversationId` for command `send_prompt`: command send_prompt missing "
            "required key conversationId");
  // Covers requests 2 and 3 together, since the answer to 2 is passed over on the way to 3.
  EXPECT_TRUE(events_before(3, from).empty());
}

TEST_F(ChatEndToEnd, KeyEndpointAndModelCommandsAnswerThroughTheBridge) {
  models.respond(200, R"({"data":[{"id":"llama3"},{"id":"qwen"}]})");
  EXPECT_EQ(driver->call("fetch_provider_models", {{"providerId", "ollama"}}).at("ok"),
            json::array({"llama3", "qwen"}));
  // The trailing slash is deliberate: the target must still be /v1/models, without a doubled
  // slash.
  EXPECT_EQ(driver->call("test_custom_provider", {{"baseUrl", models.url() + "/v1/"}}).at("ok"),
            true);
  EXPECT_EQ(driver->call("test_api_key", {{"provider", "ollama"}, {"key", ""}}).at("ok"), true);
  std::vector<std::string> targets;
  for (const auto& r : models.requests()) targets.push_back(r.target);
  // One request for each of the three commands, all to the same path.
  EXPECT_THAT(targets, ElementsAre("/v1/models", "/v1/models", "/v1/models"));

  models.respond(401, R"({"error":{"message":"bad key"}})");
  // The same 401 reads differently in each command: here the message from the body, in the model
  // list the bare status, and for a custom provider the status with the raw body.
  EXPECT_EQ(driver->call("test_api_key", {{"provider", "ollama"}, {"key", "k"}}).value("err", ""),
            "bad key");
  EXPECT_EQ(driver->call("fetch_provider_models", {{"providerId", "ollama"}}).value("err", ""),
            "HTTP 401");
  EXPECT_EQ(driver->call("test_custom_provider", {{"baseUrl", models.url()}}).value("err", ""),
            "Server returned HTTP 401 \u2014 {\"error\":{\"message\":\"bad key\"}}");
}

}  // namespace
}  // namespace pv
