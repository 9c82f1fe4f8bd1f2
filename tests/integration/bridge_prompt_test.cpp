// Prompts through the bridge driver against a loopback model server: the order of events and
// answers, a cancel served while a prompt streams, and prompts answered in the order they end.
#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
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

// Runs the bridge driver as a child process, sends it send_prompt requests with numbered ids and
// checks the order of the JSON lines it writes back. The fixture scripts the model server's
// responses, and --base-url leads the driver to that server. Lines read so far are looked up in
// driver.seen(), where events and answers stand in the order they came. A paused response holds a
// prompt open so that a test can act while it streams, and release() lets it run on.
class BridgePromptTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves the test body before its own release(), so the pause is lifted here
  // before the server is destroyed.
  void TearDown() override { server.release(); }

  json prompt_args(const std::string& conversation) {
    // The provider has to be the one the tests redirect with --base-url, or the prompt would not
    // go to the loopback server.
    return {{"provider", "ollama"},
            {"model", "m"},
            {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})},
            {"conversationId", conversation}};
  }
  // A recorded plain answer that pauses after its first text event until release().
  test::ScriptedResponse paused_answer() {
    std::string all = test::load_stream_fixture("openai_plain.sse");
    test::ScriptedResponse response;
    std::size_t pos = 0;
    for (int i = 0; i < 2; ++i) {
      // An SSE event ends with a blank line, and the + 2 keeps that in the chunk. The fixture must
      // hold at least two events: a failed find would wrap round to 1.
      std::size_t end = all.find("\n\n", pos) + 2;
      response.chunks.push_back(all.substr(pos, end - pos));
      pos = end;
    }
    response.chunks.push_back(all.substr(pos));
    // Counts chunks: the two single events go out, and the third chunk with all the rest waits.
    response.pause_after = 2;
    return response;
  }
  test::ScriptedResponse plain_answer() {
    test::ScriptedResponse response;
    response.chunks = {test::load_stream_fixture("openai_plain.sse")};
    return response;
  }
  // Index of the first line matching `pred` in what the driver wrote, or -1.
  static int index_of(const std::vector<json>& lines,
                      const std::function<bool(const json&)>& pred) {
    auto it = std::find_if(lines.begin(), lines.end(), pred);
    return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
  }
  static bool is_answer(const json& line, int id) {
    return line.contains("id") && line["id"] == id;
  }
  static bool is_event(const json& line, const std::string& name, const std::string& conversation) {
    // The name is tested before the payload, so lines of other kinds are not asked for a
    // conversation_id.
    return line.contains("event") && line["event"] == name &&
           line["payload"]["conversation_id"] == conversation;
  }

  test::TempDir root;
  test::LoopbackLlmServer server{test::Family::OpenAi};
};

TEST_F(BridgePromptTest, EveryEventOfAPromptIsWrittenBeforeItsAnswer) {
  server.push(plain_answer());
  DriverProcess driver(root.path(), {"--base-url", "ollama=" + server.base_url()});
  driver.send(1, "send_prompt", prompt_args("c1"));
  auto answer = driver.wait_answer(1);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, json::parse(R"({"id": 1, "ok": null})"));
  const auto& lines = driver.seen();
  int done = index_of(lines, [](const json& l) { return is_event(l, "chat:done", "c1"); });
  int chunk = index_of(lines, [](const json& l) { return is_event(l, "chat:chunk", "c1"); });
  ASSERT_GE(chunk, 0);
  // Fails for a missing chat:done as well, since -1 is below chunk.
  ASSERT_GT(done, chunk);
  // A missing answer turns into the largest size_t in the cast and so cannot equal the last index.
  EXPECT_EQ(
      static_cast<std::size_t>(index_of(lines, [](const json& l) { return is_answer(l, 1); })),
      lines.size() - 1);
  ASSERT_EQ(driver.finish(), 0);
  EXPECT_EQ(driver.seen().size(), lines.size());  // nothing after the answer
}

TEST_F(BridgePromptTest, CancelIsAnsweredAtOnceWhileThePromptStreamsAndThePromptThenEnds) {
  server.push(paused_answer());
  DriverProcess driver(root.path(), {"--base-url", "ollama=" + server.base_url()});
  driver.send(1, "send_prompt", prompt_args("c1"));
  ASSERT_TRUE(server.wait_paused());
  // The first text is out before the cancel, so the prompt has registered its flag.
  while (index_of(driver.seen(), [](const json& l) { return is_event(l, "chat:chunk", "c1"); }) <
         0) {
    // Reads one more line into seen(); an empty result ends the test instead of looping on.
    ASSERT_TRUE(driver.next()) << "no chunk before the pause";
  }
  auto cancelled = driver.call("cancel_prompt", {{"conversationId", "c1"}});
  EXPECT_EQ(cancelled["ok"], nullptr);
  // Lines that call() reads on the way to its own answer stay in seen(), so an answer to 1 written
  // earlier would be found here.
  EXPECT_LT(index_of(driver.seen(), [](const json& l) { return is_answer(l, 1); }), 0)
      << "the prompt must still be running when the cancel is answered";

  server.release();
  auto answer = driver.wait_answer(1);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], nullptr);
  int done = index_of(driver.seen(), [](const json& l) { return is_event(l, "chat:done", "c1"); });
  ASSERT_GE(done, 0);
  EXPECT_LT(done, index_of(driver.seen(), [](const json& l) { return is_answer(l, 1); }));
  ASSERT_EQ(driver.finish(), 0);
  // Read after finish(), when the process has ended and has nothing more to log.
  std::ifstream log(driver.log_dir() / "pimvorra.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, ::testing::HasSubstr(
                        "[pimvorra_lib::commands::chat] Cancelled prompt for conversation c1"));
}

TEST_F(BridgePromptTest, TwoPromptsRunTogetherAndTheOneEndingFirstIsAnsweredFirst) {
  server.push(paused_answer());
  DriverProcess driver(root.path(), {"--base-url", "ollama=" + server.base_url()});
  driver.send(1, "send_prompt", prompt_args("slow"));
  // Responses are queued, so the slow prompt must have taken the paused one before the plain one
  // is pushed.
  ASSERT_TRUE(server.wait_paused());
  server.push(plain_answer());
  driver.send(2, "send_prompt", prompt_args("fast"));
  ASSERT_TRUE(driver.wait_answer(2));
  EXPECT_LT(index_of(driver.seen(), [](const json& l) { return is_answer(l, 1); }), 0);
  server.release();
  ASSERT_TRUE(driver.wait_answer(1));
  // End of input with nothing running: exit at once.
  ASSERT_EQ(driver.finish(), 0);
  auto done_events = std::count_if(driver.seen().begin(), driver.seen().end(), [](const json& l) {
    return l.contains("event") && l["event"] == "chat:done";
  });
  EXPECT_EQ(done_events, 2);
}

TEST_F(BridgePromptTest, EndOfInputWaitsForARunningPromptToAnswer) {
  server.push(paused_answer());
  DriverProcess driver(root.path(), {"--base-url", "ollama=" + server.base_url()});
  driver.send(1, "send_prompt", prompt_args("c1"));
  ASSERT_TRUE(server.wait_paused());
  // finish() returns when the driver has ended, so the release has to come from another thread.
  // The 300 ms leave time for the end of input to arrive while the prompt is still held.
  std::thread releaser([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server.release();
  });
  int status = driver.finish();
  // Joined before the checks: destroying a std::thread that is still joinable terminates the
  // process.
  releaser.join();
  EXPECT_EQ(status, 0);
  EXPECT_GE(index_of(driver.seen(), [](const json& l) { return is_answer(l, 1); }), 0);
}

}  // namespace
}  // namespace pv
