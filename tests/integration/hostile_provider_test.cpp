// Providers that answer with hostile or wrong bytes, through the bridge driver (the real
// dispatcher in its own process) against loopback servers: a redirect to another server, an error
// body that writes log records of its own, a password in a custom base URL, a 200 that is no
// event stream or one of keep-alive lines alone, and one data line of a few million bytes of
// empty objects.
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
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
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class HostileProvider : public ::testing::Test {
 protected:
  // The driver with the built-in providers at these base URLs and the agent's tools off (these
  // cases follow the plain path).
  void start(const std::map<std::string, std::string>& base_urls) {
    std::vector<std::string> args;
    for (const auto& [provider, url] : base_urls) {
      args.push_back("--base-url");
      args.push_back(provider + "=" + url);
    }
    driver = std::make_unique<test::DriverProcess>(root.path(), args);
    auto settings = driver->call("get_settings").at("ok");
    settings["agent_tools_enabled"] = false;
    ASSERT_EQ(driver->call("save_settings", {{"settings", settings}}).at("ok"), nullptr);
  }
  void save_key(const std::string& provider, const std::string& key) {
    ASSERT_EQ(driver->call("save_api_key", {{"provider", provider}, {"key", key}}).at("ok"),
              nullptr);
  }
  // Sends a prompt and gives its answer line; `events` gets the events written before it.
  json prompt(const std::string& provider, const std::string& conversation,
              std::vector<json>* events = nullptr,
              std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    const int id = ++next_id;
    const std::size_t from = driver->seen().size();
    driver->send(id, "send_prompt",
                 {{"provider", provider},
                  {"model", "test-model"},
                  {"messages", json::array({{{"role", "user"}, {"content", "Hello"}}})},
                  {"conversationId", conversation}});
    auto answer = driver->wait_answer(id, wait);
    if (!answer) return json{{"err", "no answer"}};
    if (events) {
      const auto& seen = driver->seen();
      for (std::size_t i = from; i < seen.size(); ++i) {
        if (seen[i].contains("event")) events->push_back(seen[i]);
      }
    }
    return *answer;
  }
  std::string log_text() const {
    std::ifstream in(driver->log_dir() / "pimvorra.log", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Every line the driver wrote (answers and events) as one text.
  std::string everything_written() const {
    std::string all;
    for (const auto& line : driver->seen()) all += line.dump() + "\n";
    return all;
  }

  test::TempDir root;
  std::unique_ptr<test::DriverProcess> driver;
  int next_id = 0;
};

// A key in a header (x-api-key) or in the query (Gemini) must not follow a redirect to another
// server; curl alone would drop only Authorization and Cookie.
TEST_F(HostileProvider, ARedirectToAnotherServerIsRefusedAndNoKeyReachesIt) {
  test::RecordingServer home;
  test::RecordingServer elsewhere;
  start({{"openai", home.url() + "/v1"},
         {"anthropic", home.url() + "/v1"},
         {"google", home.url() + "/v1beta"}});
  int redirects = 0;
  home.respond([&](const httplib::Request& req, httplib::Response& res) {
    // The same path and query on the other server, as a moved service would answer.
    res.set_redirect(elsewhere.url() + req.target, ++redirects % 2 == 0 ? 302 : 307);
  });
  const std::string other = "redirected to " + elsewhere.url() + "/";
  for (const std::string provider : {"openai", "anthropic", "google"}) {
    SCOPED_TRACE(provider);
    save_key(provider, "sk-redirect-" + provider + "-0123456789");
    const auto answer = prompt(provider, "redirect-" + provider);
    const std::string error = answer.value("err", "");
    EXPECT_THAT(error, StartsWith("Request failed: error sending request for url (" + home.url()))
        << answer.dump();
    EXPECT_THAT(error, HasSubstr(other));
    EXPECT_THAT(error, HasSubstr("another server"));
    EXPECT_THAT(error, Not(HasSubstr("sk-redirect")));
    // The key test goes the same way.
    const auto tested = driver->call(
        "test_api_key", {{"provider", provider}, {"key", "sk-test-" + provider + "-0123456789"}});
    EXPECT_THAT(tested.value("err", ""), HasSubstr(other)) << tested.dump();
  }
  EXPECT_EQ(home.requests().size(), 6u);
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(HostileProvider, AHostileErrorBodyIsOneLogRecord) {
  test::LoopbackLlmServer openai{test::Family::OpenAi};
  start({{"openai", openai.base_url()}});
  save_key("openai", "sk-log-0123456789");
  const std::string body =
      "oops\r\n[2026-12-17][01:00:00][ERROR][pimvorra_lib] forged record\n"
      "\x1b[1A\x1b[2K" +
      std::string(1, '\0') + "tail\r";
  test::ScriptedResponse response;
  response.status = 500;
  response.content_type = "text/plain";
  response.chunks = {body};
  openai.push(response);

  const auto answer = prompt("openai", "log-forgery");
  // The page is told what the server sent; only the log escapes it.
  EXPECT_EQ(answer.value("err", ""), "API error (500 Internal Server Error): " + body);
  const std::string log = log_text();
  std::vector<std::string> records;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("forged record") != std::string::npos) records.push_back(line);
  }
  ASSERT_EQ(records.size(), 1u) << log;
  // The whole body in the one record of the error, not a record of its own.
  EXPECT_THAT(records[0], HasSubstr("[ERROR][pimvorra_lib::providers::openai] [openai::stream] "
                                    "API error (500 Internal Server Error): oops\\r\\n[2026-12-17]"
                                    "[01:00:00][ERROR][pimvorra_lib] forged record\\n\\x1b[1A"
                                    "\\x1b[2K\\x00tail\\r"));
  EXPECT_EQ(log.find_first_of(std::string("\r\x1b\0", 3)), std::string::npos);
}

TEST_F(HostileProvider, APasswordInACustomBaseUrlIsNeverShownOrLogged) {
  test::RecordingServer home;
  test::RecordingServer elsewhere;
  start({});
  home.respond([&](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(
        "http://bob:hunter2-pw@127.0.0.1:" + std::to_string(elsewhere.port()) + req.target, 307);
  });
  const std::string closed = std::to_string(test::closed_port());
  struct Case {
    std::string id;
    std::string base_url;
    std::string shown;  // where the error names the URL
  } cases[] = {
      {"closed", "http://alice:s3cret-pw@127.0.0.1:" + closed + "/v1",
       "(http://[redacted]@127.0.0.1:" + closed + "/v1/chat/completions)"},
      {"moved", "http://alice:s3cret-pw@127.0.0.1:" + std::to_string(home.port()) + "/v1",
       "redirected to http://[redacted]@127.0.0.1:" + std::to_string(elsewhere.port()) +
           "/v1/chat/completions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const json provider = {
        {"id", c.id}, {"name", c.id}, {"base_url", c.base_url}, {"requires_key", false}};
    ASSERT_EQ(driver->call("add_custom_provider", {{"provider", provider}}).at("ok"), nullptr);
    const auto answer = prompt(c.id, "password-" + c.id);
    EXPECT_THAT(answer.value("err", ""), HasSubstr(c.shown)) << answer.dump();
    (void)driver->call("fetch_provider_models", {{"providerId", c.id}});
    (void)driver->call("test_custom_provider", {{"baseUrl", c.base_url}});
    (void)driver->call("test_api_key", {{"provider", c.id}, {"key", ""}});
  }
  const std::string written = everything_written();
  EXPECT_THAT(written, HasSubstr("[redacted]@"));
  for (const char* secret : {"s3cret", "hunter2"}) {
    EXPECT_THAT(written, Not(HasSubstr(secret)));
    EXPECT_THAT(log_text(), Not(HasSubstr(secret)));
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

// A wrong base URL, a captive portal or a compressing proxy answers 200 with something else; the
// answer is then an error that says what was wrong and what came back, never an empty success. A
// service that sends only comments or keep-alive lines and ends is an event stream all the same:
// that is an empty answer.
TEST_F(HostileProvider, A200WithoutEventsIsAnEmptyAnswerOnlyWhenItIsAnEventStream) {
  test::LoopbackLlmServer openai{test::Family::OpenAi};
  test::LoopbackLlmServer anthropic{test::Family::Anthropic};
  test::LoopbackLlmServer google{test::Family::Gemini};
  start({{"openai", openai.base_url()},
         {"anthropic", anthropic.base_url()},
         {"google", google.base_url()}});
  const std::string html =
      "\n<!DOCTYPE html>\n<html><head><title>Sign in to the network</title></head><body>" +
      std::string(500, 'x') + "</body></html>";
  const std::string gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab\x56\xca", 13);
  const std::string wrong_lines =
      "The service answered 200 OK with the content type of an event "
      "stream (text/event-stream), but its body is not one: ";
  struct Body {
    std::string content_type;
    std::vector<std::string> chunks;
    std::string expected;  // the error, or empty for an empty answer
  } bodies[] = {
      {"text/html; charset=utf-8",
       {html},
       "The service answered 200 OK with content type text/html; charset=utf-8, not an event "
       "stream (text/event-stream): <!DOCTYPE html>\\n<html><head><title>Sign in to the network"
       "</title></head><body>" +
           std::string(21, 'x')},
      {"application/json",
       {R"({"error":{"message":"quota"}})"},
       "The service answered 200 OK with content type application/json, not an event stream "
       "(text/event-stream): {\"error\":{\"message\":\"quota\"}}"},
      {"text/plain",
       {": ping\n\n"},
       "The service answered 200 OK with content type text/plain, not an event stream "
       "(text/event-stream): : ping\\n\\n"},
      {"",
       {": ping\n\n"},
       "The service answered 200 OK without a content type, not as an event stream "
       "(text/event-stream): : ping\\n\\n"},
      {"text/event-stream",
       {gzip},
       wrong_lines + "\\x1f\\x8b\\x08\\x00\\x00\\x00\\x00\\x00\\x00\\x03\\xabV\\xca"},
      {"text/event-stream",
       {R"({"error":{"message":"quota"}})"},
       wrong_lines + "{\"error\":{\"message\":\"quota\"}}"},
      // Keep-alive lines first, then a line that is none: the body is judged by all its lines.
      {"text/event-stream", {": ping\n\n", "<html>\n"}, wrong_lines + ": ping\\n\\n<html>\\n"},
      {"text/event-stream", {": ping\n\n", ": ping\n\n"}, ""},
      {"Text/Event-Stream; charset=utf-8",
       {"event: ping\r\nid: 7\r\n", "data:\r\n\r\nretry: 3000\r\n", ": keep-alive"},
       ""},
  };
  struct Family {
    std::string provider;
    test::LoopbackLlmServer* server;
    std::string log_prefix;
  } families[] = {{"openai", &openai, "[openai::stream] "},
                  {"anthropic", &anthropic, "[anthropic::stream] "},
                  {"google", &google, "[google::stream] "}};
  int round = 0;
  for (const auto& family : families) {
    save_key(family.provider, "sk-" + family.provider + "-0123456789");
    for (const auto& body : bodies) {
      SCOPED_TRACE(family.provider + " " + body.content_type + " " + body.chunks.front());
      test::ScriptedResponse response;
      response.content_type = body.content_type;
      response.chunks = body.chunks;
      family.server->push(response);
      const std::string conversation = "no-events-" + std::to_string(++round);
      std::vector<json> events;
      const auto answer = prompt(family.provider, conversation, &events);
      ASSERT_FALSE(events.empty()) << answer.dump();
      if (body.expected.empty()) {
        EXPECT_TRUE(answer.contains("ok")) << answer.dump();
        EXPECT_EQ(events.back()["event"], "chat:done") << answer.dump();
        EXPECT_EQ(events.back()["payload"]["full_content"], "");
        continue;
      }
      const std::string error = answer.value("err", "");
      EXPECT_EQ(error, body.expected) << answer.dump();
      ASSERT_EQ(events.size(), 1u) << answer.dump();
      EXPECT_EQ(events[0]["event"], "chat:error");
      EXPECT_EQ(events[0]["payload"]["error"], error);
      EXPECT_THAT(log_text(), HasSubstr(family.log_prefix + body.expected));
      const auto stored = driver->call("get_messages", {{"conversationId", conversation}});
      EXPECT_EQ(stored.at("ok").size(), 1u) << stored.dump();  // the user's message alone
    }
  }
}

// One data line of {"choices":[...],"junk":[{},{},...]}: the answer in it and after it arrives.
// The depth bound used to cost a search of the whole array per element, which at this size the
// reader would not have finished within the wait (400,000 objects took most of a minute in a
// release build).
TEST_F(HostileProvider, ADataLineOfAMillionEmptyObjectsIsRead) {
  test::LoopbackLlmServer openai{test::Family::OpenAi};
  start({{"openai", openai.base_url()}});
  save_key("openai", "sk-junk-0123456789");
  std::string junk = R"(data: {"choices":[{"delta":{"content":"Before"}}],"junk":[{})";
  for (int i = 1; i < 1'000'000; ++i) junk += ",{}";
  junk += "]}\n\n";
  test::ScriptedResponse response;
  response.chunks = test::split_every(junk, 64 * 1024);
  response.chunks.push_back(test::sse_data(R"({"choices":[{"delta":{"content":" after"}}]})"));
  response.chunks.push_back("data: [DONE]\n\n");
  openai.push(response);

  std::vector<json> events;
  const auto answer = prompt("openai", "junk", &events, std::chrono::minutes(3));
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "chat:done");
  EXPECT_EQ(events.back()["payload"]["full_content"], "Before after");
}

}  // namespace
}  // namespace pv
