// The agent path of `send_prompt`, end to end through the dispatcher: loopback servers of the
// three provider families script the model's turns, a fake desktop stands in for the tools'
// platform, and the page's side (consent answers, cancel) is played by the test.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "commands/api_keys.hpp"
#include "commands/provider_catalogue.hpp"
#include "lib/states.hpp"
#include "support/bridge_app.hpp"
#include "support/fake_desktop.hpp"
#include "support/loopback_llm_server.hpp"
#include "support/scoped_env.hpp"
#include "support/service_options.hpp"
#include "support/temp_dir.hpp"

namespace pv {
namespace {

using namespace std::chrono_literals;
using test::Family;
using test::provider_of;
using test::ScriptedResponse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A scripted tool call. turn() writes `args` as JSON text for OpenAI and Anthropic but as a plain
// JSON value for Gemini, and the Gemini shape has no place for `id`, so a test that depends on the
// id cannot run for all three families.
struct Call {
  std::string id;
  std::string name;
  nlohmann::json args;
};

// One model turn in the family's own stream shape: text, then the tool calls, then usage.
ScriptedResponse turn(Family family, const std::string& text, const std::vector<Call>& calls = {}) {
  ScriptedResponse r;
  auto& c = r.chunks;
  switch (family) {
    case Family::OpenAi: {
      if (!text.empty()) {
        c.push_back(test::sse_data(
            nlohmann::json{{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}.dump()));
      }
      for (std::size_t i = 0; i < calls.size(); ++i) {
        // The split is by characters of the dumped JSON, so neither piece has to parse alone. An
        // empty object dumps to "{}", half is 1, and the pieces are "{" and "}".
        auto args = calls[i].args.dump();
        // The arguments arrive in two pieces, as the services split them.
        auto half = args.size() / 2;
        // The first piece carries the id, the type and the name. The second has just the index and
        // the rest of the arguments, so a reader must use the index to join them, also when
        // several calls follow one another.
        c.push_back(test::sse_data(nlohmann::json{
            {"choices",
             {{{"index", 0},
               {"delta",
                {{"tool_calls",
                  {{{"index", i},
                    {"id", calls[i].id},
                    {"type", "function"},
                    {"function",
                     {{"name", calls[i].name}, {"arguments", args.substr(0, half)}}}}}}}}}}}}
                                       .dump()));
        c.push_back(test::sse_data(nlohmann::json{
            {"choices",
             {{{"index", 0},
               {"delta",
                {{"tool_calls",
                  {{{"index", i}, {"function", {{"arguments", args.substr(half)}}}}}}}}}}}}
                                       .dump()));
      }
      // The finish reason comes in a chunk with an empty delta, and it must agree with whether
      // calls were scripted.
      c.push_back(test::sse_data(
          nlohmann::json{{"choices",
                          {{{"index", 0},
                            {"delta", nlohmann::json::object()},
                            {"finish_reason", calls.empty() ? "stop" : "tool_calls"}}}}}
              .dump()));
      // Usage follows the finish reason in a chunk whose `choices` is empty, so a reader that
      // stops at the finish reason or expects a first choice would miss it.
      c.push_back(test::sse_data(
          R"({"choices":[],"usage":{"prompt_tokens":11,"completion_tokens":7,"total_tokens":18}})"));
      c.push_back("data: [DONE]\n\n");
      break;
    }
    case Family::Anthropic: {
      auto event = [&](const char* name, const nlohmann::json& data) {
        c.push_back(std::string("event: ") + name + "\ndata: " + data.dump() + "\n\n");
      };
      event("message_start",
            {{"type", "message_start"},
             {"message", {{"usage", {{"input_tokens", 11}, {"output_tokens", 1}}}}}});
      // Text and tool calls share one block count. With a text and one call the text is block 0
      // and the call block 1; with an empty text the first call is block 0.
      int index = 0;
      if (!text.empty()) {
        event("content_block_start", {{"type", "content_block_start"},
                                      {"index", index},
                                      {"content_block", {{"type", "text"}, {"text", ""}}}});
        event("content_block_delta", {{"type", "content_block_delta"},
                                      {"index", index},
                                      {"delta", {{"type", "text_delta"}, {"text", text}}}});
        event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
        ++index;
      }
      for (const auto& call : calls) {
        event("content_block_start", {{"type", "content_block_start"},
                                      {"index", index},
                                      {"content_block",
                                       {{"type", "tool_use"},
                                        {"id", call.id},
                                        {"name", call.name},
                                        {"input", nlohmann::json::object()}}}});
        // The start block holds an empty `input`; the real arguments arrive here as JSON text in a
        // single delta, unlike the two pieces of the OpenAI shape.
        event("content_block_delta",
              {{"type", "content_block_delta"},
               {"index", index},
               {"delta", {{"type", "input_json_delta"}, {"partial_json", call.args.dump()}}}});
        event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
        ++index;
      }
      event("message_delta", {{"type", "message_delta"},
                              {"delta", {{"stop_reason", calls.empty() ? "end_turn" : "tool_use"}}},
                              {"usage", {{"output_tokens", 7}}}});
      event("message_stop", {{"type", "message_stop"}});
      break;
    }
    case Family::Gemini: {
      // A Gemini turn is one chunk holding the text and all its calls, so a chunk that fails to
      // parse loses the whole turn. DeeplyNestedToolArgumentsRunTheToolWithoutArguments relies on
      // this.
      auto parts = nlohmann::json::array();
      if (!text.empty()) parts.push_back({{"text", text}});
      for (const auto& call : calls) {
        parts.push_back({{"functionCall", {{"name", call.name}, {"args", call.args}}}});
      }
      // The finish reason is "STOP" with or without calls, so the calls can be recognised only by
      // their parts.
      c.push_back(test::sse_data(
          nlohmann::json{{"candidates",
                          {{{"content", {{"parts", parts}, {"role", "model"}}},
                            {"finishReason", "STOP"},
                            {"index", 0}}}},
                         {"usageMetadata", {{"promptTokenCount", 11}, {"candidatesTokenCount", 7}}}}
              .dump()));
      break;
    }
  }
  return r;
}

// GoogleTest puts this name into the test's full name, so each provider name must be unique and
// made of letters, digits or underscores.
std::string family_name(const ::testing::TestParamInfo<Family>& info) {
  return provider_of(info.param);
}

// Gives each test its own scripted server, bridge and fake desktop. A test pushes the model's
// turns first, then runs prompt(), then checks the events, the request bodies and the stored
// messages. Events and requests pile up over a test, so one that prompts more than once must count
// from what is already there or look at the last entry.
class AgentE2E : public ::testing::TestWithParam<Family> {
 protected:
  // The server comes first because its base URL goes into the bridge's options, and the key is
  // saved last, through the bridge's own command, so that the options are in place when that
  // command runs.
  void SetUp() override {
    server_ = std::make_unique<test::LoopbackLlmServer>(GetParam());
    bridge_ = std::make_unique<test::BridgeApp>();
    auto& options = test::options_of(bridge_->app());
    options.vault_text = "agent-test-vault-text-1";
    options.base_urls[provider_of(GetParam())] = server_->base_url();
    // Long enough that a request does not expire while a test is still acting the page. A test
    // that wants an expiry shortens it.
    options.consent_timeout = 10s;
    desktop_ = std::make_shared<test::FakeDesktop>();
    desktop_->clipboard_text = "copied words";
    bridge_->app().set_desktop(desktop_);
    ASSERT_TRUE(bridge_
                    ->call("save_api_key",
                           {{"provider", provider_of(GetParam())}, {"key", "sk-agent-test-key"}})
                    .answers.at(0));
  }
  // The bridge goes before the server, so the app is gone before the server it talks to.
  void TearDown() override {
    bridge_.reset();
    server_.reset();
  }

  // Reads the whole record, replaces the named top-level keys and saves it all back, so settings
  // not named keep their values. The merge is shallow: an override that is an object replaces the
  // old object entirely.
  void settings(nlohmann::json overrides) {
    auto current = bridge_->call("get_settings").answers.at(0);
    ASSERT_TRUE(current);
    // The answer is an ordered_json; dumping and parsing it gives the plain json that update()
    // needs here.
    nlohmann::json s = nlohmann::json::parse(current->dump());
    s.update(overrides);
    ASSERT_TRUE(bridge_->call("save_settings", {{"settings", s}}).answers.at(0));
  }

  // Runs send_prompt on a thread; `page` plays the page meanwhile.
  Result<nlohmann::ordered_json> prompt(const std::string& text,
                                        const std::function<void()>& page = {}) {
    // Written by the runner thread and read only after join(), so it needs no lock.
    Result<nlohmann::ordered_json> answer = fail("no answer");
    std::thread runner([&] {
      auto out =
          bridge_->call("send_prompt", {{"provider", provider_of(GetParam())},
                                        {"model", "m-1"},
                                        {"conversationId", "conv-1"},
                                        {"messages", {{{"role", "user"}, {"content", text}}}}});
      answer = out.answers.empty() ? fail("unanswered") : out.answers[0];
    });
    // `page` runs on the test's thread while the prompt is open. A failed ASSERT inside it leaves
    // just that callback, so join() is still reached; an unanswered consent request then ends by
    // its timeout.
    if (page) page();
    runner.join();
    return answer;
  }

  // Waits for the n-th (1-based) event of that name.
  bool wait_event(const std::string& name, int n = 1, std::chrono::milliseconds timeout = 10s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      // Counts from the start of the test, not from this call. In a second pass the first pass's
      // event is still there, so waiting for n = 1 would return at once and the caller would act
      // too early.
      int seen = 0;
      for (const auto& e : bridge_->sink().events()) seen += e.name == name;
      if (seen >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // The ids of the consent requests asked so far, and the ids of those that have ended.
  std::vector<std::uint64_t> request_ids(const std::string& event = "agent:consent") {
    // Ids come in the order of the events, so the last one is the newest request. The same reader
    // serves "agent:consent-ended", whose payload also has a request_id.
    std::vector<std::uint64_t> out;
    for (const auto& e : bridge_->sink().events())
      if (e.name == event) out.push_back(e.payload["request_id"].get<std::uint64_t>());
    return out;
  }
  // The page's answer to the newest request, or to the request `id`.
  void answer_consent(bool approved, std::optional<std::uint64_t> id = std::nullopt) {
    // The newest request may already have ended. The stop test uses that to send a late Allow.
    if (!id) {
      auto ids = request_ids();
      ASSERT_FALSE(ids.empty());
      id = ids.back();
    }
    // Checks only that the command is accepted, which must hold for an ended request too. Whether
    // the answer decided anything is for the test to check.
    ASSERT_TRUE(bridge_->call("respond_tool_consent", {{"approved", approved}, {"requestId", *id}})
                    .answers.at(0));
  }

  // The events reduced to "name" or "name:status" for agent:tool.
  std::vector<std::string> event_trace() {
    // Chunks are left out because the trace is about the order of steps, not how the text was
    // split. Events without a rule of their own, such as "chat:usage", keep just their name.
    std::vector<std::string> out;
    for (const auto& e : bridge_->sink().events()) {
      if (e.name == "agent:tool") {
        out.push_back("tool:" + e.payload["tool_name"].get<std::string>() + ":" +
                      e.payload["status"].get<std::string>());
      } else if (e.name == "chat:done") {
        out.push_back("done:" + e.payload["full_content"].get<std::string>());
      } else if (e.name != "chat:chunk") {
        out.push_back(e.name);
      }
    }
    return out;
  }

  std::vector<nlohmann::json> request_bodies() {
    std::vector<nlohmann::json> out;
    for (const auto& r : server_->requests()) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }

  std::vector<std::string> stored_contents() {
    // Reads back through the bridge, so it sees what was stored and not what was streamed. The
    // conversation id must match the one prompt() sends.
    auto messages = bridge_->call("get_messages", {{"conversationId", "conv-1"}}).answers.at(0);
    std::vector<std::string> out;
    for (const auto& m : *messages) out.push_back(m["content"].get<std::string>());
    return out;
  }

  std::unique_ptr<test::LoopbackLlmServer> server_;
  std::unique_ptr<test::BridgeApp> bridge_;
  std::shared_ptr<test::FakeDesktop> desktop_;
};

// The tool result of the second request, in the family's own shape.
std::string tool_result_content(Family family, const nlohmann::json& body) {
  // Returns the first tool result in the body, so a turn with several calls shows only the first.
  // For Anthropic it looks at just the first content item of each user message.
  switch (family) {
    case Family::OpenAi:
      for (const auto& m : body["messages"]) {
        if (m["role"] == "tool") return m["content"];
      }
      break;
    case Family::Anthropic:
      for (const auto& m : body["messages"]) {
        if (m["role"] == "user" && m["content"].is_array() &&
            m["content"][0]["type"] == "tool_result") {
          return m["content"][0]["content"];
        }
      }
      break;
    case Family::Gemini:
      for (const auto& m : body["contents"]) {
        if (m["role"] == "function")
          return m["parts"][0]["functionResponse"]["response"]["content"];
      }
      break;
  }
  // A marker instead of an empty text, so that a missing result cannot be taken for a tool that
  // returned nothing.
  return "<none>";
}

TEST_P(AgentE2E, ToolTurnThenAnswerJoinsTheTextsAndSendsTheResultToTheModel) {
  server_->push(turn(GetParam(), "A", {{"call-1", "read_clipboard", nlohmann::json::object()}}));
  server_->push(turn(GetParam(), "B"));
  auto answer = prompt("what did I copy");
  ASSERT_TRUE(answer) << answer.error();
  // The done event carries only the last turn's text, "B", while the stored answer joins both
  // turns to "AB". Usage is reported once per turn: the first time before the tool runs, the
  // second time after the done event.
  EXPECT_THAT(event_trace(), ElementsAre("chat:usage", "tool:read_clipboard:running",
                                         "tool:read_clipboard:done", "done:B", "chat:usage"));
  auto bodies = request_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(tool_result_content(GetParam(), bodies[1]), "copied words");
  EXPECT_THAT(stored_contents(), ElementsAre("what did I copy", "AB"));
}

TEST_P(AgentE2E, ConsentApprovedRunsTheToolAndRefusedDoesNot) {
  for (bool approved : {true, false}) {
    SCOPED_TRACE(approved ? "approved" : "refused");
    // The approved pass leaves "after" in the clipboard, so without this reset the refused pass
    // could not show that nothing was written.
    desktop_->clipboard_text = "before";
    server_->push(turn(GetParam(), "", {{"c1", "write_clipboard", {{"text", "after"}}}}));
    server_->push(turn(GetParam(), "ok"));
    auto answer = prompt("copy it", [&] {
      // Both passes share one event sink, so the refused pass must wait for the second request;
      // the first one is still listed.
      ASSERT_TRUE(wait_event("agent:consent", approved ? 1 : 2));
      answer_consent(approved);
    });
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(desktop_->clipboard_text, approved ? "after" : "before");
    auto bodies = request_bodies();
    auto result = tool_result_content(GetParam(), bodies.back());
    if (approved) {
      EXPECT_THAT(result, HasSubstr("Copied 5 characters"));
    } else {
      // A refusal is not a failed prompt: the model gets this sentence as the tool's result and
      // goes on to its next turn.
      EXPECT_EQ(result, "User denied this action.");
    }
  }
  // The consent event carries the preview of what the tool will do.
  for (const auto& e : bridge_->sink().events()) {
    if (e.name == "agent:consent") {
      EXPECT_EQ(e.payload["preview"], "after");
    }
  }
}

// A save with a blank directory goes to the desktop folder, and its box says so: the preview
// names the folder the tool writes into.
TEST_P(AgentE2E, ASaveIsPreviewedWithTheFolderItGoesTo) {
  test::TempDir home;
  std::filesystem::create_directories(home / "Desktop");
  std::filesystem::create_directories(home / "Documents");
  // With USERPROFILE out of the way and HOME set to the temporary folder, Desktop and Documents
  // resolve to the folders just made there, and the user's real ones stay untouched.
  test::ScopedEnv profile("USERPROFILE", nullptr);
  test::ScopedEnv home_env("HOME", home.path().c_str());
  struct Case {
    const char* directory;
    const char* folder;  // under the home folder
  };
  for (const Case& c : {Case{"", "Desktop"}, Case{"documents", "Documents"}}) {
    SCOPED_TRACE(c.directory);
    server_->push(
        turn(GetParam(), "",
             {{"c1",
               "save_file",
               {{"filename", "k2.txt"}, {"content", "some text"}, {"directory", c.directory}}}}));
    server_->push(turn(GetParam(), "saved"));
    // Taken before the prompt, so the wait is for this pass's own request: 0 asked means wait for
    // the first, 1 asked means wait for the second.
    const auto asked = request_ids().size();
    auto answer = prompt("save it", [&] {
      ASSERT_TRUE(wait_event("agent:consent", static_cast<int>(asked) + 1));
      answer_consent(true);
    });
    ASSERT_TRUE(answer) << answer.error();
    const auto folder = home / c.folder;
    std::string preview;
    // Runs over all events and keeps the last preview, which belongs to this pass.
    for (const auto& e : bridge_->sink().events())
      if (e.name == "agent:consent") preview = e.payload["preview"];
    // "some text" is 9 bytes. The same folder must show in the preview, on disk and in the tool's
    // result.
    EXPECT_EQ(preview, "Save k2.txt (9 bytes) to " + folder.string());
    EXPECT_TRUE(std::filesystem::exists(folder / "k2.txt"));
    EXPECT_THAT(tool_result_content(GetParam(), request_bodies().back()),
                HasSubstr((folder / "k2.txt").string()));
  }
}

// The box names the window the paste goes into, the step and the box's heading carry the same
// words, and an Allow pastes into that window though the user has been in another one since.
TEST_P(AgentE2E, APasteGoesIntoTheWindowItsBoxNamed) {
  // Windows are tied to programs by pid: window 2 has pid 20, whose image path ends in "mousepad",
  // and that gives the name in brackets in the expected words.
  desktop_->images = {{10, "/opt/pimvorra/pimvorra"}, {20, "/usr/bin/mousepad"}, {30, "/bin/x"}};
  desktop_->windows = {{.handle = 1, .title = "PimVorra", .pid = 10},
                       {.handle = 2, .title = "notes.txt - Mousepad", .pid = 20},
                       {.handle = 3, .title = "Other", .pid = 30}};
  // Our own window is in front, as it is while the user types a prompt, so the target must come
  // from the window used before it, number 2.
  desktop_->foreground = 1;
  desktop_->before_ours = 2;
  server_->push(turn(GetParam(), "", {{"c1", "paste_to_window", {{"text", "hi"}}}}));
  server_->push(turn(GetParam(), "ok"));
  auto answer = prompt("paste it", [&] {
    ASSERT_TRUE(wait_event("agent:consent"));
    // Changed after the box has been shown and before it is answered. If the target were looked up
    // again on Allow, the text would land in window 3.
    desktop_->before_ours = 3;
    answer_consent(true);
  });
  ASSERT_TRUE(answer) << answer.error();
  const std::string words = "the window \"notes.txt - Mousepad\" (mousepad)";
  for (const auto& e : bridge_->sink().events()) {
    if (e.name == "agent:consent") {
      EXPECT_EQ(e.payload["preview"], "Paste 2 chars into " + words + "\nhi");
      EXPECT_EQ(e.payload.value("target", ""), words);
    }
    if (e.name == "agent:tool") {
      EXPECT_EQ(e.payload.value("target", ""), words) << e.payload.dump();
    }
  }
  ASSERT_EQ(desktop_->pastes.size(), 1u);
  EXPECT_EQ(desktop_->pastes[0].window, 2u);
  EXPECT_EQ(tool_result_content(GetParam(), request_bodies().back()),
            "Pasted 2 characters into \"notes.txt - Mousepad\".");
}

TEST_P(AgentE2E, ConsentTimeoutAndANewerRequestBothRefuse) {
  // Nobody answers this prompt, so the short timeout is what ends its request.
  test::options_of(bridge_->app()).consent_timeout = 150ms;
  server_->push(
      turn(GetParam(), "", {{"c1", "save_file", {{"filename", "a.txt"}, {"content", "x"}}}}));
  server_->push(turn(GetParam(), "gave up"));
  auto answer = prompt("save it");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(tool_result_content(GetParam(), request_bodies().back()), "User denied this action.");
  EXPECT_THAT(event_trace(), ::testing::Contains("tool:save_file:error"));

  // A newer request ends the waiting one at once as refused.
  test::options_of(bridge_->app()).consent_timeout = 10s;
  // Starts as true so that the later check for false can pass only through the call's own result;
  // `newer_result` starts as false for the same reason.
  std::atomic<bool> older_result{true};
  std::thread older(
      [&] { older_result = request_tool_consent(bridge_->app(), "other", "open_app", "Open x"); });
  // Event 1 was the timed-out save, so the second is the older request. The newer one must not
  // start before it is seen, or the two could be asked in the opposite order.
  ASSERT_TRUE(wait_event("agent:consent", 2));
  std::atomic<bool> newer_result{false};
  std::atomic<bool> newer_done{false};
  std::thread newer([&] {
    newer_result = request_tool_consent(bridge_->app(), "other", "open_app", "Open y");
    newer_done = true;
  });
  // Nobody has answered the older request and its timeout is 10 s, so it is the newer request that
  // lets this join return soon.
  older.join();
  EXPECT_FALSE(older_result);
  ASSERT_TRUE(wait_event("agent:consent", 3));
  const auto ids = request_ids();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_LT(ids[0], ids[1]);
  EXPECT_LT(ids[1], ids[2]);

  // The Allow of a box whose request has ended (timed out, replaced) decides nothing: the newer
  // request still waits for its own answer.
  answer_consent(true, ids[0]);
  answer_consent(true, ids[1]);
  EXPECT_FALSE(newer_done);
  // After two late answers the pending request must still be the newest one, which shows that an
  // answer is matched by its id and not just given to whichever request is waiting.
  EXPECT_EQ(bridge_->app().state<ToolConsentState>()->pending->id, ids[2]);
  answer_consent(true, ids[2]);
  newer.join();
  EXPECT_TRUE(newer_result);
  // Each request's end is told with its id, whichever way it ended.
  EXPECT_EQ(request_ids("agent:consent-ended"), ids);
}

TEST_P(AgentE2E, AutoApprovalAsksNothing) {
  settings({{"auto_approve_tools", true}});
  server_->push(turn(GetParam(), "", {{"c1", "write_clipboard", {{"text", "auto"}}}}));
  server_->push(turn(GetParam(), "done"));
  // No page callback is given: had a request been made, it would have timed out as refused and
  // left the clipboard unchanged.
  auto answer = prompt("copy");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(desktop_->clipboard_text, "auto");
  for (const auto& e : event_trace()) EXPECT_NE(e, "agent:consent");
}

TEST_P(AgentE2E, EightTurnsThenTheLoopEndsWithAllTexts) {
  // Nine turns are scripted and each asks for a tool, so the model gives no reason to stop. The
  // ninth stays unused, which shows that the loop's own limit ended it.
  for (int i = 0; i < 9; ++i) {
    server_->push(turn(GetParam(), std::to_string(i),
                       {{"c" + std::to_string(i), "get_system_info", nlohmann::json::object()}}));
  }
  auto answer = prompt("loop forever");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(server_->requests().size(), 8u) << "no ninth request";
  auto trace = event_trace();
  ASSERT_FALSE(trace.empty());
  // When the limit ends the loop, the done event carries the texts of all eight turns joined,
  // unlike a normal end, where it carries just the last turn's text.
  EXPECT_EQ(trace.back(), "done:01234567");
  EXPECT_THAT(stored_contents(), ElementsAre("loop forever", "01234567"));
}

TEST_P(AgentE2E, CancelDuringTheToolPhaseEndsTheLoopAtTheNextTurn) {
  server_->push(turn(GetParam(), "first", {{"c1", "open_app", {{"app_name", "calc"}}}}));
  server_->push(turn(GetParam(), "never"));
  auto answer = prompt("open calc please", [&] {
    ASSERT_TRUE(wait_event("agent:consent"));
    // The cancel comes while the request is open and before the refusal, so the loop must notice
    // it before asking the model again.
    ASSERT_TRUE(bridge_->call("cancel_prompt", {{"conversationId", "conv-1"}}).answers.at(0));
    answer_consent(false);
  });
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(server_->requests().size(), 1u);
  // A cancelled prompt still answers with success and keeps the text it had, but sends no done
  // event. The rfind from position 0 is a test for the prefix.
  for (const auto& e : event_trace()) EXPECT_NE(e.rfind("done:", 0), 0u) << e;
  EXPECT_THAT(stored_contents(), ElementsAre("open calc please", "first"));
}

// The way a user meets it: Stop while a consent request is open (the page goes idle at once),
// then send again in the same conversation. The Stop refuses the open request and no further
// call of that turn runs or asks; an Allow that comes after the Stop (from a box the page still
// showed) runs nothing; the next Stop ends the newer prompt too.
TEST_P(AgentE2E, StopDuringConsentEndsTheToolPhaseAndEveryPromptOfTheConversation) {
  desktop_->clipboard_text = "before";
  std::vector<Call> calls;
  // Ten calls in one turn, so that a tool phase that went on after the Stop would show up as
  // further consent requests.
  for (int i = 0; i < 10; ++i) {
    calls.push_back({"c" + std::to_string(i), "write_clipboard", {{"text", std::to_string(i)}}});
  }
  server_->push(turn(GetParam(), "", calls));
  ScriptedResponse held = turn(GetParam(), "partial");
  held.pause_after = 1;  // the newer prompt's answer holds until cancelled
  server_->push(held);

  // prompt() joins its thread before it returns, so it cannot keep two prompts open at once. This
  // sends on whichever thread calls it.
  auto send = [&](const char* text) {
    auto out =
        bridge_->call("send_prompt", {{"provider", provider_of(GetParam())},
                                      {"model", "m-1"},
                                      {"conversationId", "conv-1"},
                                      {"messages", {{{"role", "user"}, {"content", text}}}}});
    return out.answers.empty() ? Result<nlohmann::ordered_json>(fail("unanswered"))
                               : out.answers[0];
  };
  auto stop = [&] {
    ASSERT_TRUE(bridge_->call("cancel_prompt", {{"conversationId", "conv-1"}}).answers.at(0));
  };
  Result<nlohmann::ordered_json> older = fail("no answer");
  Result<nlohmann::ordered_json> newer = fail("no answer");
  std::thread first([&] { older = send("copy ten things"); });
  ASSERT_TRUE(wait_event("agent:consent"));
  stop();
  std::thread second([&] { newer = send("something else"); });
  // The newer prompt must be in the middle of its answer before the second Stop, or that Stop
  // could come before there is anything to end. It starts after the first Stop for a like reason:
  // that one must not hit it.
  ASSERT_TRUE(server_->wait_paused());
  // Only one request has been made, so this Allow goes to the one the first Stop ended.
  answer_consent(true);
  stop();
  first.join();
  second.join();

  // A stopped prompt is not an error, so both calls answer with success.
  ASSERT_TRUE(older) << older.error();
  ASSERT_TRUE(newer) << newer.error();
  EXPECT_EQ(desktop_->clipboard_text, "before") << "a tool ran for a stopped prompt";
  int consents = 0;
  for (const auto& e : bridge_->sink().events()) consents += e.name == "agent:consent";
  EXPECT_EQ(consents, 1);
  // One request for each prompt: the older had its tool turn, the newer its held answer.
  EXPECT_EQ(server_->requests().size(), 2u) << "the stopped prompt asked the model again";
}

TEST_P(AgentE2E, AFailedTurnRejectsAndStoresNoAnswer) {
  server_->push(turn(GetParam(), "A", {{"c1", "get_active_window", nlohmann::json::object()}}));
  // The failure comes on the second turn, after the first gave text and a tool ran. The text "A"
  // must not be stored as an answer, so only the user's message remains.
  ScriptedResponse error;
  error.status = 500;
  error.content_type = "application/json";
  error.chunks = {test::family_error_body(GetParam(), 500)};
  error.fixed_length = true;
  server_->push(error);
  auto answer = prompt("where am I");
  ASSERT_FALSE(answer);
  EXPECT_THAT(event_trace(), ::testing::Contains("chat:error"));
  EXPECT_THAT(stored_contents(), ElementsAre("where am I"));
}

TEST_P(AgentE2E, ScreenshotImageTravelsInTheFamilysShape) {
  settings({{"auto_approve_tools", true}});
  desktop_->monitor_list = {{.name = "screen-0", .primary = true, .width = 64, .height = 48}};
  // Four bytes for each pixel, 64 * 48 * 4 = 12,288, and the size must match the monitor above.
  // The capture is found under the monitor's name.
  RgbaImage image{64, 48, std::vector<std::uint8_t>(64 * 48 * 4, 200)};
  desktop_->captures["screen-0"] = image;
  server_->push(turn(GetParam(), "", {{"c1", "capture_screenshot", nlohmann::json::object()}}));
  server_->push(turn(GetParam(), "I see grey"));
  auto answer = prompt("look");
  ASSERT_TRUE(answer) << answer.error();
  auto body = request_bodies().back();
  auto text = body.dump();
  switch (GetParam()) {
    case Family::OpenAi:
      // "/9j/" is how the base64 text of a JPEG begins, so this checks the encoded image itself
      // and not only its label.
      EXPECT_THAT(text, HasSubstr("data:image/jpeg;base64,/9j/"));
      EXPECT_THAT(text, HasSubstr("Here is the captured screenshot. Analyze it:"));
      break;
    case Family::Anthropic:
      EXPECT_THAT(text, HasSubstr(R"("media_type":"image/jpeg")"));
      EXPECT_THAT(text, HasSubstr("Here is the captured screenshot. Analyze it."));
      break;
    case Family::Gemini:
      EXPECT_THAT(text, HasSubstr(R"("mimeType":"image/jpeg")"));
      EXPECT_THAT(text, HasSubstr("Here is the captured screenshot. Analyze it:"));
      break;
  }
}

// A provider's tool arguments nested 100,000 deep (200 KB) once ended the process when the
// agent copied them; now they do not parse, so the tool runs with no arguments.
TEST_P(AgentE2E, DeeplyNestedToolArgumentsRunTheToolWithoutArguments) {
  // The placeholder must stay in one chunk to be found. For OpenAI the arguments dump to 17
  // characters, so the split at 8 falls right before the placeholder's opening quote; a key or
  // value of another length could cut it in two.
  auto deep_turn = turn(GetParam(), "A", {{"call-1", "read_clipboard", {{"deep", "@DEEP@"}}}});
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  for (auto& chunk : deep_turn.chunks) {
    // Inside the text of a JSON string (OpenAI, Anthropic) or as the value itself (Gemini).
    for (const std::string placeholder : {R"(\"@DEEP@\")", R"("@DEEP@")"}) {
      if (auto at = chunk.find(placeholder); at != std::string::npos) {
        // The quotes are replaced along with the placeholder, so the brackets become a nested
        // array and not a string that would parse without trouble.
        chunk.replace(at, placeholder.size(), deep);
        break;
      }
    }
  }
  server_->push(deep_turn);
  server_->push(turn(GetParam(), "B"));
  auto answer = prompt("what did I copy");
  ASSERT_TRUE(answer) << answer.error();
  if (GetParam() == Family::Gemini) {
    // The arguments sit inside the chunk, which then does not parse and is skipped whole.
    EXPECT_THAT(event_trace(), ElementsAre("done:"));
    return;
  }
  EXPECT_THAT(event_trace(), ElementsAre("chat:usage", "tool:read_clipboard:running",
                                         "tool:read_clipboard:done", "done:B", "chat:usage"));
  EXPECT_EQ(tool_result_content(GetParam(), request_bodies().at(1)), "copied words");
}

INSTANTIATE_TEST_SUITE_P(Families, AgentE2E,
                         ::testing::Values(Family::OpenAi, Family::Anthropic, Family::Gemini),
                         family_name);

}  // namespace
}  // namespace pv

namespace pv {
namespace {

// A type of its own, so these tests can be instantiated for a single family while they reuse the
// fixture's helpers.
class QuickLaunchE2E : public AgentE2E {};

TEST_P(QuickLaunchE2E, ApprovedRefusedAndAutoApprovedLaunches) {
  struct Case {
    const char* label;
    bool auto_approve;
    std::optional<bool> answer;  // none: nobody answers (auto-approval)
    std::vector<std::string> trace;
    std::string stored;
    bool launched;
  };
  const Case cases[] = {
      {"approved",
       false,
       true,
       {"tool:open_app:running", "agent:consent", "agent:consent-ended", "tool:open_app:done",
        "done:Opened notepad."},
       "Opened notepad.",
       true},
      {"refused",
       false,
       false,
       {"tool:open_app:running", "agent:consent", "agent:consent-ended", "tool:open_app:error",
        "done:Action denied."},
       "Action denied.",
       false},
      {"auto-approved",
       true,
       std::nullopt,
       {"tool:open_app:running", "tool:open_app:done", "done:Opened notepad."},
       "Opened notepad.",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // GoogleTest has already called SetUp once. Calling it again gives each case a new bridge,
    // server and desktop, so traces, stored messages and desktop calls start empty.
    SetUp();
    settings({{"auto_approve_tools", c.auto_approve}});
    // The spaces and the capital letters must not stop the match, yet the message is stored
    // exactly as it was typed.
    auto answer = prompt("  Open Notepad ", [&] {
      if (!c.answer) return;
      ASSERT_TRUE(wait_event("agent:consent"));
      answer_consent(*c.answer);
    });
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(event_trace(), c.trace);
    EXPECT_THAT(stored_contents(), ElementsAre("  Open Notepad ", c.stored));
    bool launched = false;
    // Any recorded desktop call that names notepad counts as a launch, so the test does not depend
    // on the exact command.
    for (const auto& call : desktop_->calls) launched |= call.find("notepad") != std::string::npos;
    EXPECT_EQ(launched, c.launched);
    EXPECT_TRUE(server_->requests().empty()) << "the quick launch never asks the model";
    // The fixture's own TearDown runs once more after the last case, which does nothing because
    // both pointers are already empty.
    TearDown();
  }
}

TEST_P(QuickLaunchE2E, QuestionsAndUnknownNamesGoToTheModel) {
  // The first text names a known app but ends in a question mark; the second has the form of a
  // launch but an unknown name. Each must cost one model request, which makes the two counted
  // below.
  for (const char* text : {"open notepad?", "open zzqx-not-an-app"}) {
    SCOPED_TRACE(text);
    server_->push(turn(GetParam(), "answer"));
    auto answer = prompt(text);
    ASSERT_TRUE(answer) << answer.error();
  }
  EXPECT_EQ(server_->requests().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(OpenAi, QuickLaunchE2E, ::testing::Values(Family::OpenAi), family_name);

}  // namespace
}  // namespace pv
