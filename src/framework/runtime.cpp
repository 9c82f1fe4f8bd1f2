#include "framework/runtime.hpp"

#include <atomic>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

namespace pv {

struct Runtime::Impl {
  Impl(std::size_t workers, std::size_t blocking) : tasks(workers), blocking_pool(blocking) {}
  asio::thread_pool tasks;
  asio::thread_pool blocking_pool;
  std::atomic<bool> stopped{false};
};

Runtime::Runtime(std::size_t workers, std::size_t blocking)
    : impl_(std::make_unique<Impl>(workers == 0 ? 1 : workers, blocking == 0 ? 1 : blocking)) {}

Runtime::~Runtime() {
  shutdown();
}

void Runtime::spawn(std::function<void()> task) {
  if (impl_->stopped.load()) return;
  asio::post(impl_->tasks, std::move(task));
}

void Runtime::post_blocking(std::function<void()> work) {
  if (impl_->stopped.load()) {
    // Past shutdown nothing runs work any more; run it here so its future is never left unset.
    work();
    return;
  }
  asio::post(impl_->blocking_pool, std::move(work));
}

Runtime::CancelTimer Runtime::after(std::chrono::milliseconds delay, std::function<void()> task) {
  if (impl_->stopped.load()) return [] {};
  auto timer = std::make_shared<asio::steady_timer>(impl_->tasks.get_executor(), delay);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  timer->async_wait([timer, cancelled, task = std::move(task)](const std::error_code& ec) {
    if (ec || cancelled->load()) return;
    task();
  });
  return [timer, cancelled] {
    cancelled->store(true);
    timer->cancel();
  };
}

void Runtime::shutdown() {
  if (impl_->stopped.exchange(true)) return;
  // Running tasks finish; pending timers are dropped by stop() after the join of running work.
  impl_->blocking_pool.join();
  impl_->tasks.stop();
  impl_->tasks.join();
}

}  // namespace pv
