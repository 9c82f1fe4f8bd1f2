/*
 * Runs the bridge driver as a child process and talks to it in JSON lines over two pipes. Requests
 * go out through send_line(); everything coming back passes through read_line() and then next(),
 * which records it in seen_. wait_answer(), call() and the consent helper are loops over next(),
 * so a line one of them skips is consumed and remains only in seen_. finish() closes the child's
 * input, drains its output and collects the exit status.
 */
#include "support/driver_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace pv::test {
namespace {

std::string driver_path() {
  return std::string(PIMVORRA_BINARY_DIR) + "/tests/tools/bridge_driver";
}

}  // namespace

DriverProcess::DriverProcess(std::filesystem::path root, std::vector<std::string> args) {
  data_dir_ = root / "data" / "com.pimvorra.app";
  log_dir_ = root / "state" / "com.pimvorra.app" / "logs";
  bool has_vault = false;
  // A prefix test, so both `--vault-text` and `--vault-text=...` count as given and suppress the
  // default.
  for (const auto& a : args) has_vault |= a.rfind("--vault-text", 0) == 0;
  if (!has_vault) {
    args.push_back("--vault-text");
    args.push_back(kTestVaultText);
  }

  // The inherited values are dropped rather than followed by new ones, because with duplicate
  // names a lookup may find the first. The child thus keeps its files under `root`, where
  // data_dir_ and log_dir_ point.
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (entry.rfind("XDG_DATA_HOME=", 0) == 0 || entry.rfind("XDG_STATE_HOME=", 0) == 0 ||
        entry.rfind("XDG_CONFIG_HOME=", 0) == 0 || entry.rfind("HOME=", 0) == 0) {
      continue;
    }
    env_store.emplace_back(entry);
  }
  env_store.push_back("XDG_DATA_HOME=" + (root / "data").string());
  env_store.push_back("XDG_STATE_HOME=" + (root / "state").string());
  env_store.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
  env_store.push_back("HOME=" + root.string());
  // Pointers are taken only once env_store is complete; a later push_back could move the strings
  // and leave them dangling.
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string program = driver_path();
  std::vector<char*> argv{program.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in_pipe[2], out_pipe[2];
  // With O_CLOEXEC the child loses the original descriptors at exec, while the dup2 copies on 0
  // and 1 survive. If it inherited the write end of its own input, it would never see end of file
  // there.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent then closes its copies of the child's ends; with out_pipe[1] still open here,
  // reading out_fd_ would never reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }
  // A child that died must not kill the test with SIGPIPE on the next write.
  ::signal(SIGPIPE, SIG_IGN);
}

DriverProcess::~DriverProcess() {
  if (pid_ > 0 && !status_) finish(std::chrono::seconds(30));
  if (out_fd_ >= 0) ::close(out_fd_);
}

// Loops because a pipe may take only part of a long line. A write error is dropped silently and
// shows up later as a missing answer; after finish() has closed the input, nothing is sent.
void DriverProcess::send_line(const std::string& line) {
  std::string data = line + "\n";
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0 && in_fd_ >= 0) {
    ssize_t n = ::write(in_fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void DriverProcess::send(int id, const std::string& cmd, const nlohmann::json& args) {
  send_line(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
}

// Buffered lines are served first, even with the deadline past or the output ended. A chunk `a\nb`
// returns `a` and keeps `b` until its newline arrives; an unfinished last line is not returned.
// Timeout and end of output both give nullopt.
std::optional<std::string> DriverProcess::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (eof_) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{out_fd_, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<nlohmann::json> DriverProcess::next(std::chrono::milliseconds timeout) {
  auto line = read_line(timeout);
  if (!line) return std::nullopt;
  // Parsing without exceptions: stray text on the output becomes an `unparsable_line` object, so
  // it stays visible in seen_ instead of ending the test.
  auto parsed = nlohmann::json::parse(*line, nullptr, false);
  if (parsed.is_discarded()) parsed = nlohmann::json{{"unparsable_line", *line}};
  seen_.push_back(parsed);
  return parsed;
}

std::optional<nlohmann::json> DriverProcess::wait_answer(int id,
                                                         std::chrono::milliseconds timeout) {
  // One deadline for all lines read: with 1000 ms, an event arriving after 400 ms leaves 600 ms
  // for the rest. Answers to other ids are consumed on the way, so wait for several requests in
  // the order they are answered.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = next(left);
    if (!line) return std::nullopt;
    if (line->contains("id") && (*line)["id"] == id) return line;
  }
}

nlohmann::json DriverProcess::call(const std::string& cmd, const nlohmann::json& args) {
  int id = next_id_++;
  send(id, cmd, args);
  auto answer = wait_answer(id);
  // A missing answer comes back as an object with a `timeout` key naming the command, not as an
  // exception.
  return answer ? *answer : nlohmann::json{{"timeout", cmd}};
}

std::optional<nlohmann::json> DriverProcess::prompt_and_answer_consent(
    int id, const std::string& conversation, const std::string& text, bool approve) {
  call("save_api_key", {{"provider", "openai"}, {"key", "sk-test-consent"}});
  // Sent without waiting: the consent event arrives before the loop below has answered it, and
  // call() would read past that event while looking for the prompt's answer. `id` must differ from
  // the ids call() takes from next_id_.
  send(id, "send_prompt",
       {{"provider", "openai"},
        {"model", "gpt-test"},
        {"conversationId", conversation},
        {"messages", nlohmann::json::array({{{"role", "user"}, {"content", text}}})}});
  // Gives up after 20 lines without a consent event, or as soon as one line takes longer than 10
  // seconds.
  for (int i = 0; i < 20; ++i) {
    auto line = next(std::chrono::seconds(10));
    if (!line) return std::nullopt;
    if (line->value("event", "") != "agent:consent") continue;
    nlohmann::json payload = (*line)["payload"];
    call("respond_tool_consent", {{"approved", approve}, {"requestId", payload["request_id"]}});
    return payload;
  }
  return std::nullopt;
}

int DriverProcess::finish(std::chrono::milliseconds timeout) {
  // A repeated call returns the recorded status, as the process can be reaped only once.
  if (status_) return *status_;
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    in_fd_ = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Draining comes before waiting: a child blocked on a full output pipe could not exit. The lines
  // read still land in seen_.
  while (!eof_ && std::chrono::steady_clock::now() < deadline) {
    next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now()));
  }
  int status = 0;
  while (true) {
    // Polled, because the child may close its output some time before it exits; past the deadline
    // it is killed and reaped.
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      status_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // An exit code of 3 gives 3; death by a signal gives -1, the same value as a timeout.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return *status_;
}

}  // namespace pv::test
