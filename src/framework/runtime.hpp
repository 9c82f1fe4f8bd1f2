#pragma once
// The asynchronous runtime: a pool of worker threads for tasks (the asynchronous commands, the
// pre-warming request, the store's delayed saves), a second pool for blocking work (the tools that
// launch, read files, paste or capture), and steady timers.
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>

namespace pv {

class Runtime {
 public:
  Runtime(std::size_t workers = 8, std::size_t blocking = 16);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts `task` on a worker thread; nobody waits for it.
  void spawn(std::function<void()> task);

  // Runs `work` on the blocking pool; the future carries its value (or its exception).
  template <class F>
  auto spawn_blocking(F work) -> std::future<decltype(work())> {
    using R = decltype(work());
    auto packaged = std::make_shared<std::packaged_task<R()>>(std::move(work));
    auto future = packaged->get_future();
    post_blocking([packaged] { (*packaged)(); });
    return future;
  }

  // Runs `task` on a worker after `delay`. Cancelling the returned handle (by calling it) before
  // the delay ends stops the task from running.
  using CancelTimer = std::function<void()>;
  CancelTimer after(std::chrono::milliseconds delay, std::function<void()> task);

  // Stops accepting work, lets running work finish and joins every thread.
  void shutdown();

  // Stops accepting work and waits at most `bound` for the work already given (queued or
  // running) to end. True when it has; shutdown() then joins at once. False leaves the work
  // running: the caller cannot wait for it and must end the process without shutdown().
  bool finish_within(std::chrono::milliseconds bound);

 private:
  void post_blocking(std::function<void()> work);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pv
