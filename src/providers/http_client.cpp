#include "providers/http_client.hpp"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <cctype>
#include <deque>
#include <exception>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "framework/curl_library.hpp"

namespace pv {
namespace {

std::once_flag g_curl_init;
std::atomic<bool> g_stop_all{false};

// How often a running transfer looks at its stop conditions while no data arrives.
constexpr std::chrono::milliseconds kProgressTick{50};
CURLcode g_curl_init_code = CURLE_OK;

void init_curl_once() {
  std::call_once(g_curl_init, [] { g_curl_init_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<void> set_up_curl() {
  if (auto loaded = curl_library(); !loaded) return loaded;
  init_curl_once();
  if (g_curl_init_code != CURLE_OK) return fail(curl_easy_strerror(g_curl_init_code));
  return {};
}

// The pool key: scheme, host and port as written in the URL (before any path or query).
std::string host_key(std::string_view url) {
  const auto scheme_end = url.find("://");
  const std::size_t host_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const auto host_end = url.find_first_of("/?#", host_start);
  return std::string(url.substr(0, host_end));
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Where the authority of `url` begins and ends (after "scheme://", before the path, query or
// fragment); the whole text counts as authority when it has no scheme.
std::pair<std::size_t, std::size_t> authority_span(std::string_view url) {
  const auto scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const auto end = url.find_first_of("/?#", start);
  return {start, end == std::string_view::npos ? url.size() : end};
}

// The "user:password" before the host, or nothing.
std::string_view userinfo_of(std::string_view url) {
  const auto [start, end] = authority_span(url);
  const auto at = url.substr(start, end - start).rfind('@');
  return at == std::string_view::npos ? std::string_view() : url.substr(start, at);
}

// Cuts the URL's query, its user and password, and every secret out of a text that may be shown
// or logged.
std::string scrub(std::string text, const HttpRequest& request) {
  replace_all(text, request.url, redact_url(request.url));
  const auto query = request.url.find('?');
  if (query != std::string::npos && query + 1 < request.url.size()) {
    replace_all(text, std::string_view(request.url).substr(query + 1), "");
  }
  if (const auto userinfo = userinfo_of(request.url); !userinfo.empty()) {
    // The URL written some other way (without its query, say), and the bare password.
    replace_all(text, std::string(userinfo) + "@", "[redacted]@");
    text = redact_secret(std::move(text), userinfo);
    if (const auto colon = userinfo.find(':'); colon != std::string_view::npos) {
      text = redact_secret(std::move(text), userinfo.substr(colon + 1));
    }
  }
  for (const auto& secret : request.redact) text = redact_secret(std::move(text), secret);
  return text;
}

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Scheme, host and port of an absolute URL, the port filled in when the scheme implies it
// ("http://Example.com/x" gives "http://example.com:80"); nothing when curl cannot read it.
std::optional<std::string> url_origin(CURLU* url) {
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  std::optional<std::string> origin;
  if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    std::string lower_host = host;
    for (char& c : lower_host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    origin = fmt::format("{}://{}:{}", scheme, lower_host, port);
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  return origin;
}

// Where a redirect from `from` to `location` (absolute or relative) leads: the target written
// out and its origin.
struct RedirectTarget {
  std::string url;
  std::optional<std::string> origin;
};

RedirectTarget resolve_redirect(const char* from, std::string_view location) {
  const std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;
  RedirectTarget target{std::string(location), std::nullopt};
  if (!url ||
      curl_url_set(url.get(), CURLUPART_URL, from, flags | CURLU_GUESS_SCHEME) != CURLUE_OK) {
    return target;
  }
  // Set on a handle that holds a URL, a relative one is resolved against it, as curl does.
  const std::string text(location);
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) return target;
  char* full = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &full, 0) == CURLUE_OK) target.url = full;
  curl_free(full);
  target.origin = url_origin(url.get());
  return target;
}

std::optional<std::string> origin_of_url(const char* text) {
  const std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text,
                           CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  return url_origin(url.get());
}

bool header_named(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

HttpFailureKind classify(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpFailureKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailureKind::Timeout;
    default:
      return HttpFailureKind::Other;
  }
}

bool valid_header_text(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// State shared with curl's write callback during one transfer.
struct Transfer {
  CURL* handle = nullptr;
  HttpStreamHandlers* handlers = nullptr;
  bool head_sent = false;
  bool stopped = false;
  std::exception_ptr failure;  // rethrown once curl has returned
  // Redirects are followed only to the origin the request was made to: curl drops only
  // Authorization and Cookie on its way elsewhere, and a provider's key travels in headers of
  // its own (x-api-key) or in the query string.
  std::optional<std::string> origin;  // taken at the first header line, before any redirect
  long head_status = 0;               // of the response whose head is being read
  std::string refused_redirect;       // the target of a redirect to another origin, redacted

  void send_head() {
    if (head_sent) return;
    head_sent = true;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (handlers->on_head) handlers->on_head(status);
  }
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  try {
    transfer->send_head();
    if (transfer->handlers->on_body &&
        !transfer->handlers->on_body(std::string_view(data, bytes))) {
      transfer->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } catch (...) {
    // Never let an exception unwind through curl's C frames.
    transfer->failure = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return bytes;
}

// Every header line of every response, a redirect's included (curl calls this before it follows
// one): a redirect to another origin ends the transfer before anything is sent there.
size_t read_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  char* current = nullptr;
  curl_easy_getinfo(transfer->handle, CURLINFO_EFFECTIVE_URL, &current);
  if (!transfer->origin && current) transfer->origin = origin_of_url(current);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 307 Temporary Redirect", "HTTP/2 302"
    transfer->head_status = 0;
    const auto blank = line.find(' ');
    if (blank != std::string_view::npos) {
      for (std::size_t i = blank + 1;
           i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
        transfer->head_status = transfer->head_status * 10 + (line[i] - '0');
      }
    }
  } else if (transfer->head_status >= 300 && transfer->head_status <= 399 &&
             header_named(line, "location") && current) {
    const auto location = trimmed(line.substr(std::string_view("location:").size()));
    if (!location.empty()) {
      const RedirectTarget target = resolve_redirect(current, location);
      if (!target.origin || !transfer->origin || *target.origin != *transfer->origin) {
        transfer->refused_redirect = redact_url(target.url);
        return 0;  // curl ends the transfer with a write error
      }
    }
  }
  return line.size();
}

// One round of the transfer loop: the stop test and the caller's progress check.
bool keep_going(Transfer& transfer) {
  if (transfer.stopped || transfer.failure) return false;
  if (g_stop_all.load(std::memory_order_relaxed)) {
    transfer.stopped = true;
    return false;
  }
  try {
    if (transfer.handlers->on_progress && !transfer.handlers->on_progress()) {
      transfer.stopped = true;
      return false;
    }
  } catch (...) {
    transfer.failure = std::current_exception();
    return false;
  }
  return true;
}

// Runs the transfer of `handle` on its own multi handle instead of curl_easy_perform, whose
// wait for the socket lasts up to a second: here the stop test runs at least every
// kProgressTick, also while the server sends nothing.
CURLcode perform(CURLM* multi, CURL* handle, Transfer& transfer) {
  if (curl_multi_add_handle(multi, handle) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    bool done = false;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
        result = message->data.result;
        done = true;
      }
    }
    if (done) break;
    if (!keep_going(transfer)) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(kProgressTick.count()), nullptr) !=
        CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(multi, handle);
  return result;
}

}  // namespace

struct HttpClient::Impl {
  HttpClientOptions options;
  // Made by the first request, which may have to wait for the library: a client is made during
  // start-up, which must not.
  std::once_flag share_once;
  Result<void> share_ready;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  Result<void> ready() {
    std::call_once(share_once, [this] { share_ready = make_share(); });
    return share_ready;
  }

  Result<void> make_share() {
    if (auto set_up = set_up_curl(); !set_up) return set_up;
    share = curl_share_init();
    if (!share) return fail("cannot create the connection share");
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    // Connections stay with the pooled easy handles (so the per-host idle bound is exact); name
    // look-ups and TLS sessions are shared by all of them.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return {};
  }

  // An easy handle with the multi handle that runs its transfers; the multi keeps the
  // connection between two transfers, as curl_easy_perform's own one would.
  struct Pair {
    CURL* handle = nullptr;
    CURLM* multi = nullptr;
  };
  struct Idle {
    Pair pair;
    std::chrono::steady_clock::time_point since;
  };
  mutable std::mutex pool_mutex;
  std::map<std::string, std::deque<Idle>> idle;

  ~Impl() {
    for (auto& [key, handles] : idle) {
      for (auto& entry : handles) cleanup(entry.pair);
    }
    if (share) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
  }

  static void cleanup(Pair pair) {
    if (pair.multi) curl_multi_cleanup(pair.multi);
    if (pair.handle) curl_easy_cleanup(pair.handle);
  }

  // An idle handle for the host (its connection may still be open), or a new one.
  Pair acquire(const std::string& key) {
    std::vector<Pair> expired;
    Pair pair;
    {
      std::lock_guard guard(pool_mutex);
      const auto now = std::chrono::steady_clock::now();
      for (auto it = idle.begin(); it != idle.end();) {
        auto& handles = it->second;
        while (!handles.empty() && now - handles.front().since >= options.idle_timeout) {
          expired.push_back(handles.front().pair);
          handles.pop_front();
        }
        it = handles.empty() ? idle.erase(it) : std::next(it);
      }
      auto it = idle.find(key);
      if (it != idle.end() && !it->second.empty()) {
        pair = it->second.back().pair;
        it->second.pop_back();
        if (it->second.empty()) idle.erase(it);
      }
    }
    for (Pair old : expired) cleanup(old);
    if (pair.handle) {
      curl_easy_reset(pair.handle);
      return pair;
    }
    pair.handle = curl_easy_init();
    pair.multi = curl_multi_init();
    if (!pair.handle || !pair.multi) {
      cleanup(pair);
      return {};
    }
    curl_multi_setopt(pair.multi, CURLMOPT_MAXCONNECTS, 1L);
    return pair;
  }

  void release(const std::string& key, Pair pair) {
    std::optional<Pair> dropped;
    if (options.max_idle_per_host == 0) {
      dropped = pair;
    } else {
      std::lock_guard guard(pool_mutex);
      auto& handles = idle[key];
      handles.push_back({pair, std::chrono::steady_clock::now()});
      if (handles.size() > options.max_idle_per_host) {
        dropped = handles.front().pair;
        handles.pop_front();
      }
    }
    if (dropped) cleanup(*dropped);
  }
};

HttpClientOptions HttpClient::shared_options() {
  return HttpClientOptions{};
}

HttpClientOptions HttpClient::with_timeout(std::chrono::milliseconds total) {
  HttpClientOptions options;
  options.total_timeout = total;
  // A short-lived client serves one call; there is nothing to keep idle for.
  options.max_idle_per_host = 0;
  return options;
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::options() const {
  return impl_->options;
}

std::size_t HttpClient::idle_connections() const {
  std::lock_guard guard(impl_->pool_mutex);
  std::size_t count = 0;
  for (const auto& [key, handles] : impl_->idle) count += handles.size();
  return count;
}

void HttpClient::stop_all_transfers() {
  g_stop_all.store(true);
}

tl::expected<HttpStreamEnd, HttpError> HttpClient::stream(const HttpRequest& request,
                                                          HttpStreamHandlers handlers) {
  auto describe = [&](std::string_view what) {
    return scrub(
        fmt::format("error sending request for url ({}): {}", redact_url(request.url), what),
        request);
  };
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_text(name) || !valid_header_text(value) || name.empty()) {
      return tl::unexpected(
          HttpError{HttpFailureKind::Other, describe("builder error: invalid header value"), 0});
    }
  }

  if (auto ready = impl_->ready(); !ready) {
    return tl::unexpected(HttpError{HttpFailureKind::Other, describe(ready.error()), 0});
  }
  const std::string key = host_key(request.url);
  const Impl::Pair pair = impl_->acquire(key);
  CURL* handle = pair.handle;
  if (!handle) {
    return tl::unexpected(
        HttpError{HttpFailureKind::Other, describe("cannot create a transfer"), 0});
  }

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next) {
      (void)header_list.release();
      header_list.reset(next);
    }
  };
  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    std::string line = name;
    if (value.empty()) {
      line += ';';
    } else {
      line.append(": ").append(value);
    }
    add_header(line);
  }
  // Bodies go out at once, without waiting for a "100 Continue".
  add_header("Expect:");

  Transfer transfer;
  transfer.handle = handle;
  transfer.handlers = &handlers;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};

  const auto& options = impl_->options;
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_timeout.count()));
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.tcp_keepalive.count()));
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options.tcp_keepalive.count()));
  if (options.total_timeout) {
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout->count()));
  }
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer.data());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &read_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());
  if (request.method == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method == "POST") {
      curl_easy_setopt(handle, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
  }

  const CURLcode code = perform(pair.multi, handle, transfer);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  char* content_type = nullptr;
  curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &content_type);
  HttpStreamEnd end{status, transfer.stopped, content_type ? content_type : ""};
  // Detach what lives on this stack frame before the handle goes back to the pool.
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, nullptr);
  const std::string detail = error_buffer[0] != '\0' ? std::string(error_buffer.data()) : "";
  impl_->release(key, pair);

  if (transfer.failure) std::rethrow_exception(transfer.failure);
  if (!transfer.refused_redirect.empty()) {
    return tl::unexpected(HttpError{
        HttpFailureKind::Other,
        describe(fmt::format("redirected to {}, another server: redirects are followed only to "
                             "the same scheme, host and port",
                             transfer.refused_redirect)),
        0});
  }
  if (transfer.stopped) return end;
  if (code == CURLE_OK) {
    if (!transfer.head_sent && handlers.on_head) handlers.on_head(status);
    return end;
  }

  // curl's detail usually ends with the code's general text ("Failed to connect to 127.0.0.1 port
  // 9 after 0 ms: Couldn't connect to server"); then it says everything, and once.
  std::string what = curl_easy_strerror(code);
  // curl refuses a header field past its bound with this code and no detail; memory was never
  // short, and no body was being read.
  const bool head_too_large = code == CURLE_OUT_OF_MEMORY && !transfer.head_sent;
  if (head_too_large) {
    what = fmt::format("a header field is larger than {} KiB, more than curl accepts",
                       CURL_MAX_HTTP_HEADER / 1024);
  } else if (detail.find(what) != std::string::npos) {
    what = detail;
  } else if (!detail.empty()) {
    what += ": " + detail;
  }
  HttpError error;
  error.kind = classify(code);
  error.status = status;
  if (status != 0) {
    if (!transfer.head_sent && handlers.on_head) handlers.on_head(status);
    error.message = scrub(fmt::format("{}: {}",
                                      head_too_large ? "error reading the response head"
                                                     : "error decoding response body",
                                      what),
                          request);
  } else {
    error.message = describe(what);
  }
  return tl::unexpected(std::move(error));
}

tl::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request,
                                                       std::size_t max_body) {
  HttpResponse response;
  HttpStreamHandlers handlers;
  handlers.on_head = [&](long status) { response.status = status; };
  handlers.on_body = [&](std::string_view bytes) {
    const std::size_t room = max_body - response.body.size();
    response.body.append(bytes.substr(0, room));
    return bytes.size() < room;
  };
  auto end = stream(request, std::move(handlers));
  if (!end) {
    if (!end.error().after_head()) return tl::unexpected(std::move(end.error()));
    response.status = end.error().status;
    response.body_error = std::move(end.error());
  } else {
    response.status = end->status;
  }
  return response;
}

std::string redact_secret(std::string text, std::string_view secret) {
  if (secret.size() >= kMinRedactLength) replace_all(text, secret, "[redacted]");
  return text;
}

std::string redact_url(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const auto userinfo = userinfo_of(url);
  if (userinfo.empty()) return std::string(url);
  const auto start = static_cast<std::size_t>(userinfo.data() - url.data());
  return fmt::format("{}[redacted]{}", url.substr(0, start), url.substr(start + userinfo.size()));
}

std::string http_status_text(long status) {
  static const std::map<long, std::string_view> phrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  const auto it = phrases.find(status);
  return fmt::format("{:03} {}", status,
                     it != phrases.end() ? it->second : "<unknown status code>");
}

}  // namespace pv
