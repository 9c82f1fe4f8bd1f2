#include "framework/runtime.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

namespace pv {

struct Runtime::Impl {
  Impl(std::size_t workers, std::size_t blocking) : tasks(workers), blocking_pool(blocking) {}
  asio::thread_pool tasks;
  asio::thread_pool blocking_pool;
  std::atomic<bool> stopped{false};
  std::atomic<bool> joined{false};

  // Work given and not yet ended, for finish_within.
  std::mutex count_mutex;
  std::condition_variable count_changed;
  std::size_t in_flight = 0;

  // `work` counted from now until it has run (or been dropped unrun with its pool).
  std::function<void()> counted(std::function<void()> work) {
    {
      std::lock_guard lock(count_mutex);
      ++in_flight;
    }
    struct Done {
      explicit Done(Impl* owner) : impl(owner) {}
      Done(const Done&) = delete;
      Done& operator=(const Done&) = delete;
      Impl* impl;
      ~Done() {
        {
          std::lock_guard lock(impl->count_mutex);
          --impl->in_flight;
        }
        impl->count_changed.notify_all();
      }
    };
    return [done = std::make_shared<Done>(this), work = std::move(work)] { work(); };
  }
};

Runtime::Runtime(std::size_t workers, std::size_t blocking)
    : impl_(std::make_unique<Impl>(workers == 0 ? 1 : workers, blocking == 0 ? 1 : blocking)) {}

Runtime::~Runtime() {
  shutdown();
}

void Runtime::spawn(std::function<void()> task) {
  if (impl_->stopped.load()) return;
  asio::post(impl_->tasks, impl_->counted(std::move(task)));
}

void Runtime::post_blocking(std::function<void()> work) {
  if (impl_->stopped.load()) {
    // Past shutdown nothing runs work any more; run it here so its future is never left unset.
    work();
    return;
  }
  asio::post(impl_->blocking_pool, impl_->counted(std::move(work)));
}

Runtime::CancelTimer Runtime::after(std::chrono::milliseconds delay, std::function<void()> task) {
  if (impl_->stopped.load()) return [] {};
  auto timer = std::make_shared<asio::steady_timer>(impl_->tasks.get_executor(), delay);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  timer->async_wait([this, timer, cancelled, task = std::move(task)](const std::error_code& ec) {
    if (ec || cancelled->load()) return;
    impl_->counted(task)();
  });
  return [timer, cancelled] {
    cancelled->store(true);
    timer->cancel();
  };
}

bool Runtime::finish_within(std::chrono::milliseconds bound) {
  impl_->stopped.store(true);
  std::unique_lock lock(impl_->count_mutex);
  return impl_->count_changed.wait_for(lock, bound, [&] { return impl_->in_flight == 0; });
}

void Runtime::shutdown() {
  if (impl_->joined.exchange(true)) return;
  impl_->stopped.store(true);
  // Running tasks finish; pending timers are dropped by stop() after the join of running work.
  impl_->blocking_pool.join();
  impl_->tasks.stop();
  impl_->tasks.join();
}

}  // namespace pv
