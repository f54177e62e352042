// Time windows for tests whose subject is a time-out, an expiry or a
// deadline, and in which something must happen before the window closes (a
// process starts and prints, a server starts and reads a row). A window
// short enough to keep the test fast is too short for a slow or loaded
// machine; a window long enough for any machine makes every run slow. So
// the test tries a short window and, when what had to happen in time did
// not, tries again with a window twice as long, until one fits.
//
// `attempt(window)` runs the whole scenario with that window and returns its
// outcome, or std::nullopt when the scenario did not fit in the window (the
// caller checks only what a slow machine explains: that the preparatory
// step had not finished when the window closed). The outcome of the first
// attempt that fits is returned; std::nullopt when even `longest` was too
// short, which the caller reports as a failure.
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <type_traits>
#include <utility>

namespace kestrune::test_timing {

template <typename Attempt>
auto in_growing_window(std::chrono::milliseconds first, Attempt&& attempt,
                       std::chrono::milliseconds longest = std::chrono::minutes(1))
    -> std::invoke_result_t<Attempt&, std::chrono::milliseconds> {
  for (std::chrono::milliseconds window = first;; window *= 2) {
    auto outcome = attempt(window);
    if (outcome || window >= longest) return outcome;
    std::fprintf(stderr, "(a window of %lld ms was too short on this machine; trying %lld ms)\n",
                 static_cast<long long>(window.count()), static_cast<long long>(window.count() * 2));
  }
}

// True while less than `window` has passed since `start`: the steps timed
// from `start` finished inside the window.
inline bool still_inside(std::chrono::steady_clock::time_point start, std::chrono::milliseconds window) {
  return std::chrono::steady_clock::now() - start < window;
}

}  // namespace kestrune::test_timing
