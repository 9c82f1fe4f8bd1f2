#pragma once
// The shortest of `repeats` runs of `f`, in seconds: the figure least disturbed by the machine.
#include <algorithm>
#include <chrono>

namespace pv::bench {

template <class F>
double best_seconds(F&& f, int repeats) {
  double best = 1e30;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

}  // namespace pv::bench
