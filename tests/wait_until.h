// Waiting in tests for what another thread or process does. A test waits
// for the condition itself, never for a time it guesses a machine needs:
// the limit only stops a hung test, and lies far beyond what the slowest
// machine takes.
#pragma once

#include <chrono>
#include <thread>

namespace kestrune::test_timing {

inline constexpr std::chrono::milliseconds kHangGuard = std::chrono::minutes(5);

// Polls `done` until it holds; false only when the hang guard ran out.
template <typename Condition>
bool wait_until(Condition&& done, std::chrono::milliseconds guard = kHangGuard) {
  const auto give_up = std::chrono::steady_clock::now() + guard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace kestrune::test_timing
