// The one interruptible sleep of the service's background threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace common {

// Waits `d` unless `st` fires first: true when the whole time passed, false
// as soon as a stop is requested.
inline bool SleepFor(const std::stop_token& st, std::chrono::steady_clock::duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  return !cv.wait_for(lk, st, d, [] { return false; }) && !st.stop_requested();
}

}  // namespace common
