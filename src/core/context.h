// Deadline plus cancellation for blocking calls across the contracts: the
// callee gives up (and returns an error) once the deadline passes or the stop
// token fires. Copyable; any thread.
#pragma once

#include <chrono>
#include <stop_token>

namespace core {

struct Context {
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline = Clock::time_point::max();
  std::stop_token stop;

  static Context WithTimeout(Clock::duration d, std::stop_token st = {}) {
    return Context{Clock::now() + d, std::move(st)};
  }
  bool Done() const { return stop.stop_requested() || Clock::now() >= deadline; }
  // Time left before the deadline (zero when passed).
  Clock::duration Remaining() const {
    auto now = Clock::now();
    return deadline > now ? deadline - now : Clock::duration::zero();
  }
};

}  // namespace core
