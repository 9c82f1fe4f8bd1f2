#pragma once
// Runs the real program (the test build with its control channel) under the current X display,
// with temporary XDG folders, and drives its pages through the control channel.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pv::desktop {

// A private set of XDG folders under /tmp, removed at the end.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_dir() const;  // $XDG_DATA_HOME/<identifier>
  std::filesystem::path log_file() const;
  // Writes settings.json with `app_settings` (and custom_providers.json when given).
  void write_settings(const nlohmann::json& app_settings,
                      const nlohmann::json& custom_providers = nullptr) const;

 private:
  std::filesystem::path root_;
};

struct Exit {
  int status = -1;  // exit status, or -1 when it did not end in time
  std::string stderr_text;
};

// A start that never came up. Thrown out of the test body, so the test stops at the failure
// wherever the start was called from (a fixture's helper included) instead of going on with no
// program.
struct StartFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Program {
 public:
  // Starts `executable` with the folders of `home`; connects its control channel when
  // `controlled`. A start is slow, not dead, while the program (or a process it started) keeps
  // using the processor: the wait ends when the program connects, exits, stops making progress
  // for `kStallLimit`, or has taken `kStartLimit`. A failed start records a fatal failure with
  // the program's stderr and a backtrace of all its threads, and throws StartFailed.
  static std::unique_ptr<Program> start(const TempHome& home, const std::string& executable,
                                        bool controlled = true);
  static constexpr std::chrono::seconds kStallLimit{30};
  static constexpr std::chrono::seconds kStartLimit{240};
  ~Program();

  // One request on the control channel; the reply's "value", or none with `error` set.
  std::optional<nlohmann::json> request(
      nlohmann::json request, std::string* error = nullptr,
      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Runs `script` as the body of an async function in the page of `window`.
  std::optional<nlohmann::json> eval(const std::string& window, const std::string& script,
                                     std::string* error = nullptr);
  nlohmann::json windows();
  // Waits until both pages have loaded the test page, as long as the program makes progress
  // (see start) and at most `limit`. Like start, a failure is fatal: it records what was seen
  // with a backtrace and throws StartFailed. Returns true otherwise.
  bool wait_pages_loaded(std::chrono::milliseconds limit = kStartLimit);
  // Polls `windows()` until `predicate` holds.
  template <class P>
  bool wait_windows(P predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (predicate(windows())) return true;
      sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  Exit wait_exit(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }
  std::string stdout_text() const;
  std::string stderr_text() const;
  // A gdb backtrace of every thread of the program.
  std::string backtrace() const;

  static void sleep_for(std::chrono::milliseconds d);

 private:
  Program() = default;
  [[noreturn]] void give_up(const std::string& what);
  pid_t pid_ = -1;
  int listener_ = -1;
  int control_ = -1;
  std::string buffer_;
  std::uint64_t next_id_ = 1;
  std::filesystem::path out_file_, err_file_;
  bool exited_ = false;
};

// A window of another program that takes the focus (xterm), ended by its id.
class OtherWindow {
 public:
  OtherWindow();
  ~OtherWindow();
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Whether the tests can reach an X display.
bool have_display();

}  // namespace pv::desktop
