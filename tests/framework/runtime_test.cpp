/*
 * Exercises the task runtime (spawned tasks, blocking work, timers and the two ways to stop) and
 * the registry that keeps one state object per type. Tasks are held at a shared future until the
 * test releases them, which makes "still running" a condition the test controls instead of a
 * matter of timing. Sleeps serve only to wait for something to happen or to give a wrong event
 * time to show itself.
 */
#include "framework/runtime.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "framework/state.hpp"

namespace pv {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, SpawnedTasksRunConcurrentlyAndBlockingWorkReturnsItsValue) {
  Runtime runtime(4, 2);
  std::atomic<int> started{0};
  std::promise<void> release;
  auto gate = release.get_future().share();
  for (int i = 0; i < 3; ++i) {
    runtime.spawn([&, gate] {
      ++started;
      gate.wait();
    });
  }
  // Gives the tasks up to one second to start. All three must be inside gate.wait() together,
  // which fails if they run one after another.
  for (int i = 0; i < 200 && started < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(started, 3) << "a task waiting must not hold back the others";
  release.set_value();
  EXPECT_EQ(runtime.spawn_blocking([] { return 42; }).get(), 42);
}

TEST(Runtime, CancelledTimerNeverRuns) {
  Runtime runtime(2, 1);
  std::atomic<int> fired{0};
  // The different increments tell the timers apart in one counter: 10 means only the second ran,
  // 11 means both did.
  auto cancel = runtime.after(50ms, [&] { fired += 1; });
  runtime.after(10ms, [&] { fired += 10; });
  cancel();
  // Wait for the uncancelled timer however late it runs, then past the cancelled one's time.
  for (int i = 0; i < 2000 && fired < 10; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fired, 10);
}

TEST(Runtime, FinishWithinWaitsForGivenWorkOnlyUpToItsBound) {
  Runtime runtime(2, 1);
  std::promise<void> release;
  auto gate = release.get_future().share();
  runtime.spawn([gate] { gate.wait(); });
  auto blocked = runtime.spawn_blocking([gate] { gate.wait(); });
  // Work that does not end leaves the wait at its bound, still running.
  EXPECT_FALSE(runtime.finish_within(20ms));
  // The first finish_within ran out of time but has already closed the runtime to new tasks, so
  // this one must be dropped.
  runtime.spawn([] { FAIL() << "work given after the stop runs no more"; });
  release.set_value();
  // The wait can be repeated after a timeout, and succeeds now that the gate is open.
  EXPECT_TRUE(runtime.finish_within(10s));
  blocked.get();
  runtime.shutdown();
}

TEST(Runtime, BlockingWorkAfterShutdownStillCompletesItsFuture) {
  Runtime runtime(1, 1);
  runtime.shutdown();
  // Without this guarantee get() would block forever on a future that nobody completes.
  EXPECT_EQ(runtime.spawn_blocking([] { return 7; }).get(), 7);
}

TEST(StateRegistry, OneStatePerTypeFirstRegistrationWins) {
  // A and B have the same layout, so only the type itself can keep their entries apart.
  struct A {
    int v;
  };
  struct B {
    int v;
  };
  StateRegistry states;
  EXPECT_EQ(states.try_get<A>(), nullptr);
  EXPECT_TRUE(states.manage(std::make_shared<A>(A{1})));
  // A second A is turned down and the first one stays, which is why v is still 1 below.
  EXPECT_FALSE(states.manage(std::make_shared<A>(A{2})));
  EXPECT_TRUE(states.manage(std::make_shared<B>(B{3})));
  EXPECT_EQ(states.try_get<A>()->v, 1);
  EXPECT_EQ(states.try_get<B>()->v, 3);
}

}  // namespace
}  // namespace pv
