/*
 * Starts a program as a child process, with its environment and output files taken from a
 * TempHome, and drives its pages by sending JSON lines over a loopback TCP socket. The socket
 * listens before the child is spawned, and the child learns the port from its environment and
 * connects back. Until then the process tree's processor time decides whether waiting still makes
 * sense. Page helpers build scripts that travel through eval and request, while real clicks and
 * keys come from xdotool. A child can be collected with waitpid once, so the waits share exited_
 * to keep the destructor from signalling a process already collected.
 */
#include "desktop_harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

namespace pv::desktop {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kIdentifier = "com.pimvorra.app";

// One process as its /proc stat line describes it. ticks is cumulative since the process began, so
// only a difference between two readings shows activity.
struct ProcessInfo {
  pid_t parent = 0;
  long long ticks = 0;  // user + system time, in clock ticks
  std::string name;
  char state = '?';
};

// Takes a snapshot by walking /proc. Processes come and go during the walk: one that has ended
// reads as an empty stat text, has no parentheses and is skipped.
std::map<pid_t, ProcessInfo> processes() {
  std::map<pid_t, ProcessInfo> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename();
    // Process folders are the ones with purely numeric names; others, such as "self" or "meminfo",
    // would make std::stol below throw or misread.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string text = read_text(entry.path() / "stat");
    auto open = text.find('(');
    // The process name may itself contain spaces and parentheses, so it runs from the first '(' to
    // the last ')'. "812 (a (b) c) S 1 ..." gives the name "a (b) c", and the remaining fields
    // start two characters after the last ')'.
    auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > text.size())
      continue;
    ProcessInfo info;
    info.name = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime
    std::string skip;
    long long utime = 0, stime = 0;
    rest >> info.state >> info.parent;
    // The nine fields from pgrp to cmajflt lie between ppid and utime; another count here would
    // read the wrong columns as processor time.
    for (int i = 0; i < 9; ++i) rest >> skip;
    rest >> utime >> stime;
    info.ticks = utime + stime;
    out[static_cast<pid_t>(std::stol(name))] = info;
  }
  return out;
}

// The processes of `root`'s tree (the program, its web and network processes).
std::map<pid_t, ProcessInfo> tree(pid_t root) {
  auto all = processes();
  std::map<pid_t, ProcessInfo> out;
  for (const auto& [pid, info] : all) {
    // Climbs from each process towards its ancestors and keeps it if the climb meets root, which
    // includes root itself at the first step. The climb stops at process 1 or at a parent absent
    // from the snapshot, so a descendant adopted by another process is no longer counted.
    for (pid_t at = pid; at > 1;) {
      if (at == root) {
        out[pid] = info;
        break;
      }
      auto up = all.find(at);
      if (up == all.end()) break;
      at = up->second.parent;
    }
  }
  return out;
}

// Watches a wait on the program: it goes on while the program lives and its tree keeps using
// the processor, up to an overall limit.
class Progress {
 public:
  Progress(pid_t pid, std::chrono::milliseconds limit)
      : pid_(pid), start_(std::chrono::steady_clock::now()), last_(start_), limit_(limit) {}

  // Whether to wait on; `why` says why not.
  bool go_on(std::string& why, bool& exited, int& status) {
    auto now = std::chrono::steady_clock::now();
    int raw = 0;
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
      exited = true;
      // Follows the shell's convention for a death by signal: SIGKILL, number 9, gives 137.
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      why = "the program ended with status " + std::to_string(status);
      return false;
    }
    long long ticks = 0;
    for (const auto& [pid, info] : tree(pid_)) ticks += info.ticks;
    // Compares for any change, not for growth: when a child process ends, its ticks leave the sum
    // and the total can fall, which is activity too.
    if (ticks != ticks_) {
      ticks_ = ticks;
      last_ = now;
    }
    auto secs = [](auto d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); };
    // The stall is measured from the last change seen, so a long start passes as long as no single
    // quiet stretch reaches the limit.
    if (now - last_ >= Program::kStallLimit) {
      why = "the program used no processor time for " + std::to_string(secs(now - last_)) +
            " s (after " + std::to_string(secs(now - start_)) + " s)";
      return false;
    }
    if (now - start_ >= limit_) {
      why = "the program was still busy after " + std::to_string(secs(now - start_)) + " s";
      return false;
    }
    return true;
  }

 private:
  pid_t pid_;
  std::chrono::steady_clock::time_point start_, last_;
  std::chrono::milliseconds limit_;
  // No real sum is negative, so the first call always counts as a change and starts the stall
  // clock at that moment.
  long long ticks_ = -1;
};

}  // namespace

// The mark comes on top of n: tail("abcdef", 4) gives "...cdef", seven characters.
std::string tail(const std::string& text, std::size_t n) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

bool have_display() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && display[0] != '\0';
}

TempHome::TempHome() {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char pattern[] = "/tmp/pimvorra-home.XXXXXX";
  char* made = mkdtemp(pattern);
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = made;
  for (const char* sub : {"data", "state", "cache", "config", "home"})
    fs::create_directories(root_ / sub);
}

// Still makes the temporary root, since the output files of started programs go there; only the
// data and log paths and the child's folder variables change.
TempHome::TempHome(OfSession) : TempHome() {
  of_session_ = true;
}

TempHome::~TempHome() {
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

namespace {

// The session's folder of `variable`, or HOME's `fallback`, as the program finds it.
fs::path session_folder(const char* variable, const char* fallback) {
  const char* set = std::getenv(variable);
  // An empty or relative value counts as unset, as the XDG base directory rules ask, and HOME's
  // fallback is used.
  if (set != nullptr && fs::path(set).is_absolute()) return set;
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/") / fallback;
}

}  // namespace

fs::path TempHome::data_dir() const {
  if (of_session_) return session_folder("XDG_DATA_HOME", ".local/share") / kIdentifier;
  return root_ / "data" / kIdentifier;
}
fs::path TempHome::log_file() const {
  const fs::path state =
      of_session_ ? session_folder("XDG_STATE_HOME", ".local/state") : root_ / "state";
  return state / kIdentifier / "logs" / "pimvorra.log";
}

void TempHome::write_settings(const json& app_settings, const json& custom_providers) const {
  fs::create_directories(data_dir());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a program started afterwards can read it.
  std::ofstream(data_dir() / "settings.json") << json{{"app_settings", app_settings}}.dump(2);
  if (!custom_providers.is_null())
    std::ofstream(data_dir() / "custom_providers.json")
        << json{{"providers", custom_providers}}.dump(2);
}

void TempHome::install_vault_text() {
  config_dirs_ = root_ / "xdg";
  fs::create_directories(config_dirs_ / "pimvorra");
  std::ofstream(config_dirs_ / "pimvorra" / "vault-text") << "desktop-test-vault-text";
}

json complete_settings(const json& overrides) {
  json settings = {
      {"default_provider", "ollama"}, {"default_model", "llama3"}, {"hotkey", "Alt+Space"},
      {"overlay_width", 700},         {"overlay_max_height", 600}, {"escape_clears_chat", true},
      {"auto_start", false},          {"system_prompt", ""},       {"theme", "dark"},
      {"overlay_theme", "dark"},      {"overlay_pinned", false},   {"agent_tools_enabled", false},
      {"auto_approve_tools", false}};
  // Replaces whole top-level members and adds those not listed above; nested objects are not
  // merged.
  settings.update(overrides);
  return settings;
}

bool spin_main_loop_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Dispatches everything that is ready without blocking, so that `done` is asked only after
    // pending events have had their effect.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    g_usleep(5'000);
  }
  return done();
}

std::vector<std::string> sql_rows(const fs::path& db, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* handle = nullptr;
  if (sqlite3_open(db.c_str(), &handle) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it has to be closed as well;
    // closing a null handle does nothing.
    sqlite3_close(handle);
    return rows;
  }
  // Another process may hold a lock on the database, so a statement retries for up to two seconds
  // before it reports busy.
  sqlite3_busy_timeout(handle, 2000);
  const char* tail = sql.c_str();
  while (*tail) {
    sqlite3_stmt* statement = nullptr;
    // SQLite compiles one statement and moves `tail` to the text after it. For "SELECT 1; SELECT
    // 2, NULL" the loop runs twice and returns the single row "2|NULL". Trailing blanks or a
    // comment compile to a null statement, which ends the loop with the previous rows kept; so
    // does a statement that fails to compile.
    if (sqlite3_prepare_v2(handle, tail, -1, &statement, &tail) != SQLITE_OK || !statement) break;
    rows.clear();
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        if (c) row += "|";
        const auto* text = sqlite3_column_text(statement, c);
        row += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
      rows.push_back(row);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(handle);
  return rows;
}

std::unique_ptr<Program> Program::spawn(const TempHome& home, const std::string& executable,
                                        const std::vector<std::string>& args) {
  return start_process(home, executable, true, args);
}

bool Program::connected_or_ended() {
  return await_control(true);
}

std::unique_ptr<Program> Program::start(const TempHome& home, const std::string& executable,
                                        bool controlled) {
  // With controlled false it returns as soon as the process is spawned; there is then no listener,
  // and request answers "no control channel".
  auto program = start_process(home, executable, controlled);
  if (program && controlled) program->await_control();
  return program;
}

// Sets up the listener, output files, environment and arguments, then spawns, without waiting for
// the program. If it returns early or throws, the Program is destroyed with pid_ still -1, so its
// destructor closes the listener and signals nothing.
std::unique_ptr<Program> Program::start_process(const TempHome& home, const std::string& executable,
                                                bool controlled,
                                                const std::vector<std::string>& args) {
  std::unique_ptr<Program> program(new Program);
  std::string control_address;
  if (controlled) {
    // Close-on-exec keeps the listener out of the child. It stays open for the life of the
    // Program, because await_restart accepts a second connection on it.
    program->listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free one, so that tests running side by side don't collide;
    // getsockname reads the choice back.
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
  // Each start of a home has files of its own: a later start may run beside the first.
  program->out_file_ = home.root() / "stdout.txt";
  program->err_file_ = home.root() / "stderr.txt";
  // Testing the stdout name is enough, as both files take the same number: the second start in a
  // home writes stdout-2.txt and stderr-2.txt.
  for (int n = 2; fs::exists(program->out_file_); ++n) {
    program->out_file_ = home.root() / ("stdout-" + std::to_string(n) + ".txt");
    program->err_file_ = home.root() / ("stderr-" + std::to_string(n) + ".txt");
  }
  // posix_spawn, never fork: the test process has threads (loopback servers), and a child forked
  // while one of them held the allocator's lock would block on it for good before its exec.
  std::vector<std::string> env;
  const fs::path& r = home.root();
  // Values here replace those of the test process. Later assignments win, so a variable given
  // through TempHome::set_env overrides the control address, the config folders and the defaults
  // alike.
  std::map<std::string, std::string> set = {{"ASAN_OPTIONS", "detect_leaks=0"}};
  if (!home.of_session()) {
    set.insert({{"XDG_DATA_HOME", r / "data"},
                {"XDG_STATE_HOME", r / "state"},
                {"XDG_CACHE_HOME", r / "cache"},
                {"XDG_CONFIG_HOME", r / "config"},
                {"HOME", r / "home"}});
  }
  if (!control_address.empty()) set["PIMVORRA_TEST_CONTROL"] = control_address;
  if (!home.config_dirs().empty()) set["XDG_CONFIG_DIRS"] = home.config_dirs();
  for (const auto& [name, value] : home.env()) set[name] = value;
  // Inherited entries whose name is in `set` are left out, because with two entries of one name
  // the child would usually see the first, which is the inherited one.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (!set.count(entry.substr(0, entry.find('=')))) env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : set) env.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers reach into the strings of `env`, so `env` must not change between here and the
  // spawn.
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>(executable.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, program->out_file_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, program->err_file_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // Uses the path as given, without a search of PATH. The error number is the return value; errno
  // is not what to read here.
  int spawned = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << executable << ": " << std::strerror(spawned);
    throw StartFailed("cannot start " + executable);
  }
  program->pid_ = pid;
  return program;
}

// Alternates short polls of the listener with checks on the child, so a program that dies early is
// noticed within about a quarter of a second and not at the end of the limit.
bool Program::await_control(bool end_is_an_answer) {
  Progress progress(pid_, kStartLimit);
  std::string why;
  // PIMVORRA_TEST_TRACE_SLOW_START=SECONDS: a start still waiting after that long writes a
  // backtrace of the program to the test's stderr once, and goes on waiting (for finding what a
  // slow start waits on).
  const char* trace_after = std::getenv("PIMVORRA_TEST_TRACE_SLOW_START");
  auto trace_at = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(trace_after ? std::atol(trace_after) * 1000 : 0);
  // Without the variable the trace counts as already written, so trace_at is not consulted.
  bool traced = trace_after == nullptr;
  for (;;) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 250) == 1) break;
    if (!traced && std::chrono::steady_clock::now() >= trace_at) {
      traced = true;
      std::fprintf(stderr, "slow start of %d, still waiting after %s s:\n%s\n", pid_, trace_after,
                   backtrace().c_str());
    }
    int status = 0;
    if (!progress.go_on(why, exited_, status)) {
      // Only a real end is an answer. A stall or an overrun gives up even for a caller that
      // accepts an end.
      if (exited_ && end_is_an_answer) {
        // Kept for wait_exit, which cannot ask the kernel for this status a second time.
        exit_status_ = status;
        return false;
      }
      give_up("the program did not connect its control channel: " + why);
    }
  }
  // The listener stays open beside the accepted connection, ready for a restarted program.
  control_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  return true;
}

void Program::await_restart() {
  if (control_ >= 0) close(control_);
  control_ = -1;
  // Half a line left from the old connection would otherwise be glued to the front of the first
  // reply on the new one and spoil it.
  buffer_.clear();
  await_control();
}

void Program::give_up(const std::string& what) {
  // Taken while the process is still there; once it has been collected, its pid no longer names
  // it.
  std::string trace = exited_ ? std::string("(no backtrace: it has ended)") : backtrace();
  ADD_FAILURE() << what << "\nstderr:\n"
                << stderr_text() << "\nstdout (tail):\n"
                << tail(stdout_text(), 4000) << "\n"
                << trace;
  // ADD_FAILURE records the failure but lets the code run on, so the exception is what stops the
  // test.
  throw StartFailed(what);
}

std::string Program::backtrace() const {
  std::string out = "processes of the program:\n";
  for (const auto& [pid, info] : tree(pid_)) {
    // The kernel function a process sleeps in helps tell a wait on a lock from one on input, even
    // when gdb gives nothing.
    std::string wchan = read_text("/proc/" + std::to_string(pid) + "/wchan");
    out += "  " + std::to_string(pid) + " " + info.name + " " + info.state +
           " ticks=" + std::to_string(info.ticks) + " wchan=" + wchan + "\n";
  }
  // gdb reads no start-up files and asks no questions, and timeout ends it after 120 seconds, so a
  // program that cannot be traced doesn't hang the test. Its errors are merged into the output.
  std::string command = "timeout 120 gdb -nx -batch -p " + std::to_string(pid_) +
                        " -ex 'set pagination off' -ex 'thread apply all bt' 2>&1";
  out += "gdb backtrace of " + std::to_string(pid_) + ":\n";
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    pclose(pipe);
  } else {
    out += "(cannot run gdb)\n";
  }
  return out;
}

// Asks with SIGTERM and allows 100 looks 50 ms apart, about five seconds, then uses SIGKILL. Each
// path collects the child, so no zombie stays behind. Members are destroyed after this body runs.
Program::~Program() {
  if (control_ >= 0) close(control_);
  if (listener_ >= 0) close(listener_);
  // A collected pid may already belong to another process, so exited_ must be set wherever the
  // child is collected.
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

void Program::sleep_for(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
}

std::string Program::stdout_text() const {
  return read_text(out_file_);
}

std::string Program::stderr_text() const {
  return read_text(err_file_);
}

// Writes one JSON object per line and reads lines until one carries the same id. Bytes after the
// matching line stay in buffer_ for the next call. An answer without a "value" returns a JSON
// null, which differs from the empty optional of a failure.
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
  // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would end the test
  // process.
  if (send(control_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
    return set_error("control channel closed");
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::size_t newline;
    while ((newline = buffer_.find('\n')) != std::string::npos) {
      json reply = json::parse(buffer_.substr(0, newline), nullptr, false);
      buffer_.erase(0, newline + 1);
      // Skips text that is not a JSON object and replies with another id, such as the late answer
      // to a request that had timed out. Without the id check that answer would be taken for this
      // one's.
      if (!reply.is_object() || reply.value("id", std::uint64_t{0}) != id) continue;
      if (reply.value("ok", false)) return reply.value("value", json());
      return set_error(reply.value("error", "failed"));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // Checked after the buffer is drained, so a reply already received is returned even if the
    // time has just run out.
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

json Program::windows() {
  // A failed request gives an empty object, so callers can't tell it from a program that reports
  // no windows.
  return request({{"op", "windows"}}).value_or(json::object());
}

json Program::page(const std::string& window, const std::string& script) {
  std::string error;
  auto value = eval(window, script, &error);
  return value ? *value : json{{"eval_error", error}};
}

bool Program::wait_page(const std::string& window, const std::string& condition,
                        std::chrono::milliseconds limit) {
  // A page that can't be reached yields an object with "eval_error", which is not equal to true,
  // so it counts as not yet and polling goes on.
  return wait_until([&] { return page(window, "return !!(" + condition + ");") == true; }, limit);
}

bool Program::show_main_window(bool overlay_hides, std::chrono::milliseconds limit) {
  page("main", "await window.__PIMVORRA__.invoke('show_main_window'); return 1;");
  return wait_windows(
      [&](const json& w) {
        // The defaults lean towards waiting: an absent "visible" or "focused" of the main window
        // counts as false, and an absent "visible" of the overlay as true.
        return w["main"].value("visible", false) && w["main"].value("focused", false) &&
               (!overlay_hides || !w["overlay"].value("visible", true));
      },
      limit);
}

bool Program::focus_field(const std::string& window, const std::string& selector) {
  // Dumping the selector as JSON makes it a quoted JavaScript literal, so input[name="q"] arrives
  // with its inner quotes escaped. Focus is set and checked in one script, and set anew at each
  // poll.
  return wait_page(window, "(() => { const el = document.querySelector(" + json(selector).dump() +
                               "); if (!el || el.disabled) return false; el.focus();"
                               " return document.activeElement === el; })()");
}

bool Program::press(const std::string& window, const std::string& selector) {
  // In window pixels: the font resolution (Xft.dpi) zooms the page, so a CSS pixel is a little
  // more than one of the window's at MATE's 100 dpi.
  const std::string place = "const el = document.querySelector(" + json(selector).dump() +
                            "); if (!el) return null; const r = el.getBoundingClientRect();"
                            " return [r.left + r.width / 2, r.top + r.height / 2,"
                            " window.visualViewport.width];";
  const auto where = [&] {
    json now = windows()[window];
    for (const char* key : {"x", "y", "width", "height"}) now[key] = now.value(key, -1);
    return json::array({now, page(window, place)});
  };
  // Settled: the window and the element are where they were two page frames before (a window
  // that grows with its answer moves the button under a click read too early).
  json last;
  const bool settled = wait_until([&] {
    const json before = where();
    // The script gives null while the element is missing, and page gives an object on an error;
    // either way the wait tries again.
    if (!before[1].is_array()) return false;
    wait_page(window,
              "new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => "
              "r(true))))");
    last = where();
    // Compares the whole window record as well as the element's place, so a change in any reported
    // field starts another try.
    return last == before;
  });
  if (!settled) return false;
  const json& geometry = last[0];
  const json& box = last[1];
  const unsigned long xid = geometry.value("xid", 0ul);
  // Without a window id there is nothing to aim at, and a zero viewport width would break the
  // division below.
  if (xid == 0 || box[2].get<double>() <= 0) return false;
  // Window pixels per CSS pixel. A window 800 wide with a viewport of 768 gives about 1.042, so a
  // centre at 384 becomes 400. The same factor serves both axes.
  const double scale = geometry.value("width", 0) / box[2].get<double>();
  const auto at = [&](int i) { return std::to_string(std::lround(box[i].get<double>() * scale)); };
  // With --sync, xdotool waits for the pointer to move before it clicks, so the click isn't sent
  // from the old place.
  return std::system(("xdotool mousemove --sync --window " + std::to_string(xid) + " " + at(0) +
                      " " + at(1) + " click 1")
                         .c_str()) == 0;
}

bool Program::type_into_field(const std::string& window, const std::string& selector,
                              const std::string& text) {
  const std::string field = "document.querySelector(" + json(selector).dump() + ")";
  // The field may not be on the page yet (a window just shown still rendering its view).
  if (!focus_field(window, selector)) return false;
  // Read once before any typing, since every retry restores this value. An element without a value
  // gives null and ends the attempt.
  const json before = page(window, "return " + field + "?.value ?? null;");
  if (!before.is_string()) return false;
  // The expected content is old text plus new: a field holding "ab" and given "cd" must read
  // "abcd". Lost or doubled keys therefore fail the check.
  const std::string holds = field + ".value === " + json(before.get<std::string>() + text).dump();
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Restores the field through editing commands, which raise input events as typing does, so
    // page code listening for them follows the change; a plain assignment to value raises none. A
    // field that was empty is only cleared, as the empty string is false in the script's
    // condition.
    if (attempt > 0)
      page(window, "const el = " + field +
                       "; el.focus(); el.select(); document.execCommand('delete'); if (" +
                       before.dump() + ") document.execCommand('insertText', false, " +
                       before.dump() + "); return true;");
    if (!focus_field(window, selector)) return false;
    // Keys go to whichever window has the X focus, not to the one named here, so that window must
    // already hold it.
    if (std::system(("xdotool type --delay 5 -- '" + text + "'").c_str()) != 0) return false;
    if (wait_page(window, holds, std::chrono::seconds(5))) return true;
  }
  return false;
}

bool Program::send_prompt(const std::string& provider, const std::string& text,
                          const std::string& conversation_id) {
  json args = {{"provider", provider},
               {"model", "test-model"},
               {"conversationId", conversation_id},
               {"messages", json::array({{{"role", "user"}, {"content", text}}})}};
  // The promise is deliberately not awaited, and its rejection is swallowed. A true result says
  // that the script ran, not that the prompt succeeded.
  return eval("overlay",
              "pvTest.invoke('send_prompt', " + args.dump() + ").catch(() => {}); return true;")
      .has_value();
}

json Program::page_events(const std::string& name) {
  return eval("overlay", "return pvTest.received.filter(e => e.event === " + json(name).dump() +
                             ").map(e => e.payload);")
      .value_or(json::array());
}

bool Program::wait_page_event(const std::string& name, std::chrono::milliseconds limit) {
  // An unreachable page gives an empty list and so looks the same as an event that hasn't arrived.
  return wait_until([&] { return !page_events(name).empty(); }, limit);
}

bool Program::wait_pages_loaded(std::chrono::milliseconds limit) {
  // One Progress covers both pages, so `limit` bounds their sum, and the second page gets only the
  // time the first left over.
  Progress progress(pid_, limit);
  for (const char* window : {"main", "overlay"}) {
    for (;;) {
      std::string error;
      // Testing pvTest first lets the script return false, not throw, on a page that hasn't
      // defined it yet.
      auto ready = eval(window, "return !!(window.pvTest && window.pvTest.ready);", &error);
      if (ready && *ready == true) break;
      std::string why;
      int status = 0;
      if (!progress.go_on(why, exited_, status)) {
        give_up(std::string("the ") + window + " page did not load: " + why +
                (error.empty() ? "" : " (last request: " + error + ")"));
      }
      sleep_for(std::chrono::milliseconds(100));
    }
  }
  return true;
}

Exit Program::wait_exit(std::chrono::milliseconds timeout) {
  Exit exit;
  // The child was already collected in await_control, so waitpid would no longer find it; the
  // saved status is used.
  if (exited_ && exit_status_ >= 0) {
    exit.status = exit_status_;
    exit.stderr_text = read_text(err_file_);
    return exit;
  }
  auto end = std::chrono::steady_clock::now() + timeout;
  // If the time runs out, status keeps its initial -1 and the program goes on running; the stderr
  // read below is then what it has written so far.
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      exit.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    sleep_for(std::chrono::milliseconds(50));
  }
  exit.stderr_text = read_text(err_file_);
  return exit;
}

OtherWindow::OtherWindow(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // Searches PATH, unlike the spawn of the program under test. pid_ is set only on success, so a
  // failed start leaves started() false and the destructor idle.
  if (!argv.empty() && posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0)
    pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

std::filesystem::path named_as_own_program(const TempHome& home, const std::string& executable) {
  const auto program = home.root() / "pimvorra";
  std::error_code ec;
  // The first call decides: a later call with the same home gets that file back, whatever
  // `executable` it names.
  if (std::filesystem::exists(program, ec)) return program;
  std::filesystem::create_hard_link(executable, program, ec);
  // A hard link can't cross file systems, which happens when /tmp is a mount of its own. The copy
  // has no error_code, so its failure throws.
  if (ec) std::filesystem::copy_file(executable, program);
  return program;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // Reads to the end of the stream and doesn't ask for the size first: files in /proc report a
  // size of 0 although they have content.
  out << in.rdbuf();
  return out.str();
}

std::string command_output(const std::string& command) {
  std::string out;
  // The command's exit status is dropped, so a failed command and one that prints nothing look
  // alike. Its stderr goes to that of the test.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
  }
  return out;
}

OtherWindow::~OtherWindow() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Collects the process so that no zombie remains, and blocks until it has ended.
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace pv::desktop
