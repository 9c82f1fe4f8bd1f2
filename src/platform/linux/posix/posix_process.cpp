#include "platform/linux/posix/posix_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace pv::posix {

namespace {

// The user's home folder as the child's working folder: HOME where it is an absolute path of a
// folder, else none (the child keeps ours).
std::string home_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return {};
  struct stat info {};
  if (::stat(home, &info) != 0 || !S_ISDIR(info.st_mode)) return {};
  return home;
}

// posix_spawn's attributes and file actions for a clean child: default signal handling, an
// empty signal mask, optionally a new session and a working folder, /dev/null or a pipe on 0-2,
// nothing else open.
class SpawnSetup {
 public:
  SpawnSetup(bool new_session, int stdout_fd, std::string working_folder = {})
      : working_folder_(std::move(working_folder)) {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setsigmask(&attr_, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr_, flags);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (stdout_fd >= 0)
      posix_spawn_file_actions_adddup2(&actions_, stdout_fd, 1);
    else
      posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    if (!working_folder_.empty())
      posix_spawn_file_actions_addchdir_np(&actions_, working_folder_.c_str());
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The child's pid, or the errno of the failed start.
  int spawn(const std::vector<std::string>& argv, pid_t& pid) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return posix_spawnp(&pid, args[0], &actions_, &attr_, args.data(), environ);
  }

 private:
  std::string working_folder_;  // kept for the file actions, which hold a pointer to it
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

namespace {

// The whole of a small file, or nothing when it cannot be read to its end.
std::string read_small_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[1024];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return n < 0 ? std::string() : text;
}

// Our children in our own session, read from /proc: a process's parent and session are the 2nd
// and 4th fields after its name, which is in parentheses and may hold any character.
std::vector<pid_t> own_children() {
  std::vector<pid_t> children;
  const pid_t self = getpid();
  const pid_t session = getsid(0);
  std::error_code error;
  // Processes end while /proc is read: a folder that goes between two steps ends nothing here,
  // and neither does a stat file that can no longer be read (ESRCH).
  std::filesystem::directory_iterator it("/proc", error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_small_file(it->path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
    pid_t sid = 0;
    if (!(fields >> state >> parent >> group >> sid)) continue;
    if (parent == self && sid == session && state != 'Z')
      children.push_back(std::atoi(name.c_str()));
  }
  return children;
}

// Whether `pid` has ended, collecting its exit status when it is ours to collect.
bool ended(pid_t pid) {
  int status = 0;
  const pid_t waited = waitpid(pid, &status, WNOHANG);
  if (waited == pid) return true;
  if (waited < 0 && errno == ECHILD) {
    // Collected elsewhere (the web engine watches its own), or not ours any more.
    return kill(pid, 0) != 0 && errno == ESRCH;
  }
  return false;
}

}  // namespace

void end_child_processes(std::chrono::milliseconds grace) {
  std::vector<pid_t> running = own_children();
  for (pid_t pid : running) kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  bool killed = false;
  while (!running.empty()) {
    std::erase_if(running, ended);
    if (running.empty()) break;
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      for (pid_t pid : running) kill(pid, SIGKILL);
      killed = true;
    } else if (killed && std::chrono::steady_clock::now() >= deadline + grace) {
      break;  // gone from us at least; the system collects them
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Result<void> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return fail(std::strerror(ENOENT));
  SpawnSetup setup(true, -1, home_folder());
  pid_t pid = 0;
  if (int error = setup.spawn(argv, pid); error != 0) return fail(std::strerror(error));
  std::thread([pid] { wait_for(pid); }).detach();
  return {};
}

Result<void> run_handler(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return fail(std::strerror(ENOENT));
  SpawnSetup setup(true, -1, home_folder());
  pid_t pid = 0;
  if (int error = setup.spawn(argv, pid); error != 0) return fail(std::strerror(error));
  const int status = wait_for(pid);
  if (status != 0) {
    return fail(fmt::format("{} could not open it (exit status {})", argv[0], status));
  }
  return {};
}

Result<OutputChild> OutputChild::start(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return fail(std::strerror(ENOENT));
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  pid_t pid = 0;
  int error = 0;
  {
    SpawnSetup setup(false, fds[1]);
    error = setup.spawn(argv, pid);
  }
  close(fds[1]);
  if (error != 0) {
    close(fds[0]);
    return fail(std::strerror(error));
  }
  return OutputChild(pid, fds[0]);
}

OutputChild::OutputChild(OutputChild&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), output_(std::exchange(other.output_, -1)) {}

OutputChild::~OutputChild() {
  if (pid_ != 0) kill(pid_, SIGKILL);
  wait();
}

int OutputChild::wait() {
  if (output_ >= 0) close(std::exchange(output_, -1));
  return pid_ != 0 ? wait_for(std::exchange(pid_, 0)) : -1;
}

Result<ProcessOutput> run_process(const std::vector<std::string>& argv) {
  auto child = OutputChild::start(argv);
  if (!child) return fail(std::move(child.error()));
  ProcessOutput out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(child->output(), buffer, sizeof buffer);
    if (n > 0) {
      out.standard_output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  out.exit_code = child->wait();
  return out;
}

std::string find_on_path(const std::string& name) {
  auto executable = [](const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return executable(name) ? name : std::string();
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    dir += '/';
    dir += name;
    if (executable(dir)) return dir;
    start = end + 1;
  }
  return {};
}

}  // namespace pv::posix
