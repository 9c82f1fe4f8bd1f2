/*
 * Restarts the program in place through execv, so the process id stays the same. restart_process
 * settles the path, then argv (own_arguments supplies the current one when the target has none),
 * then marks descriptors; execv comes last because nothing after it runs unless it fails.
 */
#include "framework/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace pv {

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    // A NUL ends each argument, so "a", NUL, NUL gives "a" and an empty argument. Without a final
    // NUL, end is npos and substr takes the rest.
    args.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

Result<void> restart_process(const RestartTarget& target) {
  std::filesystem::path program = target.program;
  if (program.empty()) {
    // After an update /proc/self/exe names the replaced (deleted) file; its path on disk is the
    // new program.
    std::error_code ec;
    program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(fmt::format("cannot find the program to restart: {}", ec.message()));
    std::string text = program.string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (text.ends_with(kDeleted)) program = text.substr(0, text.size() - kDeleted.size());
  }
  std::vector<std::string> args = target.args.empty() ? own_arguments() : target.args;
  if (args.empty()) args.push_back(program.string());

  // These pointers lead into the strings of args, which must stay unchanged until execv has read
  // them.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // Mark every inherited descriptor close-on-exec; the exec drops them.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    char* end = nullptr;
    const long fd = std::strtol(name.c_str(), &end, 10);
    if (end == name.c_str() || *end != '\0' || fd <= 2) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    // Marked rather than closed: the directory iterator reads through one of these descriptors,
    // and after a failed execv the caller still has them open.
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::execv(program.c_str(), argv.data());
  return fail(fmt::format("cannot restart {}: {}", program.string(), std::strerror(errno)));
}

}  // namespace pv
