/*
 * Checks how a key test builds the request for each provider, turns the answer into true or an
 * error text, and keeps the key out of both errors and logs. The fixture points the built-in
 * providers at a recording server and installs a log sink that copies lines into a list guarded by
 * a mutex. Tests set an answer, call test_api_key, then compare the verdict, the recorded request
 * and the error lines logged on the way. extract_error_message is tested alone, without the
 * fixture.
 */
#include "commands/key_test.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/custom_providers.hpp"
#include "commands/provider_catalogue.hpp"
#include "framework/app.hpp"
#include "framework/log.hpp"
#include "providers/key_probe.hpp"
#include "support/recording_server.hpp"
#include "support/service_options.hpp"
#include "support/temp_dir.hpp"

namespace pv {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kKey = "sk-test-0123456789abcdef";

// Owns its strings, because the sink is handed views that need not outlive the call.
struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
};

class KeyTestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = std::make_unique<App>(
        AppConfig{.data_dir = dir.path(), .workers = 1, .blocking_workers = 1});
    // The sink captures this fixture, so it must be removed before the fixture's members are
    // destroyed.
    log::init(
        {.page_sink = [this](log::Level level, std::string_view target, std::string_view message) {
          // Lines can arrive from the App's threads while the test thread reads the list.
          std::lock_guard lock(log_mutex);
          logs.push_back({level, std::string(target), std::string(message)});
        }});
    for (const char* id : {"openai", "grok", "anthropic", "google", "mistral"}) {
      test::options_of(*app).base_urls[id] = server.url() + "/v1";
    }
  }
  void TearDown() override {
    // Logging stops first, so nothing reaches the captured list during the rest of the teardown.
    // The App then goes while the server still exists.
    log::shutdown();
    app.reset();
  }

  // Returns a copy, so callers can walk it without holding the mutex. It takes the mutex itself,
  // and std::mutex is not recursive, so neither this nor errors() may be called with it held.
  std::vector<LogRecord> records() {
    std::lock_guard lock(log_mutex);
    return logs;
  }
  std::vector<LogRecord> errors() {
    std::vector<LogRecord> out;
    for (auto& r : records()) {
      if (r.level == log::Level::Error) out.push_back(r);
    }
    return out;
  }
  // No log line and no answer may carry the key.
  void expect_key_nowhere(const Result<bool>& result, const std::string& key) {
    if (!result) {
      EXPECT_THAT(result.error(), Not(HasSubstr(key)));
    }
    // Looks at lines of every level, not only errors.
    for (auto& r : records()) EXPECT_THAT(r.message, Not(HasSubstr(key)));
  }

  test::TempDir dir;
  std::unique_ptr<App> app;
  test::RecordingServer server;
  std::mutex log_mutex;
  std::vector<LogRecord> logs;
};

TEST(ExtractErrorMessage, PicksTheFirstStringMemberOrTheTrimmedBody) {
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {R"({"error":{"message":"inner"},"message":"top"})", "inner"},
      {R"({"error":{"code":401},"message":"top","x":1})", "top"},
      {R"({"message":"top","error":"plain"})", "top"},
      {R"({"error":"plain"})", "plain"},
      {R"({"message":5,"error":"plain"})", "plain"},
      {R"({"error":{"code":401}})", R"({"error":{"code":401}})"},
      {R"({"error":null,"message":null})", R"({"error":null,"message":null})"},
      {R"(["message","x"])", R"(["message","x"])"},
      {R"("just a string")", R"("just a string")"},
      {"  \r\n not json at all \t\n", "not json at all"},
      {"\xE3\x80\x80 ideographic space \xC2\xA0", "ideographic space"},
      {"", ""},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  // The order is error.message, then message, then error, and a member that is not a string is
  // passed over: {"message":5,"error":"plain"} gives "plain". When none fits, the whole body is
  // used with outer blanks removed, including U+3000 and U+00A0, and invalid bytes become U+FFFD.
  for (const auto& c : cases) {
    EXPECT_EQ(extract_error_message(c.body), c.expected) << c.body;
  }
}

TEST_F(KeyTestTest, SendsEachFamilysRequest) {
  // The key test appends "/models" to a custom base as it stands, so this trailing slash shows up
  // as "/v1//models" in the expected target.
  CustomProvider custom{"my-llm", "Mine", server.url() + "/v1/", false};
  ASSERT_TRUE(save_custom_providers(*app, {custom}));

  // An empty key leaves the Authorization header out for openai but not for grok. Google takes the
  // key in the query, under /v1beta although its base ends in /v1, and anthropic takes it in a
  // header of its own.
  struct Case {
    std::string provider;
    std::string key;
    std::string method;
    std::string target;
    std::optional<std::string> authorization;  // none: the header must be absent
  } cases[] = {
      {"openai", "", "GET", "/v1/models", std::nullopt},
      {"openai", kKey, "GET", "/v1/models", std::string("Bearer ") + kKey},
      {"mistral", kKey, "GET", "/v1/models", std::string("Bearer ") + kKey},
      // Sent as "Bearer " with its blank; the server trims the blank off the value it reports.
      {"grok", "", "GET", "/v1/models", "Bearer"},
      {"grok", kKey, "GET", "/v1/models", std::string("Bearer ") + kKey},
      {"my-llm", "k", "GET", "/v1//models", "Bearer k"},
      {"google", kKey, "GET", std::string("/v1beta/models?key=") + kKey, std::nullopt},
      {"anthropic", kKey, "POST", "/v1/messages", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " key=" + c.key);
    // Requests pile up over the cases, so the count beforehand is needed to show that this call
    // sent exactly one.
    const std::size_t before = server.requests().size();
    auto result = test_api_key(*app, c.provider, c.key);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(*result);
    // A copy that must stay alive, since request below refers into it.
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), before + 1);
    const auto& request = seen.back();
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.has_header("Authorization"), c.authorization.has_value());
    if (c.authorization) {
      EXPECT_EQ(request.header("Authorization"), *c.authorization);
    }
    if (c.provider == "anthropic") {
      EXPECT_EQ(request.header("x-api-key"), kKey);
      EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
      EXPECT_EQ(request.header("Content-Type"), "application/json");
      // nlohmann::json writes object members sorted by name, which makes an exact comparison of
      // the body possible.
      EXPECT_EQ(request.body, R"({"max_tokens":1,"messages":[{"content":"hi","role":"user"}],)"
                              R"("model":"claude-3-haiku-20240307"})");
    } else {
      EXPECT_FALSE(request.has_header("x-api-key"));
      EXPECT_TRUE(request.body.empty());
    }
  }
}

TEST_F(KeyTestTest, MapsStatusesAndBodiesToVerdicts) {
  const std::string no_credits(key_test::kNoCreditsText);
  // For anthropic a 429 passes, as does a 400 with "model: not found", while a 400 with "bad
  // request" fails. For grok the fixed credits text needs both a 403 and a matching phrase:
  // "Credits exhausted" with 403 and "no credits" with 401 keep their own wording. A 300 already
  // counts as a failure, and an empty body gives an empty error text.
  struct Case {
    std::string provider;
    int status;
    std::string body;
    std::optional<std::string> error;  // none: answers true
    std::string log;                   // the error line, empty when none is expected
    std::string target;
  } cases[] = {
      {"openai", 204, "", std::nullopt, "", ""},
      {"openai", 299, "", std::nullopt, "", ""},
      {"openai", 401, R"({"error":{"message":"Incorrect API key"}})", "Incorrect API key",
       "[openai::test] HTTP 401 \u2014 Incorrect API key", "pimvorra_lib::providers::openai"},
      {"openai", 300, "moved", "moved", "[openai::test] HTTP 300 \u2014 moved",
       "pimvorra_lib::providers::openai"},
      {"openai", 500, "", "", "[openai::test] HTTP 500 \u2014 ", "pimvorra_lib::providers::openai"},
      {"anthropic", 429, "slow down", std::nullopt, "", ""},
      {"anthropic", 400, R"({"error":{"message":"model: not found"}})", std::nullopt, "", ""},
      {"anthropic", 400, R"({"error":{"message":"bad request"}})", "bad request",
       "[anthropic::test] HTTP 400 \u2014 bad request", "pimvorra_lib::providers::anthropic"},
      {"anthropic", 401, R"({"message":"invalid x-api-key"})", "invalid x-api-key",
       "[anthropic::test] HTTP 401 \u2014 invalid x-api-key", "pimvorra_lib::providers::anthropic"},
      {"anthropic", 403, R"({"error":"forbidden"})", "forbidden",
       "[anthropic::test] HTTP 403 \u2014 forbidden", "pimvorra_lib::providers::anthropic"},
      {"anthropic", 529, "overloaded", "overloaded", "[anthropic::test] HTTP 529 \u2014 overloaded",
       "pimvorra_lib::providers::anthropic"},
      {"grok", 403, R"({"error":"Your team has no credits"})", no_credits,
       "[grok::test] " + no_credits, "pimvorra_lib::commands::api_keys"},
      {"grok", 403, "no license for this team", no_credits, "[grok::test] " + no_credits,
       "pimvorra_lib::commands::api_keys"},
      {"grok", 403, R"({"error":"Credits exhausted"})", "Credits exhausted",
       "[grok::test] HTTP 403 \u2014 Credits exhausted", "pimvorra_lib::commands::api_keys"},
      {"grok", 401, R"({"error":"no credits"})", "no credits",
       "[grok::test] HTTP 401 \u2014 no credits", "pimvorra_lib::commands::api_keys"},
      {"google", 400, R"({"error":{"code":400,"message":"API key not valid."}})",
       "API key not valid.", "[google::test] HTTP 400 \u2014 API key not valid.",
       "pimvorra_lib::providers::google"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " " + std::to_string(c.status) + " " + c.body);
    {
      // Clearing the list makes the count below cover this case alone. The block releases the
      // mutex before the call, because the sink needs it for every line logged meanwhile.
      std::lock_guard lock(log_mutex);
      logs.clear();
    }
    // JSON bodies also go out as text/plain, so the message has to be found without help from the
    // content type.
    server.respond(c.status, c.body, "text/plain");
    auto result = test_api_key(*app, c.provider, kKey);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_TRUE(*result);
    }
    auto lines = errors();
    // An accepted key must not leave an error line, while a refused one leaves exactly one.
    if (c.log.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].message, c.log);
      EXPECT_EQ(lines[0].target, c.target);
    }
    expect_key_nowhere(result, kKey);
  }
}

TEST_F(KeyTestTest, UnknownProviderMakesNoRequest) {
  // Provider ids are case-sensitive: "OpenAI" is not "openai".
  auto result = test_api_key(*app, "OpenAI", kKey);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Unknown provider: OpenAI");
  EXPECT_TRUE(server.requests().empty());
  auto all = records();
  // The info line is written before the id is looked up, and the failed lookup adds no error line
  // of its own.
  ASSERT_EQ(all.size(), 1u);  // only the info line
  EXPECT_EQ(all[0].level, log::Level::Info);
  EXPECT_EQ(all[0].message, "[test_api_key] Testing key for provider: OpenAI");
  EXPECT_EQ(all[0].target, "pimvorra_lib::commands::api_keys");
}

TEST_F(KeyTestTest, SendFailuresUseEachTestsTextAndNeverTheKey) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::closed_port());
  // Moves the four providers under test to a port that refuses connections, replacing the
  // addresses set in SetUp.
  for (const char* id : {"openai", "grok", "google", "anthropic"}) {
    test::options_of(*app).base_urls[id] = closed + "/v1";
  }
  struct Case {
    std::string provider;
    std::string prefix;
  } cases[] = {
      {"openai", "Connection failed: "},
      {"anthropic", "Connection failed: "},
      {"google", "Connection failed: "},
      {"grok", "Cannot reach xAI API: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    auto result = test_api_key(*app, c.provider, kKey);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), StartsWith(c.prefix));
    // The text after the prefix comes from the failed connection, so only its presence is checked.
    EXPECT_GT(result.error().size(), c.prefix.size());
    // This matters most for google, whose key is part of the URL: an error that quoted the address
    // would reveal it.
    expect_key_nowhere(result, kKey);
  }
  // Send failures are returned to the caller but, unlike HTTP error statuses, not logged as
  // errors.
  EXPECT_TRUE(errors().empty());
}

TEST_F(KeyTestTest, XaiTestGivesUpAfterItsTimeOut) {
  test::SilentListener silent;
  test::options_of(*app).base_urls["grok"] = silent.url() + "/v1";
  // Grok's test has a time limit of its own. At 200 ms the silent listener fails it quickly, with
  // the same prefix as a refused connection.
  test::options_of(*app).xai_key_test_timeout = std::chrono::milliseconds(200);
  auto result = test_api_key(*app, "grok", kKey);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith("Cannot reach xAI API: "));
  expect_key_nowhere(result, kKey);
}

TEST_F(KeyTestTest, AcceptedStatusNeverReadsTheBody) {
  // An endless 200 body: the verdict comes from the status alone.
  server.respond([](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    // The provider hands out 64 KiB blocks and never marks the end. The stream stops only when a
    // write fails, which happens once the client has closed the connection.
    res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
      static const std::string block(64 * 1024, 'x');
      return sink.write(block.data(), block.size());
    });
  });
  // Waiting for the end of the body would keep this call from answering true.
  auto result = test_api_key(*app, "openai", kKey);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(*result);
}

TEST_F(KeyTestTest, HostileErrorBodiesEndWithAClearText) {
  // A 9 MiB body exceeds the 8 MiB limit and is replaced by a fixed text. In the second case \xC3
  // lacks its continuation byte, so it becomes one U+FFFD and the "(" after it stays, while the
  // cut-off \xF0\x9F becomes a single U+FFFD. The third answer quotes the key back, which must
  // come out as [redacted].
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {std::string(9u << 20, 'a'), "error body larger than 8 MiB"},
      {"\xC3\x28 broken \xF0\x9F", "\xEF\xBF\xBD( broken \xEF\xBF\xBD"},
      {std::string(R"({"error":{"message":"Incorrect API key provided: )") + kKey + "\"}}",
       "Incorrect API key provided: [redacted]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    server.respond(401, c.body, "text/plain");
    auto result = test_api_key(*app, "openai", kKey);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
    // Covers the log as well, since the refused answer's text is also written to an error line.
    expect_key_nowhere(result, kKey);
  }
}

}  // namespace
}  // namespace pv
