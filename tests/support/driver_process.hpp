#pragma once
// Runs tests/tools/bridge_driver as a child process in a private folder (its own XDG_DATA_HOME,
// XDG_STATE_HOME and HOME) and talks to it in its JSON-line format: requests in, answers and events
// out. See the top of bridge_driver.cpp for the format.
#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pv::test {

// A vault installation text of the required length, for tests that store keys.
inline constexpr const char* kTestVaultText = "test-vault-text-0000001";

class DriverProcess {
 public:
  // `root` holds the XDG folders (root/data, root/state); it must outlive the process. `args` are
  // the driver's options; --vault-text kTestVaultText is added unless a vault option is given.
  explicit DriverProcess(std::filesystem::path root, std::vector<std::string> args = {});
  ~DriverProcess();  // ends input, waits for the exit (and kills the child by its id if it hangs)
  DriverProcess(const DriverProcess&) = delete;
  DriverProcess& operator=(const DriverProcess&) = delete;

  // Writes one raw input line.
  void send_line(const std::string& line);
  // Writes {"id": id, "cmd": cmd, "args": args}.
  void send(int id, const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());

  // The next output line, parsed; none after `timeout` or at the end of output.
  std::optional<nlohmann::json> next(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Reads lines until the answer carrying `id`; every line read on the way (events, other answers)
  // is kept in seen(). Gives the answer line, or none on timeout.
  std::optional<nlohmann::json> wait_answer(
      int id, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends one request with a fresh id and waits for its answer line.
  nlohmann::json call(const std::string& cmd,
                      const nlohmann::json& args = nlohmann::json::object());

  // Sends `text` as the one user message of a prompt with the id `id` to the "openai" provider
  // (storing a key for it first), waits for the tool consent request and answers it: allowed when
  // `approve`. Gives the request's payload, or none when no request came within 20 lines.
  std::optional<nlohmann::json> prompt_and_answer_consent(int id, const std::string& conversation,
                                                          const std::string& text,
                                                          bool approve = true);

  // Every line read so far, in order.
  const std::vector<nlohmann::json>& seen() const { return seen_; }

  // Closes the input, reads the remaining output into seen() and gives the exit status
  // (-1 when the child did not end within `timeout` and was killed).
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& log_dir() const { return log_dir_; }

 private:
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);

  std::filesystem::path data_dir_;
  std::filesystem::path log_dir_;
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
  int next_id_ = 1'000'000;
  std::optional<int> status_;
  std::vector<nlohmann::json> seen_;
};

}  // namespace pv::test
