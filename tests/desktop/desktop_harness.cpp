#include "desktop_harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace pv::desktop {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kIdentifier = "com.pimvorra.app";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

bool have_display() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && display[0] != '\0';
}

TempHome::TempHome() {
  char pattern[] = "/tmp/pimvorra-home.XXXXXX";
  char* made = mkdtemp(pattern);
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = made;
  for (const char* sub : {"data", "state", "cache", "config", "home"}) fs::create_directories(root_ / sub);
}

TempHome::~TempHome() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

fs::path TempHome::data_dir() const { return root_ / "data" / kIdentifier; }
fs::path TempHome::log_file() const { return root_ / "state" / kIdentifier / "logs" / "pimvorra.log"; }

void TempHome::write_settings(const json& app_settings, const json& custom_providers) const {
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / "settings.json") << json{{"app_settings", app_settings}}.dump(2);
  if (!custom_providers.is_null())
    std::ofstream(data_dir() / "custom_providers.json") << json{{"providers", custom_providers}}.dump(2);
}

std::unique_ptr<Program> Program::start(const TempHome& home, const std::string& executable,
                                        bool controlled) {
  std::unique_ptr<Program> program(new Program);
  std::string control_address;
  if (controlled) {
    program->listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (bind(program->listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(program->listener_, 1) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return nullptr;
    }
    socklen_t len = sizeof addr;
    getsockname(program->listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    control_address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  program->out_file_ = home.root() / "stdout.txt";
  program->err_file_ = home.root() / "stderr.txt";
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return nullptr;
  }
  if (pid == 0) {
    int out = open(program->out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(program->err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    const fs::path& r = home.root();
    setenv("XDG_DATA_HOME", (r / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (r / "state").c_str(), 1);
    setenv("XDG_CACHE_HOME", (r / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (r / "config").c_str(), 1);
    setenv("HOME", (r / "home").c_str(), 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    if (!control_address.empty()) setenv("PIMVORRA_TEST_CONTROL", control_address.c_str(), 1);
    execl(executable.c_str(), executable.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  program->pid_ = pid;
  if (!controlled) return program;
  pollfd p{program->listener_, POLLIN, 0};
  if (poll(&p, 1, 60000) != 1) {
    ADD_FAILURE() << "the program did not connect its control channel; stderr:\n"
                  << read_file(program->err_file_);
    return nullptr;
  }
  program->control_ = accept4(program->listener_, nullptr, nullptr, SOCK_CLOEXEC);
  return program;
}

Program::~Program() {
  if (control_ >= 0) close(control_);
  if (listener_ >= 0) close(listener_);
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void Program::sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

std::string Program::stdout_text() const { return read_file(out_file_); }

std::optional<json> Program::request(json message, std::string* error,
                                     std::chrono::milliseconds timeout) {
  auto set_error = [&](std::string text) {
    if (error) *error = std::move(text);
    return std::nullopt;
  };
  if (control_ < 0) return set_error("no control channel");
  std::uint64_t id = next_id_++;
  message["id"] = id;
  std::string line = message.dump() + "\n";
  if (send(control_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
    return set_error("control channel closed");
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::size_t newline;
    while ((newline = buffer_.find('\n')) != std::string::npos) {
      json reply = json::parse(buffer_.substr(0, newline), nullptr, false);
      buffer_.erase(0, newline + 1);
      if (!reply.is_object() || reply.value("id", std::uint64_t{0}) != id) continue;
      if (reply.value("ok", false)) return reply.value("value", json());
      return set_error(reply.value("error", "failed"));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return set_error("timed out");
    pollfd p{control_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) != 1) return set_error("timed out");
    char chunk[65536];
    ssize_t n = recv(control_, chunk, sizeof chunk, 0);
    if (n <= 0) return set_error("control channel closed");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<json> Program::eval(const std::string& window, const std::string& script,
                                  std::string* error) {
  return request({{"op", "eval"}, {"window", window}, {"script", script}}, error);
}

json Program::windows() { return request({{"op", "windows"}}).value_or(json::object()); }

bool Program::wait_pages_loaded(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (const char* window : {"main", "overlay"}) {
    for (;;) {
      auto ready = eval(window, "return !!(window.pvTest && window.pvTest.ready);");
      if (ready && *ready == true) break;
      if (std::chrono::steady_clock::now() > end) return false;
      sleep_for(std::chrono::milliseconds(100));
    }
  }
  return true;
}

Exit Program::wait_exit(std::chrono::milliseconds timeout) {
  Exit exit;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      exit.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    sleep_for(std::chrono::milliseconds(50));
  }
  exit.stderr_text = read_file(err_file_);
  return exit;
}

OtherWindow::OtherWindow() {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execlp("xterm", "xterm", "-title", "focus-taker", "-e", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  pid_ = pid;
}

OtherWindow::~OtherWindow() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace pv::desktop
