#pragma once
// Turning the bytes of a server's response into texts the program may show, log and hand to the
// page: always valid UTF-8, trimmed or cut by characters (never inside one), and free of the API
// key that went out with the request.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "providers/http_client.hpp"

namespace pv::response_text {

// What `probe` got back: the status and, when the caller wanted it, the body's first bytes.
struct ProbedResponse {
  long status = 0;
  std::string body;                     // raw bytes, at most the limit
  bool body_over_limit = false;         // more bytes followed; reading stopped there
  std::optional<HttpError> body_error;  // the body failed after the head (a time-out included)
};

// Sends `request` and reads the body only when `wants_body(status)` says so, keeping at most
// `limit` bytes: a body that is not wanted, or its bytes past the limit, are never read, so an
// endless or huge answer costs neither time nor memory. The error is a failure before the head.
tl::expected<ProbedResponse, HttpError> probe(HttpClient& client, const HttpRequest& request,
                                              const std::function<bool(long status)>& wants_body,
                                              std::size_t limit);

// Scheme, host and port of `url` ("https://api.example.com/v1" gives "https://api.example.com").
std::string_view origin_of(std::string_view url);

// `text` (valid UTF-8) without Unicode White_Space at either end; the inside is left alone.
std::string_view trim_white_space(std::string_view text);

// The first `count` characters (Unicode scalar values) of `text` (valid UTF-8), or all of it.
std::string_view first_characters(std::string_view text, std::size_t count);

// The number of bytes needed to hold at least `count` whole characters of any UTF-8 text that is
// longer: reading that many bytes of a body is enough to cut its first `count` characters.
constexpr std::size_t bytes_for_characters(std::size_t count) {
  return count * 4 + 3;
}

// The key is taken out of these texts with the client's `redact_secret` (http_client.hpp).

}  // namespace pv::response_text
