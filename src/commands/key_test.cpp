#include "commands/key_test.hpp"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/provider_catalogue.hpp"
#include "commands/response_text.hpp"
#include "commands/service_options.hpp"
#include "framework/json_parse.hpp"
#include "framework/log.hpp"
#include "framework/utf8.hpp"
#include "providers/anthropic.hpp"
#include "providers/google.hpp"
#include "providers/http_client.hpp"
#include "providers/openai.hpp"

namespace pv {
namespace {

using namespace std::chrono_literals;
namespace rt = response_text;

bool is_2xx(long status) {
  return status >= 200 && status <= 299;
}

// The scheme, host and port of a built-in provider's fixed API host, from the resolved provider's
// base URL, so the host names live in the catalogue alone (and a test's loopback server reaches
// these requests too).
std::string api_origin(const ProviderInfo& info) {
  return std::string(rt::origin_of(info.base_url));
}

// What the rejected response said, for the log line and the rejection: the extracted message, or
// a short note when the body was too large to read; never the key.
std::string rejection_message(const rt::ProbedResponse& response, std::string_view key) {
  std::string message;
  if (response.body_over_limit) {
    message = "error body larger than 8 MiB";
  } else if (response.body_error) {
    message = "";  // an unreadable body counts as an empty one
  } else {
    message = extract_error_message(response.body);
  }
  return rt::redact_secret(std::move(message), key);
}

// The raw body as the substring rules read it; an unreadable body is empty.
std::string_view raw_body(const rt::ProbedResponse& response) {
  return response.body_error ? std::string_view() : std::string_view(response.body);
}

// Builds the client and sends the request; the body is read only for rejected statuses.
tl::expected<rt::ProbedResponse, std::string> send(const HttpRequest& request,
                                                   std::chrono::milliseconds timeout,
                                                   std::string_view unreachable_prefix,
                                                   const std::function<bool(long)>& accepted) {
  auto client = HttpClient::create(HttpClient::with_timeout(timeout));
  if (!client) return tl::unexpected("HTTP client error: " + client.error());
  auto response = rt::probe(
      **client, request, [&](long status) { return !accepted(status); }, key_test::kMaxErrorBody);
  if (!response) return tl::unexpected(std::string(unreachable_prefix) + response.error().message);
  return std::move(*response);
}

Result<bool> grok_test(const ProviderInfo& info, const std::string& key,
                       std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.method = "GET";
  request.url = api_origin(info) + "/v1/models";
  request.headers = {{"Authorization", "Bearer " + key}};
  request.redact = {key};
  auto sent = send(request, timeout, "Cannot reach xAI API: ", is_2xx);
  if (!sent) return fail(sent.error());
  if (is_2xx(sent->status)) return true;
  const std::string_view raw = raw_body(*sent);
  if (sent->status == 403 && (raw.find("credit") != std::string_view::npos ||
                              raw.find("license") != std::string_view::npos)) {
    log::error(key_test::kLogTarget, "[grok::test] {}", key_test::kNoCreditsText);
    return fail(std::string(key_test::kNoCreditsText));
  }
  std::string message = rejection_message(*sent, key);
  log::error(key_test::kLogTarget, "[grok::test] HTTP {} \u2014 {}", sent->status, message);
  return fail(std::move(message));
}

Result<bool> openai_test(const ProviderInfo& info, const std::string& key,
                         std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.method = "GET";
  request.url = info.base_url + "/models";
  if (!key.empty()) request.headers = {{"Authorization", "Bearer " + key}};
  request.redact = {key};
  auto sent = send(request, timeout, "Connection failed: ", is_2xx);
  if (!sent) return fail(sent.error());
  if (is_2xx(sent->status)) return true;
  std::string message = rejection_message(*sent, key);
  log::error(openai::kLogTarget, "[openai::test] HTTP {} \u2014 {}", sent->status, message);
  return fail(std::move(message));
}

Result<bool> anthropic_test(const ProviderInfo& info, const std::string& key,
                            std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.method = "POST";
  request.url = api_origin(info) + "/v1/messages";
  request.headers = {{"Content-Type", "application/json"},
                     {"x-api-key", key},
                     {"anthropic-version", "2023-06-01"}};
  // nlohmann::json keeps object keys in byte order, and dump() writes compact text.
  nlohmann::json body;
  body["max_tokens"] = 1;
  body["messages"] = nlohmann::json::array({{{"content", "hi"}, {"role", "user"}}});
  body["model"] = "claude-3-haiku-20240307";
  request.body = body.dump();
  request.redact = {key};
  // 429 (rate limited) and 400 naming the model both prove the key was accepted; 400 needs its
  // body, so only the statuses below are decided without reading it.
  auto decided_without_body = [](long status) { return is_2xx(status) || status == 429; };
  auto sent = send(request, timeout, "Connection failed: ", decided_without_body);
  if (!sent) return fail(sent.error());
  if (decided_without_body(sent->status)) return true;
  if (sent->status == 400 && raw_body(*sent).find("model") != std::string_view::npos) return true;
  std::string message = rejection_message(*sent, key);
  if (sent->status == 401) {
    log::error(anthropic::kLogTarget, "[anthropic::test] HTTP 401 \u2014 {}", message);
  } else if (sent->status == 403) {
    log::error(anthropic::kLogTarget, "[anthropic::test] HTTP 403 \u2014 {}", message);
  } else {
    log::error(anthropic::kLogTarget, "[anthropic::test] HTTP {} \u2014 {}", sent->status, message);
  }
  return fail(std::move(message));
}

Result<bool> google_test(const ProviderInfo& info, const std::string& key,
                         std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.method = "GET";
  // The key goes into the query verbatim; the client keeps the query out of its descriptions and
  // nothing here writes the URL anywhere.
  request.url = api_origin(info) + "/v1beta/models?key=" + key;
  request.redact = {key};
  auto sent = send(request, timeout, "Connection failed: ", is_2xx);
  if (!sent) return fail(sent.error());
  if (is_2xx(sent->status)) return true;
  std::string message = rejection_message(*sent, key);
  log::error(google::kLogTarget, "[google::test] HTTP {} \u2014 {}", sent->status, message);
  return fail(std::move(message));
}

}  // namespace

Result<bool> test_api_key(App& app, const std::string& provider, const std::string& key) {
  log::info(key_test::kLogTarget, "[test_api_key] Testing key for provider: {}", provider);
  auto info = resolve_provider(app, provider);
  if (!info) return fail("Unknown provider: " + provider);
  const auto options = service_options(app);
  if (provider == "grok") return grok_test(*info, key, options->xai_key_test_timeout);
  switch (info->kind) {
    case ProviderKind::Google:
      return google_test(*info, key, options->key_test_timeout);
    case ProviderKind::Anthropic:
      return anthropic_test(*info, key, options->key_test_timeout);
    case ProviderKind::OpenAiCompatible:
      break;
  }
  return openai_test(*info, key, options->key_test_timeout);
}

std::string extract_error_message(std::string_view body) {
  const std::string text = utf8::to_valid(body);
  auto parsed = parse_json(text);
  if (!parsed.is_discarded() && parsed.is_object()) {
    if (auto error = parsed.find("error"); error != parsed.end() && error->is_object()) {
      if (auto message = error->find("message"); message != error->end() && message->is_string()) {
        return message->get<std::string>();
      }
    }
    if (auto message = parsed.find("message"); message != parsed.end() && message->is_string()) {
      return message->get<std::string>();
    }
    if (auto error = parsed.find("error"); error != parsed.end() && error->is_string()) {
      return error->get<std::string>();
    }
  }
  return std::string(rt::trim_white_space(text));
}

}  // namespace pv
