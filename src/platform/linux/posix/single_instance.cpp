#include "platform/linux/posix/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace pv::posix {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long a start waits between tries while the running copy is between taking the lock and
// listening, or is ending.
constexpr std::chrono::milliseconds kRetryPause{5};

std::string system_text(int error) {
  return std::strerror(error);
}

// FNV-1a, 64 bits: a short, stable name for a display and a folder of any length.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

// ":0.0" -> ":0"; "host:10.1" -> "host:10"; anything without a screen part stays.
std::string_view without_screen(std::string_view display) {
  const auto colon = display.rfind(':');
  if (colon == std::string_view::npos) return display;
  const auto dot = display.find('.', colon);
  return dot == std::string_view::npos ? display : display.substr(0, dot);
}

// The folder is the user's own and nobody else may write into it.
Result<void> private_folder(const fs::path& folder) {
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0) return fail(system_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(folder.string() + " is not a folder");
  if (st.st_uid != getuid()) return fail(folder.string() + " belongs to another user");
  if ((st.st_mode & 0022) != 0) return fail(folder.string() + " can be written by others");
  return {};
}

// Without the session's runtime folder: a folder of the user's own inside the data folder, made
// with the data folder when it is missing. A folder in a place every user may write into, such
// as /tmp, could be made first by another user, and then no start could check for a running copy.
Result<fs::path> fallback_folder(const fs::path& data_dir) {
  std::error_code error;
  fs::create_directories(data_dir, error);
  if (error) return fail(fmt::format("cannot make {}: {}", data_dir.string(), error.message()));
  fs::path folder = data_dir / "instance";
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("cannot make {}: {}", folder.string(), system_text(errno)));
  }
  if (auto ours = private_folder(folder); !ours) return fail(ours.error());
  return folder;
}

bool fits_socket_address(const fs::path& path) {
  return path.native().size() < sizeof(sockaddr_un{}.sun_path);
}

// A socket's address as bind and connect take it. An address has room for 107 bytes of path;
// a longer path is reached through its folder's descriptor, which /proc names in a few bytes.
// None when neither fits (no /proc).
class SocketAddress {
 public:
  explicit SocketAddress(const fs::path& path) {
    if (fits_socket_address(path)) {
      set(path);
      return;
    }
    folder_ = open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) return;
    const fs::path alias = fs::path(fmt::format("/proc/self/fd/{}", folder_)) / path.filename();
    if (fits_socket_address(alias) && access(alias.parent_path().c_str(), F_OK) == 0) set(alias);
  }
  ~SocketAddress() {
    if (folder_ >= 0) close(folder_);
  }
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;

  bool usable() const { return usable_; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
  socklen_t size() const { return sizeof address_; }

 private:
  void set(const fs::path& path) {
    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path, path.c_str(), path.native().size() + 1);
    usable_ = true;
  }
  int folder_ = -1;
  sockaddr_un address_{};
  bool usable_ = false;
};

// The lock file still is the one at its path: a copy that ends removes it while it holds the
// lock, so a lock taken on a file already removed holds nothing.
bool still_at_path(int fd, const fs::path& path) {
  struct stat held {};
  struct stat named {};
  return fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

Result<int> listen_at(const fs::path& path) {
  // A socket left by a copy that could not remove it (killed) is in the way of bind.
  (void)unlink(path.c_str());
  const SocketAddress address(path);
  if (!address.usable()) return fail(fmt::format("cannot name {} as a socket", path.string()));
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(system_text(errno));
  if (bind(fd, address.get(), address.size()) != 0 || listen(fd, 16) != 0) {
    const int error = errno;
    close(fd);
    return fail(fmt::format("cannot listen on {}: {}", path.string(), system_text(error)));
  }
  return fd;
}

std::string_view request_of(InstanceAsk ask) {
  return ask == InstanceAsk::Toggle ? kToggleRequest : kShowRequest;
}

std::string_view answer_of(InstanceAsk ask) {
  return ask == InstanceAsk::Toggle ? kToggledAnswer : kShownAnswer;
}

enum class Asked { Done, NoCopy, Ended, Silent };

// Asks the copy listening at `path` for `ask` and waits for its answer until `deadline`.
// NoCopy: nobody listens (yet, or any more); Ended: the copy went before answering; Silent: no
// answer by the deadline, or no way to reach the socket at all.
Result<Asked> ask_copy(const fs::path& path, InstanceAsk ask, Clock::time_point deadline) {
  const SocketAddress address(path);
  if (!address.usable()) return Asked::Silent;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(system_text(errno));
  if (connect(fd, address.get(), address.size()) != 0) {
    close(fd);
    return Asked::NoCopy;
  }
  const std::string_view request = request_of(ask);
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    close(fd);
    return Asked::Ended;
  }
  std::string answer;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[32];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      close(fd);
      return Asked::Ended;
    }
    answer.append(chunk, static_cast<std::size_t>(n));
    if (answer.find('\n') != std::string::npos) {
      close(fd);
      return answer == answer_of(ask) ? Asked::Done : Asked::Ended;
    }
  }
  close(fd);
  return Asked::Silent;
}

}  // namespace

Result<InstanceKey> instance_key(std::string_view display, const fs::path& data_dir,
                                 const fs::path& runtime_dir) {
  std::string identity(without_screen(display));
  identity += '\0';
  fs::path folder_name = data_dir.lexically_normal();
  if (!folder_name.has_filename()) folder_name = folder_name.parent_path();  // "a/b/" is "a/b"
  identity += folder_name.string();
  const std::string name = fmt::format("pimvorra-{:016x}", fnv1a(identity));
  fs::path folder;
  if (runtime_dir.is_absolute() && private_folder(runtime_dir) &&
      fits_socket_address(runtime_dir / (name + ".sock"))) {
    folder = runtime_dir;
  } else {
    auto fallback = fallback_folder(folder_name);
    if (!fallback) return fail(fallback.error());
    folder = *fallback;
  }
  return InstanceKey{folder / (name + ".lock"), folder / (name + ".sock")};
}

InstanceHold::~InstanceHold() {
  // Removed while the lock is held, so a start that follows makes fresh files and never finds a
  // socket that nobody serves.
  if (listen_fd_ >= 0) close(listen_fd_);
  (void)unlink(key_.socket.c_str());
  (void)unlink(key_.lock.c_str());
  close(lock_fd_);
}

Result<std::variant<std::unique_ptr<InstanceHold>, HandedOver, NoAnswer>> claim_instance(
    const InstanceKey& key, std::chrono::milliseconds answer_wait, InstanceAsk ask) {
  const auto deadline = Clock::now() + answer_wait;
  for (;;) {
    int lock_fd = open(key.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) {
      return fail(fmt::format("cannot open {}: {}", key.lock.string(), system_text(errno)));
    }
    if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      if (!still_at_path(lock_fd, key.lock)) {
        close(lock_fd);
        continue;
      }
      // The lock is the guard: a copy that cannot listen still holds it, and later starts
      // that cannot reach it end saying that a copy runs.
      auto listening = listen_at(key.socket);
      return std::make_unique<InstanceHold>(key, lock_fd, listening ? *listening : -1);
    }
    const int error = errno;
    close(lock_fd);
    if (error != EWOULDBLOCK) {
      return fail(fmt::format("cannot lock {}: {}", key.lock.string(), system_text(error)));
    }
    auto asked = ask_copy(key.socket, ask, deadline);
    if (!asked) return fail(asked.error());
    if (*asked == Asked::Done) return HandedOver{};
    // Between the lock and the socket, or ending: look again shortly.
    if (*asked == Asked::Silent || Clock::now() >= deadline) return NoAnswer{};
    std::this_thread::sleep_for(kRetryPause);
  }
}

InstanceRequest::~InstanceRequest() {
  if (fd_ >= 0) close(fd_);
}

InstanceRequest::Read InstanceRequest::read_available() {
  for (;;) {
    char chunk[16];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
    if (n <= 0) return {true, std::nullopt};
    buffer_.append(chunk, static_cast<std::size_t>(n));
    if (buffer_.find('\n') != std::string::npos ||
        buffer_.size() >= std::max(kShowRequest.size(), kToggleRequest.size())) {
      for (InstanceAsk ask : {InstanceAsk::Show, InstanceAsk::Toggle}) {
        if (buffer_ == request_of(ask)) return {true, ask};
      }
      return {true, std::nullopt};
    }
  }
}

void InstanceRequest::answer(InstanceAsk ask) {
  const std::string_view text = answer_of(ask);
  (void)send(fd_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  close(fd_);
  fd_ = -1;
}

}  // namespace pv::posix
