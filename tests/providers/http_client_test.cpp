#include "providers/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "support/recording_server.hpp"

namespace pv {
namespace {

using namespace std::chrono_literals;

// A one-connection server that writes exactly the bytes it is given: for what cpp-httplib will
// not send (a body shorter than its Content-Length, a head and then silence) and to see the
// request as it was written on the wire.
class RawServer {
 public:
  RawServer(std::string reply, bool stall_after_reply) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this, reply = std::move(reply), stall_after_reply] {
      pollfd accept_poll{fd_, POLLIN, 0};
      while (!stop_ && ::poll(&accept_poll, 1, 20) == 0) {
      }
      if (stop_) return;
      const int client = ::accept(fd_, nullptr, nullptr);
      char buffer[4096];
      while (request_.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request_.append(buffer, static_cast<std::size_t>(n));
      }
      ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      while (stall_after_reply && !stop_) std::this_thread::sleep_for(5ms);
      ::close(client);
    });
  }
  ~RawServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/path"; }
  // The request as received (valid once the reply has been sent).
  const std::string& request() const { return request_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::string request_;
  std::thread thread_;
};

std::shared_ptr<HttpClient> pooled() {
  return HttpClient::create().value();
}

TEST(HttpClient, PlainRequestGivesStatusAndBodyAndSendsHeadersInOrder) {
  RawServer server("HTTP/1.1 201 Created\r\nContent-Length: 5\r\n\r\nhello", false);
  auto client = pooled();
  HttpRequest request{
      .method = "POST",
      .url = server.url(),
      .headers = {{"X-First", "1"}, {"x-api-key", ""}, {"Authorization", "Bearer "}},
      .body = "{}"};
  auto response = client->send(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "hello");
  EXPECT_FALSE(response->body_error);
  const std::string& wire = server.request();
  EXPECT_EQ(wire.rfind("POST /path HTTP/1.1\r\n", 0), 0u) << wire;
  // An empty value is still sent, and the order is kept.
  const auto first = wire.find("X-First: 1\r\n");
  const auto empty = wire.find("x-api-key:\r\n");
  const auto bearer = wire.find("Authorization: Bearer \r\n");
  ASSERT_NE(first, std::string::npos) << wire;
  ASSERT_NE(empty, std::string::npos) << wire;
  ASSERT_NE(bearer, std::string::npos) << wire;
  EXPECT_LT(first, empty);
  EXPECT_LT(empty, bearer);
  EXPECT_EQ(wire.find("Expect:"), std::string::npos);
}

TEST(HttpClient, HeadRequestOnAReusedConnection) {
  test::RecordingServer server;
  server.respond(200, "body", "text/plain");
  auto client = pooled();
  ASSERT_TRUE(client->send({.url = server.url()}));
  // The pre-warming request: a HEAD on the pooled handle that just served a GET.
  auto head = client->send({.method = "HEAD", .url = server.url()});
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].method, "HEAD");
}

TEST(HttpClient, HeaderValueWithALineBreakIsRefusedBeforeSending) {
  test::RecordingServer server;
  auto response = pooled()->send(
      {.url = server.url(), .headers = {{"Authorization", "Bearer k\r\nX-Injected: 1"}}});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpFailureKind::Other);
  EXPECT_TRUE(server.requests().empty());
}

struct FailureCase {
  const char* name;
  std::function<std::string()> url;  // made when the case runs
  HttpFailureKind kind;
};

TEST(HttpClient, FailuresAreClassified) {
  test::SilentListener silent;
  const std::vector<FailureCase> cases = {
      {"refused", [] { return "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/"; },
       HttpFailureKind::Connect},
      {"never answers", [&] { return silent.url() + "/v1/models"; }, HttpFailureKind::Timeout},
      {"not a url", [] { return std::string("/models"); }, HttpFailureKind::Other},
      {"other scheme", [] { return std::string("file:///etc/passwd"); }, HttpFailureKind::Other},
  };
  auto client = HttpClient::create(HttpClient::with_timeout(300ms)).value();
  for (const auto& c : cases) {
    auto response = client->send({.url = c.url()});
    ASSERT_FALSE(response) << c.name;
    EXPECT_EQ(response.error().kind, c.kind) << c.name << ": " << response.error().message;
    EXPECT_FALSE(response.error().after_head()) << c.name;
    EXPECT_FALSE(response.error().message.empty()) << c.name;
  }
  // curl's general text and its detail, which already ends with it, say it once.
  auto refused = client->send({.url = cases[0].url()});
  ASSERT_FALSE(refused);
  const std::string& text = refused.error().message;
  const auto general = text.find("Couldn't connect to server");
  ASSERT_NE(general, std::string::npos) << text;
  EXPECT_EQ(text.find("Couldn't connect to server", general + 1), std::string::npos) << text;
  EXPECT_NE(text.find("Failed to connect to 127.0.0.1 port "), std::string::npos) << text;
}

TEST(HttpClient, FailureTextsCarryNeitherTheQueryNorSecrets) {
  const std::string url = "http://127.0.0.1:" + std::to_string(test::closed_port()) +
                          "/v1beta/models/m:streamGenerateContent?alt=sse&key=AIzaSECRET";
  auto response = pooled()->send({.url = url,
                                  .headers = {{"x-api-key", "sk-ant-SECRET2"}},
                                  .redact = {"AIzaSECRET", "sk-ant-SECRET2"}});
  ASSERT_FALSE(response);
  const auto& message = response.error().message;
  EXPECT_NE(message.find("/v1beta/models/m:streamGenerateContent"), std::string::npos) << message;
  EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
  EXPECT_EQ(message.find("alt=sse"), std::string::npos) << message;
  EXPECT_EQ(redact_url("https://h/p?key=1#f"), "https://h/p");
}

TEST(HttpClient, AUserAndPasswordInTheUrlAreNeverShown) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"http://alice:pa55word@host/v1", "http://[redacted]@host/v1"},
      {"https://token@host:8443/v1?key=1", "https://[redacted]@host:8443/v1"},
      {"http://a:b@c@host/v1", "http://[redacted]@host/v1"},
      {"alice:pw@host/v1", "[redacted]@host/v1"},
      {"http://host/v1/a@b", "http://host/v1/a@b"},
      {"http://host/v1?to=a@b", "http://host/v1"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.url), c.shown) << c.url;

  // Also where curl names the URL in its own words.
  const std::string url =
      "http://alice:pw@127.0.0.1:" + std::to_string(test::closed_port()) + "/v1/models?x=1";
  auto response = pooled()->send({.url = url});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message.find("pw"), std::string::npos) << response.error().message;
  EXPECT_NE(response.error().message.find("[redacted]@127.0.0.1:"), std::string::npos)
      << response.error().message;
}

// A provider's key travels in a header curl keeps on a redirect (x-api-key) or in the query, so
// a redirect is followed only to the origin the request was made to.
TEST(HttpClient, RedirectsAreFollowedOnlyWithinTheOrigin) {
  test::RecordingServer origin;
  test::RecordingServer other;
  other.respond(200, "leaked", "text/plain");
  const std::string same_port = std::to_string(origin.port());
  struct Case {
    int status;
    std::string location;
    bool followed;
  };
  const Case cases[] = {
      {307, "/moved", true},
      {302, "HTTP://127.0.0.1:" + same_port + "/moved", true},
      {307, other.url() + "/v1/messages?key=SECRET-KEY-1", false},
      {302, "//127.0.0.1:" + std::to_string(other.port()) + "/v1", false},
      {308, "http://localhost:" + same_port + "/moved", false},   // another host name
      {301, "https://127.0.0.1:" + same_port + "/moved", false},  // another scheme
      {303, "http://user:hunter2-pass@127.0.0.1:" + std::to_string(other.port()) + "/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    origin.respond([&](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/moved") {
        res.set_content("arrived", "text/plain");
      } else {
        res.set_redirect(c.location, c.status);
      }
    });
    const std::size_t before = origin.requests().size();
    auto response = pooled()->send({.method = "POST",
                                    .url = origin.url() + "/v1/messages?key=SECRET-KEY-1",
                                    .headers = {{"x-api-key", "sk-ant-SECRET-KEY-2"}},
                                    .body = "{}",
                                    .redact = {"SECRET-KEY-1", "sk-ant-SECRET-KEY-2"}});
    if (c.followed) {
      ASSERT_TRUE(response) << response.error().message;
      EXPECT_EQ(response->body, "arrived");
      EXPECT_EQ(origin.requests().size(), before + 2);
    } else {
      ASSERT_FALSE(response) << response->body;
      EXPECT_EQ(response.error().kind, HttpFailureKind::Other);
      EXPECT_FALSE(response.error().after_head());
      const auto& message = response.error().message;
      EXPECT_NE(message.find("redirected to "), std::string::npos) << message;
      EXPECT_NE(message.find("another server"), std::string::npos) << message;
      EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
      EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
      EXPECT_EQ(origin.requests().size(), before + 1);
    }
  }
  EXPECT_TRUE(other.requests().empty());
}

TEST(HttpClient, BodyFailureAfterTheHeadIsReportedWithTheStatus) {
  // The body ends before its announced length.
  RawServer server("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 100\r\n\r\nonly ten b", false);
  auto response = pooled()->send({.url = server.url()});
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 502);
  ASSERT_TRUE(response->body_error);
  EXPECT_EQ(response->body_error->kind, HttpFailureKind::Other);
  EXPECT_EQ(response->body, "only ten b");
}

TEST(HttpClient, TotalTimeOutCoversReadingTheBody) {
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nstart", true);
  auto client = HttpClient::create(HttpClient::with_timeout(300ms)).value();
  auto response = client->send({.url = server.url()});
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  ASSERT_TRUE(response->body_error);
  EXPECT_EQ(response->body_error->kind, HttpFailureKind::Timeout);
}

TEST(HttpClient, StreamDeliversHeadBeforeBodyAndStopsWhenAsked) {
  test::RecordingServer server;
  server.respond(200, std::string(200000, 'a'), "text/plain");
  std::vector<std::string> order;
  std::size_t received = 0;
  HttpStreamHandlers handlers;
  handlers.on_head = [&](long status) { order.push_back("head " + std::to_string(status)); };
  handlers.on_body = [&](std::string_view bytes) {
    if (order.back() != "body") order.push_back("body");
    received += bytes.size();
    return false;  // stop at the first piece
  };
  auto end = pooled()->stream({.url = server.url()}, handlers);
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_TRUE(end->stopped);
  EXPECT_EQ(order, (std::vector<std::string>{"head 200", "body"}));
  EXPECT_LT(received, 200000u);

  // An empty body still gives its head.
  server.respond(204, "", "text/plain");
  order.clear();
  end = pooled()->stream({.url = server.url()}, handlers);
  ASSERT_TRUE(end);
  EXPECT_EQ(order, std::vector<std::string>{"head 204"});
}

TEST(HttpClient, PoolKeepsAtMostFiveIdleConnectionsPerHost) {
  test::RecordingServer server;
  server.respond([](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(150ms);
    res.set_content("ok", "text/plain");
  });
  auto client = pooled();
  std::vector<std::future<bool>> running;
  for (int i = 0; i < 7; ++i) {
    running.push_back(std::async(std::launch::async, [&] {
      auto r = client->send({.url = server.url()});
      return r && r->status == 200;
    }));
  }
  for (auto& r : running) EXPECT_TRUE(r.get());
  EXPECT_EQ(client->idle_connections(), 5u);

  // A short-lived client keeps nothing.
  auto once = HttpClient::create(HttpClient::with_timeout(2s)).value();
  ASSERT_TRUE(once->send({.url = server.url()}));
  EXPECT_EQ(once->idle_connections(), 0u);
}

TEST(HttpClient, IdleConnectionsAreReusedAndDroppedAfterTheirTime) {
  test::RecordingServer server;
  std::mutex mutex;
  std::vector<int> ports;
  server.respond([&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    ports.push_back(req.remote_port);
    res.set_content("ok", "text/plain");
  });
  HttpClientOptions options;
  options.idle_timeout = 1s;
  auto client = HttpClient::create(options).value();
  ASSERT_TRUE(client->send({.url = server.url()}));
  ASSERT_TRUE(client->send({.url = server.url() + "/second"}));
  EXPECT_EQ(client->idle_connections(), 1u);
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(client->send({.url = server.url() + "/third"}));
  EXPECT_EQ(client->idle_connections(), 1u);
  std::lock_guard lock(mutex);
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0], ports[1]);  // reused while fresh
  EXPECT_NE(ports[1], ports[2]);  // a new connection after the idle time
}

TEST(HttpStatusText, StandardPhraseOrUnknown) {
  EXPECT_EQ(http_status_text(200), "200 OK");
  EXPECT_EQ(http_status_text(401), "401 Unauthorized");
  EXPECT_EQ(http_status_text(429), "429 Too Many Requests");
  EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http_status_text(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace pv
