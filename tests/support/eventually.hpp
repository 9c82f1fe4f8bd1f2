#pragma once
// Waiting for a condition in a test: polls instead of sleeping a fixed time.
#include <chrono>
#include <functional>
#include <thread>

namespace pv::test {

// Polls `done` every 20 ms for up to `limit`.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace pv::test
