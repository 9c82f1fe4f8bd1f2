/*
 * Runs the one request of a provider's key test and turns a refused answer into an error text
 * without the key. A family calls `send` with a predicate for the statuses it accepts, judges the
 * returned status itself, and hands a refusal to `reject`, which extracts the message, redacts it,
 * logs it and returns it as the error. Nothing is kept between calls.
 */
#include "providers/key_probe.hpp"

#include <utility>

#include "framework/json_parse.hpp"
#include "framework/log.hpp"
#include "framework/utf8.hpp"

namespace pv {

namespace rt = response_text;

// The nested message wins over the flat ones: {"error":{"message":"bad key"},"message":"x"} gives
// "bad key", while {"error":"denied"} falls through to the last check and gives "denied".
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

namespace key_probe {
namespace {

std::string rejection_message(const rt::ProbedResponse& response, std::string_view key) {
  std::string message;
  if (response.body_over_limit) {
    message = "error body larger than 8 MiB";
  } else if (response.body_error) {
    message = "";  // an unreadable body counts as an empty one
  } else {
    message = extract_error_message(response.body);
  }
  // Redaction comes after extraction, so it also covers a key that the provider echoes in its
  // message.
  return redact_secret(std::move(message), key);
}

}  // namespace

std::string api_origin(const ProviderInfo& provider) {
  return std::string(rt::origin_of(provider.base_url));
}

tl::expected<rt::ProbedResponse, std::string> send(const HttpRequest& request,
                                                   std::chrono::milliseconds timeout,
                                                   std::string_view unreachable_prefix,
                                                   const std::function<bool(long)>& accepted) {
  auto client = HttpClient::create(HttpClient::with_timeout(timeout));
  if (!client) return tl::unexpected("HTTP client error: " + client.error());
  // The lambda answers whether to read the body, hence the negation: an accepted 200 skips it, a
  // refused 401 reads it.
  auto response = rt::probe(
      **client, request, [&](long status) { return !accepted(status); }, kMaxErrorBody);
  if (!response) return tl::unexpected(std::string(unreachable_prefix) + response.error().message);
  return std::move(*response);
}

Result<bool> reject(const rt::ProbedResponse& response, std::string_view key,
                    std::string_view log_target, std::string_view log_prefix) {
  std::string message = rejection_message(response, key);
  log::error(log_target, "{}HTTP {} \u2014 {}", log_prefix, response.status, message);
  return fail(std::move(message));
}

std::string_view raw_body(const rt::ProbedResponse& response) {
  // The view points into `response`, which must outlive it.
  return response.body_error ? std::string_view() : std::string_view(response.body);
}

}  // namespace key_probe
}  // namespace pv
