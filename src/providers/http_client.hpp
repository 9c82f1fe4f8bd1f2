#pragma once
// The program's HTTP client over libcurl.
//
// One pooled client (`HttpClient::shared_options()`) carries every chat request: idle connections
// are kept per host (at most 5, for at most 90 s), TCP keep-alive probes start after 60 s and no
// overall time-out applies, so a stream lasts as long as the server keeps it open. The key test,
// the endpoint test and the model list build short-lived clients of their own with a total
// time-out (`HttpClientOptions::total_timeout`).
//
// Every failure is classified (refused or unreachable while connecting, timed out, other) and
// described in a text that never carries the request's query string, a user and password in its
// URL, or any text listed in `HttpRequest::redact` (API keys travel in Gemini's query string).
//
// Redirects are followed (up to 10) only while they stay at the scheme, host and port the
// request was made to; one to another origin fails the request before anything is sent there,
// so no key in a header or the query reaches a server it was not meant for.
//
// All calls block the calling thread; they run inside the task of one command on the runtime.
// One client may be used from several threads at once.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "framework/result.hpp"

namespace pv {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kMinRedactLength = 8;

// `text` with every occurrence of `secret` replaced by "[redacted]". Secrets shorter than
// kMinRedactLength bytes are left alone: replacing a one-letter "key" would mangle every word.
std::string redact_secret(std::string text, std::string_view secret);

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST", "HEAD" (any other verb is sent as given)
  std::string url;
  HttpHeaders headers;  // sent in this order
  std::string body;     // sent when not empty, or always for POST
  // Texts (API keys) that must never appear in a failure description; each one of
  // kMinRedactLength bytes or more is replaced by "[redacted]" (a shorter text would mangle
  // ordinary words, and the query string that carries a key is cut out anyway).
  std::vector<std::string> redact;
};

enum class HttpFailureKind {
  Connect,  // refused, unreachable, or a host name that does not resolve
  Timeout,  // the client's total time-out (or connect time-out) ran out
  Other,    // anything else: TLS, an invalid URL, a connection dropped mid-body, ...
};

struct HttpError {
  HttpFailureKind kind = HttpFailureKind::Other;
  // English description, e.g. "error sending request for url (http://127.0.0.1:9/v1/models):
  // Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server". Query strings
  // and redacted texts are cut out.
  std::string message;
  // The final status when the response head had arrived before the failure; 0 otherwise.
  long status = 0;
  bool after_head() const { return status != 0; }
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // Set when the head arrived but reading the body failed (a time-out while reading included);
  // `body` then holds what had arrived.
  std::optional<HttpError> body_error;
};

// Callbacks of a streamed response. `on_head` runs once with the final status before any body
// byte (also for an empty body); `on_body` runs for every piece of the body as curl delivers it
// and returns false to stop reading (the rest of the body is never read). Both run on the
// calling thread.
struct HttpStreamHandlers {
  std::function<void(long status)> on_head;
  std::function<bool(std::string_view bytes)> on_body;
  // Optional: called after every round of the transfer, at least every 50 ms also while no data
  // arrives; false stops reading like a false from on_body.
  std::function<bool()> on_progress;
};

struct HttpStreamEnd {
  long status = 0;
  bool stopped = false;      // on_body returned false
  std::string content_type;  // the response's Content-Type header, empty when it had none
};

struct HttpClientOptions {
  // Total bound on one request (connecting, sending and reading the whole body); none: unbounded.
  std::optional<std::chrono::milliseconds> total_timeout;
  std::size_t max_idle_per_host = 5;
  std::chrono::seconds idle_timeout{90};
  std::chrono::seconds tcp_keepalive{60};
};

class HttpClient {
 public:
  // The shared chat client: 5 idle connections per host, 90 s idle, keep-alive 60 s, no total
  // time-out.
  static HttpClientOptions shared_options();
  // A short-lived client with a total time-out.
  static HttpClientOptions with_timeout(std::chrono::milliseconds total);

  // Touches no curl function, so it never waits for the library to load; when libcurl cannot be
  // loaded or set up, every request fails with the reason (HttpFailureKind::Other).
  static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options = shared_options());

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientOptions& options() const;

  // A plain request: the whole body is read. A failure before the response head is the error;
  // after the head it is `HttpResponse::body_error`. `max_body` bounds what is kept of the body
  // (reading stops there without an error).
  tl::expected<HttpResponse, HttpError> send(const HttpRequest& request,
                                             std::size_t max_body = 64u << 20);

  // A streamed request: see HttpStreamHandlers. The error carries `status` != 0 when the head had
  // arrived (a failing body chunk).
  tl::expected<HttpStreamEnd, HttpError> stream(const HttpRequest& request,
                                                HttpStreamHandlers handlers);

  // Stops every transfer of every client, now and later, as if its on_body had returned false
  // (for the program's exit: no request may keep it waiting).
  static void stop_all_transfers();

  // Idle connections currently kept (for tests and diagnostics).
  std::size_t idle_connections() const;

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "401 Unauthorized", "429 Too Many Requests"; "<unknown status code>" in place of the phrase
// for a code without a standard reason phrase ("599 <unknown status code>").
std::string http_status_text(long status);

// The URL without its query string and fragment, and with "[redacted]" in place of a user and
// password before the host, for texts that may be shown or logged.
std::string redact_url(std::string_view url);

}  // namespace pv
