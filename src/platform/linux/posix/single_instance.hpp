#pragma once
// One running copy per user, display and data folder. The copy that starts first holds an flock
// on a lock file and listens on a Unix socket beside it, both in the user's runtime folder
// ($XDG_RUNTIME_DIR, else a private "instance" folder in the data folder); a later start finds the
// lock held, asks the running copy through the socket to show itself (or, started with --toggle,
// to show or hide its overlay as the hotkey does), and ends. Nothing of this opens the settings or
// the log, and a start that hands over makes no file (the lock and socket are the running copy's).
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "framework/result.hpp"

namespace pv::posix {

// Where the lock and the socket of one copy live.
struct InstanceKey {
  std::filesystem::path lock;
  std::filesystem::path socket;
};

// The key of the copy for `display` (DISPLAY's text; the screen number after the last ":" is
// dropped, so ":0" and ":0.0" are one) and `data_dir` (copies with different data folders, as
// the tests run them side by side, are different copies). `runtime_dir`: $XDG_RUNTIME_DIR, or
// empty; without one (or when it is unusable) the folder is `data_dir`/instance, made private to
// the user (with `data_dir` when it is missing), and refused when another user owns it or others
// may write into it. The socket's path may be longer than a socket's address holds: it is
// reached through its folder then.
Result<InstanceKey> instance_key(std::string_view display, const std::filesystem::path& data_dir,
                                 const std::filesystem::path& runtime_dir);

// What a later start asks of the running copy: show itself, or toggle its overlay.
enum class InstanceAsk { Show, Toggle };

// The requests a later start sends, and the running copy's answers once it has acted on them.
inline constexpr std::string_view kShowRequest = "show\n";
inline constexpr std::string_view kShownAnswer = "shown\n";
inline constexpr std::string_view kToggleRequest = "toggle\n";
inline constexpr std::string_view kToggledAnswer = "toggled\n";

// The running copy's hold: the lock and the listening socket, released (and the files removed)
// when it goes.
class InstanceHold {
 public:
  InstanceHold(InstanceKey key, int lock_fd, int listen_fd)
      : key_(std::move(key)), lock_fd_(lock_fd), listen_fd_(listen_fd) {}
  ~InstanceHold();
  InstanceHold(const InstanceHold&) = delete;
  InstanceHold& operator=(const InstanceHold&) = delete;

  // Non-blocking, close-on-exec; connections come from later starts of the same user. -1 when
  // the socket could not be made: the lock still keeps later starts from running.
  int listen_fd() const { return listen_fd_; }

 private:
  InstanceKey key_;
  int lock_fd_;
  int listen_fd_;
};

// A later start's outcomes: the running copy has shown itself, or it holds the lock but has not
// answered in the time given (or its socket cannot be reached at all).
struct HandedOver {};
struct NoAnswer {};

// Takes the hold when no copy runs; otherwise asks the running one for `ask` and waits up to
// `answer_wait` for its answer (a copy that is still starting answers once it runs). A copy that
// ends meanwhile leaves the hold to this one. Fails when the files cannot be made.
Result<std::variant<std::unique_ptr<InstanceHold>, HandedOver, NoAnswer>> claim_instance(
    const InstanceKey& key, std::chrono::milliseconds answer_wait,
    InstanceAsk ask = InstanceAsk::Show);

// Serves one connection of a later start: reads its request (a few bytes, already waiting or
// arriving soon); once it is known, `answer` sends the answer to it and closes.
class InstanceRequest {
 public:
  explicit InstanceRequest(int fd) : fd_(fd) {}
  ~InstanceRequest();
  InstanceRequest(const InstanceRequest&) = delete;
  InstanceRequest& operator=(const InstanceRequest&) = delete;
  int fd() const { return fd_; }
  // Reads what has arrived. Done: the request is complete (or the peer went or sent something
  // else), with `ask` telling which (none for anything else).
  struct Read {
    bool done = false;
    std::optional<InstanceAsk> ask;
  };
  Read read_available();
  void answer(InstanceAsk ask);

 private:
  int fd_;
  std::string buffer_;
};

}  // namespace pv::posix
