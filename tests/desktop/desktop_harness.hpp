#pragma once
// Runs the real program (the test build with its control channel) under the current X display,
// with temporary XDG folders, and drives its pages through the control channel.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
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

class Program {
 public:
  // Starts `executable` with the folders of `home`; connects its control channel when
  // `controlled`. Aborts the test (ADD_FAILURE) on failure and returns null.
  static std::unique_ptr<Program> start(const TempHome& home, const std::string& executable,
                                        bool controlled = true);
  ~Program();

  // One request on the control channel; the reply's "value", or none with `error` set.
  std::optional<nlohmann::json> request(nlohmann::json request, std::string* error = nullptr,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Runs `script` as the body of an async function in the page of `window`.
  std::optional<nlohmann::json> eval(const std::string& window, const std::string& script,
                                     std::string* error = nullptr);
  nlohmann::json windows();
  // Waits until both pages have loaded the test page.
  bool wait_pages_loaded(std::chrono::milliseconds timeout = std::chrono::seconds(30));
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

  static void sleep_for(std::chrono::milliseconds d);

 private:
  Program() = default;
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
