/*
 * Sends a GET to a server's "/models" path and turns the outcome into a value or one line of error
 * text. Both commands build a client, hand the request to rt::probe with a status predicate and a
 * byte limit, then judge transport failure, status and body in that order. The predicate picks the
 * answers whose body matters: errors for the endpoint test, successes for the model list. No state
 * is kept between calls.
 */
#include "commands/endpoint_test.hpp"

#include <cstdint>
#include <utility>

#include "commands/api_keys.hpp"
#include "commands/provider_catalogue.hpp"
#include "commands/service_options.hpp"
#include "framework/json_parse.hpp"
#include "framework/utf8.hpp"
#include "providers/http_client.hpp"
#include "providers/response_text.hpp"

namespace pv {
namespace {

namespace rt = response_text;

bool is_2xx(long status) {
  return status >= 200 && status <= 299;
}

constexpr std::string_view kRefused = "Connection refused \u2014 is the server running?";

// nlohmann's description without its "[json.exception.parse_error.101] " tag, as valid UTF-8
// (the "last read" part quotes the body).
std::string describe_parse_error(const nlohmann::json::exception& e) {
  // The view points into the exception's own text, so `e` must outlive its use.
  // "[json.exception.out_of_range.406] number overflow" becomes "number overflow"; text without
  // the tag is kept whole.
  std::string_view what = e.what();
  if (auto tag_end = what.find("] ");
      what.starts_with("[json.exception.") && tag_end != std::string_view::npos) {
    what.remove_prefix(tag_end + 2);
  }
  return utf8::to_valid(what);
}

}  // namespace

// "host/v1//" gives "host/v1/models"; an empty URL, or one of slashes alone, gives just "/models".
std::string models_endpoint(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + "/models";
}

// Odd shapes are not errors: a value that is no array gives an empty list, and
// [{"id":"a"},{"id":7},"b"] gives only "a". Duplicates are kept.
std::vector<std::string> collect_model_ids(const nlohmann::json& data) {
  std::vector<std::string> ids;
  if (!data.is_array()) return ids;
  for (const auto& element : data) {
    if (!element.is_object()) continue;
    auto id = element.find("id");
    if (id != element.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

// The result is true or an error, never false.
Result<bool> test_custom_provider(App& app, const std::string& base_url) {
  auto client =
      HttpClient::create(HttpClient::with_timeout(service_options(app)->endpoint_test_timeout));
  if (!client) return fail("HTTP client error: " + client.error());

  HttpRequest request;
  request.method = "GET";
  request.url = models_endpoint(base_url);
  // Only the first 200 characters of an error body are shown, so only that much is read.
  auto response = rt::probe(
      **client, request, [](long status) { return !is_2xx(status); },
      rt::bytes_for_characters(endpoint_test::kErrorBodyCharacters));
  if (!response) {
    switch (response.error().kind) {
      case HttpFailureKind::Connect:
        return fail(std::string(kRefused));
      case HttpFailureKind::Timeout:
        return fail("Connection timed out \u2014 check the URL and port");
      case HttpFailureKind::Other:
        break;
    }
    return fail("Connection failed: " + response.error().message);
  }
  if (is_2xx(response->status)) return true;

  // A body that failed while reading counts as empty; a cut one is cut again by characters.
  std::string body = response->body_error ? std::string() : utf8::to_valid(response->body);
  return fail("Server returned HTTP " + std::to_string(response->status) + " \u2014 " +
              std::string(rt::first_characters(body, endpoint_test::kErrorBodyCharacters)));
}

Result<std::vector<std::string>> fetch_provider_models(App& app, const std::string& provider_id) {
  // Resolved first, so an unknown id fails before a client is built or a key is loaded.
  auto provider = resolve_provider(app, provider_id);
  if (!provider) return fail("Unknown provider: " + provider_id);

  auto client =
      HttpClient::create(HttpClient::with_timeout(service_options(app)->model_list_timeout));
  if (!client) return fail("HTTP client error: " + client.error());

  HttpRequest request;
  request.method = "GET";
  request.url = models_endpoint(provider->base_url);
  if (provider->requires_key) {
    // A key that cannot be loaded is left out: the server's refusal then says what is wrong.
    if (auto key = load_api_key(app, provider_id)) {
      request.headers = {{"Authorization", "Bearer " + *key}};
      request.redact = {*key};
    }
  }

  auto response = rt::probe(**client, request, is_2xx, endpoint_test::kMaxModelListBody);
  if (!response) {
    switch (response.error().kind) {
      case HttpFailureKind::Connect:
        return fail(std::string(kRefused));
      case HttpFailureKind::Timeout:
        return fail("Request timed out");
      case HttpFailureKind::Other:
        break;
    }
    return fail("Request failed: " + response.error().message);
  }
  // The status comes first because the predicate asked for the body of 2xx answers only; any other
  // answer is reported by its number alone.
  if (!is_2xx(response->status)) return fail("HTTP " + std::to_string(response->status));
  if (response->body_error) return fail("Invalid JSON: " + response->body_error->message);
  // A cut list must stop here, since parsing it would report a misleading syntax error. The text
  // spells out kMaxModelListBody (8u << 20 bytes), so the two change together.
  if (response->body_over_limit) return fail("Invalid JSON: response body larger than 8 MiB");

  nlohmann::json parsed;
  try {
    parsed = parse_json_or_throw(response->body);
  } catch (const nlohmann::json::exception& e) {  // a parse error, or a number beyond a double
    return fail("Invalid JSON: " + describe_parse_error(e));
  }
  // JSON that parses but has no "data" member, such as [] or {}, counts as an empty model list,
  // not as a failure.
  if (!parsed.is_object()) return std::vector<std::string>{};
  auto data = parsed.find("data");
  if (data == parsed.end()) return std::vector<std::string>{};
  return collect_model_ids(*data);
}

}  // namespace pv
