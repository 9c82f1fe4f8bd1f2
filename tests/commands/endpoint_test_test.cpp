/*
 * Exercises the custom provider connection test and the model listing against a recording HTTP
 * server. The fixture builds an App on a temporary folder, points three built-in base URLs at that
 * server and saves two custom providers, "mine" without a key and "keyed" with one. A typical test
 * sets the server's answer, calls the command, then compares the returned value or error text with
 * the request the server recorded. Options are changed on the live App between calls, so each
 * command has to read them when it runs. The URL and id helpers are tested without an App.
 */
#include "commands/endpoint_test.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/api_keys.hpp"
#include "commands/custom_providers.hpp"
#include "commands/provider_catalogue.hpp"
#include "framework/app.hpp"
#include "support/recording_server.hpp"
#include "support/service_options.hpp"
#include "support/temp_dir.hpp"

namespace pv {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const std::string kRefused = "Connection refused \u2014 is the server running?";

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = std::make_unique<App>(
        AppConfig{.data_dir = dir.path(), .workers = 1, .blocking_workers = 1});
    auto& options = test::options_of(*app);
    options.vault_text = std::string("endpoint-test-vault-txt");
    for (const char* id : {"openai", "anthropic", "ollama"})
      options.base_urls[id] = server.url() + "/v1";
    // "mine" is saved with a trailing slash and "keyed" without one, yet requests to both must
    // arrive at /v1/models.
    ASSERT_TRUE(save_custom_providers(*app, {{"mine", "Mine", server.url() + "/v1/", false},
                                             {"keyed", "Keyed", server.url() + "/v1", true}}));
  }
  // Members are destroyed in reverse order, so without this reset the server would go before the
  // App that talks to it.
  void TearDown() override { app.reset(); }

  test::TempDir dir;
  std::unique_ptr<App> app;
  test::RecordingServer server;
};

TEST(ModelsEndpoint, CutsEveryTrailingSlash) {
  struct Case {
    std::string base;
    std::string expected;
  } cases[] = {
      {"http://h:1/v1", "http://h:1/v1/models"},
      {"http://h:1/v1/", "http://h:1/v1/models"},
      {"http://h:1/v1///", "http://h:1/v1/models"},
      {"http://h:1//v1", "http://h:1//v1/models"},
      {"", "/models"},
      {"///", "/models"},
  };
  for (const auto& c : cases) EXPECT_EQ(models_endpoint(c.base), c.expected) << c.base;
}

TEST(CollectModelIds, KeepsStringIdsInOrder) {
  auto data = nlohmann::json::parse(
      R"([{"id":"a"},{"name":"b"},{"id":5},"c",{"id":"d","owned_by":"x"},{"id":"a"},null,[{"id":"e"}]])");
  // Of the eight elements only "a", "d" and the second "a" count. Objects without an id, ids that
  // are not strings, bare values and nested arrays are skipped, and duplicates stay.
  EXPECT_THAT(collect_model_ids(data), ElementsAre("a", "d", "a"));
  EXPECT_THAT(collect_model_ids(nlohmann::json::object({{"id", "x"}})), IsEmpty());
}

TEST_F(EndpointTest, CustomProviderTestAnswersTrueOn2xxWithoutAKey) {
  // 299 is the upper edge of the accepted range. The body is not JSON, so a true answer also shows
  // that its content plays no part.
  for (int status : {200, 204, 299}) {
    server.respond(status, "ignored");
    auto result = test_custom_provider(*app, server.url() + "/v1///");
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(*result);
  }
  auto seen = server.requests();
  // Three calls and three requests: a test sends exactly one request.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/models");
  EXPECT_FALSE(seen[0].has_header("Authorization"));
}

TEST_F(EndpointTest, CustomProviderTestReportsStatusAndFirst200Characters) {
  // The limit counts characters, not bytes. Each round adds 2 characters in 5 bytes, so 200
  // characters take 500 bytes; a cut at 200 bytes would keep only 80 characters.
  std::string long_body;
  for (int i = 0; i < 500; ++i) long_body += "\xC3\xA9\xE2\x82\xAC";  // "é€", 1,000 characters
  std::string first_200;
  for (int i = 0; i < 100; ++i) first_200 += "\xC3\xA9\xE2\x82\xAC";
  struct Case {
    int status;
    std::string body;
    std::string expected;
  } cases[] = {
      {404, long_body, "Server returned HTTP 404 \u2014 " + first_200},
      {500, "", "Server returned HTTP 500 \u2014 "},
      {301, "  moved \n", "Server returned HTTP 301 \u2014   moved \n"},
      {503, "bad \xFF\xFE bytes",
       "Server returned HTTP 503 \u2014 bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"},
  };
  // An empty body still leaves the dash and its blank, a redirect status is reported as a failure,
  // blanks in the body are kept, and each invalid byte becomes one U+FFFD.
  for (const auto& c : cases) {
    server.respond(c.status, c.body, "text/plain");
    auto result = test_custom_provider(*app, server.url());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected) << c.status;
  }
}

TEST_F(EndpointTest, SendFailuresMapToFixedTexts) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::closed_port());
  test::SilentListener silent;
  // Both limits are lowered before the silent listener is called, or the test would wait for the
  // normal ones.
  test::options_of(*app).endpoint_test_timeout = std::chrono::milliseconds(200);
  test::options_of(*app).model_list_timeout = std::chrono::milliseconds(200);

  auto refused = test_custom_provider(*app, closed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kRefused);

  auto timed_out = test_custom_provider(*app, silent.url());
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "Connection timed out \u2014 check the URL and port");

  // An empty base turns into "/models", which has no host to connect to. The detail after the
  // prefix comes from a lower layer, so it only has to be present.
  auto invalid = test_custom_provider(*app, "");
  ASSERT_FALSE(invalid);
  EXPECT_THAT(invalid.error(), StartsWith("Connection failed: "));
  EXPECT_GT(invalid.error().size(), std::string("Connection failed: ").size());

  test::options_of(*app).base_urls["ollama"] = closed + "/v1";
  auto list_refused = fetch_provider_models(*app, "ollama");
  ASSERT_FALSE(list_refused);
  EXPECT_EQ(list_refused.error(), kRefused);

  test::options_of(*app).base_urls["ollama"] = silent.url() + "/v1";
  auto list_timed_out = fetch_provider_models(*app, "ollama");
  ASSERT_FALSE(list_timed_out);
  // The listing words its time-out differently from the connection test, while a refused
  // connection reads the same in both.
  EXPECT_EQ(list_timed_out.error(), "Request timed out");

  test::options_of(*app).base_urls["ollama"] = "not a url";
  auto list_invalid = fetch_provider_models(*app, "ollama");
  ASSERT_FALSE(list_invalid);
  EXPECT_THAT(list_invalid.error(), StartsWith("Request failed: "));
}

TEST_F(EndpointTest, ModelListReadsTheDataArray) {
  struct Case {
    int status;
    std::string body;
    Result<std::vector<std::string>> expected;
  } cases[] = {
      {200, R"({"object":"list","data":[{"id":"gpt-x"},{"id":"b"},{"id":"gpt-x"}]})",
       std::vector<std::string>{"gpt-x", "b", "gpt-x"}},
      {200, R"({"models":[{"id":"a"}]})", std::vector<std::string>{}},
      {200, R"({"data":{"id":"a"}})", std::vector<std::string>{}},
      {200, R"([{"id":"a"}])", std::vector<std::string>{}},
      {200, R"({"data":[]})", std::vector<std::string>{}},
      {401, R"({"data":[{"id":"a"}]})", fail("HTTP 401")},
      {404, "", fail("HTTP 404")},
  };
  // A 200 answer without a "data" array gives an empty list, not an error. A failing status wins
  // over the body: the 401 case carries a usable list that must be ignored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.respond(c.status, c.body);
    auto result = fetch_provider_models(*app, "mine");
    EXPECT_EQ(result, c.expected);
  }
  EXPECT_EQ(server.requests().back().target, "/v1/models");
}

TEST_F(EndpointTest, ModelListRefusesBodiesThatAreNotJsonOrTooLarge) {
  // Besides broken syntax this covers an invalid UTF-8 byte, a number too large for a double and
  // 200,000 nested arrays, which must end in an error and not exhaust the stack.
  const std::string bodies[] = {
      "not json",
      "{\"data\":[{\"id\":\"a\"}]",  // cut off
      "{\"data\":[{\"id\":\"\xFF\"}]}",
      "{\"data\":[],\"n\":1e999}",
      std::string(200000, '['),
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.substr(0, 40));
    server.respond(200, body);
    auto result = fetch_provider_models(*app, "mine");
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), StartsWith("Invalid JSON: "));
    // dump() throws on a string that is not UTF-8, so the message for the \xFF body must not
    // repeat that byte raw.
    EXPECT_NO_THROW((void)nlohmann::json(result.error()).dump());  // valid UTF-8
  }
  // 9 MiB of blanks would fail as JSON too. Getting the size text instead shows that the limit is
  // applied before parsing.
  server.respond(200, std::string(9u << 20, ' '));
  EXPECT_EQ(fetch_provider_models(*app, "mine").error(),
            "Invalid JSON: response body larger than 8 MiB");
}

TEST_F(EndpointTest, ModelListSendsTheStoredKeyOnlyWhenTheProviderNeedsOne) {
  server.respond(200, R"({"data":[]})");
  ASSERT_TRUE(save_api_key(*app, "keyed", "sk-keyed"));
  ASSERT_TRUE(save_api_key(*app, "mine", "sk-unused"));
  ASSERT_TRUE(save_api_key(*app, "anthropic", "sk-ant"));

  struct Case {
    std::string provider;
    std::optional<std::string> authorization;
  } cases[] = {
      {"keyed", "Bearer sk-keyed"},    // requires a key, one is stored
      {"mine", std::nullopt},          // needs none: the stored key stays unused
      {"openai", std::nullopt},        // needs one, none stored: sent without
      {"anthropic", "Bearer sk-ant"},  // every family gets the same GET
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    auto result = fetch_provider_models(*app, c.provider);
    ASSERT_TRUE(result) << result.error();
    // The server keeps the requests of earlier cases, so the last one belongs to this call.
    const auto request = server.requests().back();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/v1/models");
    EXPECT_EQ(request.has_header("Authorization"), c.authorization.has_value());
    if (c.authorization) {
      EXPECT_EQ(request.header("Authorization"), *c.authorization);
    }
  }
}

TEST_F(EndpointTest, ModelListOfAnUnknownProviderMakesNoRequest) {
  auto result = fetch_provider_models(*app, "nobody");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Unknown provider: nobody");
  // The id is rejected before anything is sent.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace pv
