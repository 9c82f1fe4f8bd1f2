#include "wayland/wayland_harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "desktop_harness.hpp"

extern char** environ;

namespace pv::desktop {

std::string wayland_desktop() {
  const char* desktop = std::getenv("PIMVORRA_WAYLAND_DESKTOP");
  return desktop ? desktop : "";
}

bool send_keys(const std::string& combination) {
  const char* sender = std::getenv("PIMVORRA_WAYLAND_SEND_KEYS");
  if (sender == nullptr || *sender == '\0') return false;
  // The sender is a command line of paths and words without blanks in them.
  std::vector<std::string> args;
  std::istringstream words(sender);
  for (std::string word; words >> word;) args.push_back(word);
  args.push_back(combination);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

WaylandWindow::WaylandWindow(const std::string& rrggbb) {
  char pattern[] = "/tmp/pimvorra-wayland-window.XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) return;
  close(fd);
  out_ = pattern;
  std::string program = PIMVORRA_WAYLAND_WINDOW;
  std::string colour = rrggbb;
  char* argv[] = {program.data(), colour.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_TRUNC, 0600);
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

WaylandWindow::~WaylandWindow() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (!out_.empty()) std::filesystem::remove(out_);
}

bool WaylandWindow::wait_focused(std::chrono::milliseconds limit) const {
  return pid_ > 0 && wait_until(
                         [&] {
                           std::ifstream in(out_);
                           std::string line, last;
                           while (std::getline(in, line)) last = line;
                           return last == "focused";
                         },
                         limit);
}

}  // namespace pv::desktop
