#include "framework/opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace pv {
namespace {

Result<void> spawn_detached(const std::string& program, const std::string& argument) {
  std::string prog = program;
  std::string arg = argument;
  char* argv[] = {prog.data(), arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, prog.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(fmt::format("cannot start {}: {}", program, std::strerror(rc)));
  // The handler returns quickly; reap it so it leaves no zombie behind.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

std::string file_uri(const std::string& path) {
  std::string out = "file://";
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    out += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

bool opener_scope_allows(std::string_view url) {
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (url.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

Result<void> open_url(std::string_view url, const OpenerConfig& config) {
  if (!opener_scope_allows(url)) {
    return fail(fmt::format("Not allowed to open url {}", url));
  }
  // Control characters have no place in an address and could confuse the handler.
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return fail("Not allowed to open an address with control characters");
    }
  }
  return spawn_detached(config.program, std::string(url));
}

Result<void> reveal_item_in_dir(const std::filesystem::path& path, const OpenerConfig& config) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    return fail(fmt::format("{} does not exist", path.string()));
  }
  auto folder = std::filesystem::is_directory(status) ? path : path.parent_path();
  folder = std::filesystem::absolute(folder, ec);
  // As a file: address, so a name beginning with "-" is never read as an option.
  return spawn_detached(config.program, file_uri(folder.string()));
}

}  // namespace pv
