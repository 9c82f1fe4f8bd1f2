#pragma once
// A loopback server for the streaming benchmarks: answers each connection's one request with a
// chunked event stream of `count` OpenAI-compatible events, written as fast as the socket takes
// them (TCP_NODELAY, one HTTP chunk per event), and notes the time just before each write. It
// builds every event in a fixed buffer, so it allocates nothing while it streams.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace bench {

class BurstServer {
 public:
  // Each event carries `piece` bytes of answer text; the first 8 bytes of each piece are the
  // event's number, so a receiver can tell which write it belongs to.
  // `gap` zero: write as fast as the socket takes the events; otherwise one event every `gap`
  // (a busy wait, for precise spacing).
  BurstServer(std::size_t count, std::size_t piece,
              std::chrono::microseconds gap = std::chrono::microseconds(0))
      : count_(count), piece_(piece), gap_(gap) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(fd_, 8);
    write_times_.resize(count);
    thread_ = std::thread([this] { serve(); });
  }
  ~BurstServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  const std::vector<std::chrono::steady_clock::time_point>& write_times() const {
    return write_times_;
  }
  // The byte length of one event's SSE text (every event is the same length).
  std::size_t event_bytes() const { return prefix().size() + piece_ + suffix().size(); }

 private:
  static std::string prefix() { return R"(data: {"choices":[{"index":0,"delta":{"content":")"; }
  static std::string suffix() { return "\"}}]}\n\n"; }

  void serve() {
    std::vector<char> event(event_bytes() + 32);
    const std::string pre = prefix();
    const std::string post = suffix();
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      read_request(client);
      const char head[] =
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
          "Connection: close\r\n\r\n";
      send_all(client, head, sizeof head - 1);
      auto next = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < count_; ++i) {
        if (gap_.count() > 0) {
          next += gap_;
          while (std::chrono::steady_clock::now() < next) {
          }
        }
        // "<hex length>\r\n<event>\r\n"
        const std::size_t body = event_bytes();
        int n = std::snprintf(event.data(), event.size(), "%zx\r\n", body);
        char* at = event.data() + n;
        std::memcpy(at, pre.data(), pre.size());
        at += pre.size();
        char number[16];
        std::snprintf(number, sizeof number, "%08zu", i);
        for (std::size_t k = 0; k < piece_; ++k) at[k] = k < 8 ? number[k] : 'x';
        at += piece_;
        std::memcpy(at, post.data(), post.size());
        at += post.size();
        std::memcpy(at, "\r\n", 2);
        at += 2;
        write_times_[i] = std::chrono::steady_clock::now();
        send_all(client, event.data(), static_cast<std::size_t>(at - event.data()));
      }
      const char tail[] = "data: [DONE]\n\n";
      char last[64];
      int n = std::snprintf(last, sizeof last, "%zx\r\n%s\r\n0\r\n\r\n", sizeof tail - 1, tail);
      send_all(client, last, static_cast<std::size_t>(n));
      ::shutdown(client, SHUT_WR);
      char drain[256];
      while (::recv(client, drain, sizeof drain, 0) > 0) {
      }
      ::close(client);
    }
  }

  static void read_request(int client) {
    char buffer[8192];
    std::size_t have = 0;
    std::size_t need = std::string::npos;
    while (true) {
      const auto n = ::recv(client, buffer + have, sizeof buffer - have, 0);
      if (n <= 0) return;
      have += static_cast<std::size_t>(n);
      const std::string_view text(buffer, have);
      const auto end = text.find("\r\n\r\n");
      if (end != std::string_view::npos && need == std::string::npos) {
        std::size_t length = 0;
        const auto cl = text.find("Content-Length: ");
        if (cl != std::string_view::npos) length = std::strtoul(buffer + cl + 16, nullptr, 10);
        need = end + 4 + length;
      }
      if (have >= need || have == sizeof buffer) return;
    }
  }

  static void send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const auto n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  std::size_t count_;
  std::size_t piece_;
  std::chrono::microseconds gap_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<std::chrono::steady_clock::time_point> write_times_;
  std::thread thread_;
};

}  // namespace bench
