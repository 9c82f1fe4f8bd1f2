#pragma once
// What the families' API-key tests share: one request through a short-lived client bounded in
// total, the body read only for the statuses that need it, and the rejection's message without
// the key.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "framework/result.hpp"
#include "providers/http_client.hpp"
#include "providers/provider_info.hpp"
#include "providers/response_text.hpp"

namespace pv {

// The message of a provider's error body: error.message, else message, else error (the first
// that is a JSON string); a body that is not JSON, or has none of them, gives the body itself
// without white space at its ends. The body is decoded as UTF-8 (bad bytes become U+FFFD).
std::string extract_error_message(std::string_view body);

namespace key_probe {

// An error body is read up to this size; a larger one is reported as too large.
inline constexpr std::size_t kMaxErrorBody = 8u << 20;

inline bool is_2xx(long status) {
  return status >= 200 && status <= 299;
}

// The scheme, host and port of the provider's base URL: the services whose key test asks a
// fixed path of their host reach it from the catalogue's URL (or a test's loopback server).
std::string api_origin(const ProviderInfo& provider);

// Builds the client and sends the request; the body is read only when `accepted` says no. The
// error is "HTTP client error: {}", or `unreachable_prefix` and the client's failure.
tl::expected<response_text::ProbedResponse, std::string> send(
    const HttpRequest& request, std::chrono::milliseconds timeout,
    std::string_view unreachable_prefix, const std::function<bool(long status)>& accepted);

// The rejection of a key: what the response said (the extracted message, or a short note when
// the body was too large to read; never the key), logged at error level under `log_target` as
// "{log_prefix}HTTP {status} — {message}", and returned as the error.
Result<bool> reject(const response_text::ProbedResponse& response, std::string_view key,
                    std::string_view log_target, std::string_view log_prefix);

// The raw body as the substring rules read it; an unreadable body is empty.
std::string_view raw_body(const response_text::ProbedResponse& response);

}  // namespace key_probe
}  // namespace pv
