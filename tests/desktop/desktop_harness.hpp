#pragma once
// Runs the real program (the test build with its control channel) under the current X display,
// with temporary XDG folders, and drives its pages through the control channel.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace pv::desktop {

// A private set of XDG folders under /tmp, removed at the end.
class TempHome {
 public:
  TempHome();
  // The folders of this process's own session instead (HOME and the XDG folders as its
  // environment has them, left as they are for the programs started with it): a program that the
  // desktop itself starts (the command of a desktop's shortcut) then finds the one the test
  // started. root() still holds the programs' output, and goes at the end.
  struct OfSession {};
  explicit TempHome(OfSession);
  ~TempHome();
  bool of_session() const { return of_session_; }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_dir() const;  // $XDG_DATA_HOME/<identifier>
  std::filesystem::path log_file() const;
  // Writes settings.json with `app_settings` (and custom_providers.json when given).
  void write_settings(const nlohmann::json& app_settings,
                      const nlohmann::json& custom_providers = nullptr) const;
  // The installation's vault text, so that the program can save keys: written under root()/xdg,
  // which programs started afterwards get as XDG_CONFIG_DIRS (the test process's own stays).
  void install_vault_text();
  // root()/xdg once install_vault_text has run, else empty.
  const std::filesystem::path& config_dirs() const { return config_dirs_; }
  // An environment variable the programs started with this home get (over this process's own).
  void set_env(const std::string& name, const std::string& value) { env_[name] = value; }
  const std::map<std::string, std::string>& env() const { return env_; }

 private:
  std::map<std::string, std::string> env_;
  std::filesystem::path root_;
  std::filesystem::path config_dirs_;
  bool of_session_ = false;
};

// Polls `predicate` every 30 ms until it holds or `limit` has passed; looks once more at the end.
template <class P>
bool wait_until(P predicate, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  return predicate();
}

// A whole settings record (the native reader refuses one with a field missing): a local default
// provider that needs no key ("ollama", "llama3"), nothing that reaches the network, the program's
// usual values elsewhere, with the members of `overrides` laid over them.
nlohmann::json complete_settings(const nlohmann::json& overrides = nlohmann::json::object());

// Runs the default GLib main context until `done` holds or `limit` has passed (for tests that
// run GTK or D-Bus parts in this process); looks once more at the end.
bool spin_main_loop_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// The rows of the last statement of `sql` (one or more statements) run against the database file
// `db`, each row's columns joined by "|" (NULL as "NULL"); empty when it cannot be opened.
std::vector<std::string> sql_rows(const std::filesystem::path& db, const std::string& sql);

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
  // Starts like `start` with the control channel, without waiting for it: for starts that may
  // hand over to a running copy and end. Follow with connected_or_ended. `args` follow the
  // executable on its command line.
  static std::unique_ptr<Program> spawn(const TempHome& home, const std::string& executable,
                                        const std::vector<std::string>& args = {});
  // After spawn: waits (as start does) until the program connects its control channel (true) or
  // ends (false; wait_exit then gives its status).
  bool connected_or_ended();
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
  // The value of `script` (as for eval) in the page of `window`, or {"eval_error": text}.
  nlohmann::json page(const std::string& window, const std::string& script);
  // Polls the JavaScript expression `condition` in the page of `window` until it is truthy.
  bool wait_page(const std::string& window, const std::string& condition,
                 std::chrono::milliseconds limit = std::chrono::seconds(15));

  // With the real interface: asks the program to show the main window and waits until it is on
  // screen with the focus (keys go where the X focus is) and, with `overlay_hides`, the overlay
  // has gone (it hides as it loses the focus unless it is pinned).
  bool show_main_window(bool overlay_hides = true,
                        std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Focuses the enabled element matching `selector` in the page of `window` until it holds the
  // focus: a page still taking the focus in (the main window reads the hand-over then) can take
  // it back.
  bool focus_field(const std::string& window, const std::string& selector);
  // A click with the real pointer in the middle of the first element `selector` matches in the
  // page of `window`, once the window has settled (one that grows with its content is placed
  // anew, and a click aimed before then lands beside the element).
  bool press(const std::string& window, const std::string& selector);
  // Types `text` with real key presses into the field matching `selector` in the page of
  // `window` (focused first), until it holds what it held before followed by `text`. A key typed
  // while the page is still taking the focus in can be lost, or the focus taken from the field:
  // the field is then set back to what it held, focused again and typed into again (three tries).
  bool type_into_field(const std::string& window, const std::string& selector,
                       const std::string& text);

  // With the test page (tests/page, its `pvTest`): sends a one-message prompt from the overlay's
  // page without waiting for its answer (false when the page could not be reached), the payloads
  // of the events of that name the overlay's page has received, and a wait for the first of them.
  bool send_prompt(const std::string& provider, const std::string& text,
                   const std::string& conversation_id);
  nlohmann::json page_events(const std::string& name);
  bool wait_page_event(const std::string& name,
                       std::chrono::milliseconds limit = std::chrono::seconds(20));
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
  // After the program has restarted itself (the same process running its file anew, which
  // drops the old control channel): waits for the new start to connect, as start does.
  void await_restart();
  pid_t pid() const { return pid_; }
  std::string stdout_text() const;
  std::string stderr_text() const;
  // A gdb backtrace of every thread of the program.
  std::string backtrace() const;

  static void sleep_for(std::chrono::milliseconds d);

 private:
  Program() = default;
  static std::unique_ptr<Program> start_process(const TempHome& home, const std::string& executable,
                                                bool controlled,
                                                const std::vector<std::string>& args = {});
  [[noreturn]] void give_up(const std::string& what);
  // Waits for the program to connect its control channel (see start); with `end_is_an_answer`,
  // an end of the program returns false instead of giving up.
  bool await_control(bool end_is_an_answer = false);
  pid_t pid_ = -1;
  int listener_ = -1;
  int control_ = -1;
  std::string buffer_;
  std::uint64_t next_id_ = 1;
  std::filesystem::path out_file_, err_file_;
  bool exited_ = false;
  int exit_status_ = -1;  // once collected while waiting for the control channel
};

// A window of another program that takes the focus (xterm), ended by its id.
// A window of another program (an xterm by default), ended by its id at the end.
class OtherWindow {
 public:
  explicit OtherWindow(const std::vector<std::string>& argv = {"xterm", "-title", "focus-taker",
                                                               "-e", "sleep", "60"});
  ~OtherWindow();
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// `executable` under the file name by which the tools know the program's own windows
// ("pimvorra"): a hard link (else a copy) in `home`'s folder, made at the first call.
std::filesystem::path named_as_own_program(const TempHome& home, const std::string& executable);

// The whole content of a file ("" when it cannot be read).
std::string read_text(const std::filesystem::path& path);

// The last n characters of text, marked as cut where it was ("..."): a log's end in a failure.
std::string tail(const std::string& text, std::size_t n);

// Standard output of a shell command line (xdotool, xprop, xclip).
std::string command_output(const std::string& command);

// Whether the tests can reach an X display.
bool have_display();

}  // namespace pv::desktop
