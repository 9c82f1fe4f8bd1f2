/*
 * Provides loopback endpoints that answer, refuse or stay silent. The recording server handles
 * requests on httplib's threads while the test reads the record and swaps the handler, with one
 * mutex guarding both. The other two endpoints use plain sockets from a shared bind helper and
 * need no thread.
 */
#include "support/recording_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace pv::test {
namespace {

// Binds a TCP socket to 127.0.0.1 at a free port; returns the socket and fills `port`.
int bind_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, so the real number has to be read back after bind().
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

RecordingServer::RecordingServer() {
  // Set before the thread starts, so a request never meets an empty handler.
  handler_ = [](const httplib::Request&, httplib::Response& res) { res.status = 200; };
  // Method handlers (not the pre-routing hook) so that request bodies have been read.
  auto record = [this](const httplib::Request& req, httplib::Response& res) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back({req.method, req.target, req.headers, req.body});
      // The copy is called outside the lock, so a slow handler does not block requests(), and a
      // handler may itself call respond().
      handler = handler_;
    }
    handler(req, res);
  };
  server_.Get(".*", record);
  server_.Post(".*", record);
  server_.Put(".*", record);
  server_.Patch(".*", record);
  server_.Delete(".*", record);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

RecordingServer::~RecordingServer() {
  // stop() before the listening loop has started would be lost, and join() would wait for ever.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_.stop();
  thread_.join();
}

void RecordingServer::respond(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void RecordingServer::respond(int status, std::string body, std::string content_type) {
  // The strings are moved into the lambda, which serves them again for each request.
  respond([status, body = std::move(body), content_type = std::move(content_type)](
              const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, content_type.c_str());
  });
}

std::vector<SeenRequest> RecordingServer::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

// The port is free again on return, so another socket could take it later; use it promptly.
int closed_port() {
  int port = 0;
  int fd = bind_loopback(port);
  ::close(fd);
  return port;
}

SilentListener::SilentListener() {
  fd_ = bind_loopback(port_);
  // Connections queue in the kernel, as accept() is never called.
  if (::listen(fd_, 16) != 0) {
    ::close(fd_);
    throw std::runtime_error("listen failed");
  }
}

SilentListener::~SilentListener() {
  ::close(fd_);
}

}  // namespace pv::test
