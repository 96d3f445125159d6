// Timings that end-to-end tests shorten. The shipped program always uses the
// real minute for statistics and checks the local addresses every 3 s; a
// test build (QUENLAR_TEST_HOOKS) may shorten both from the environment so
// end-to-end tests cross bucket boundaries and see address changes quickly.
#pragma once

#include <chrono>
#include <cstdlib>

#include "stats/collector.h"

namespace quenlar {

inline stats::CollectorOptions collectorOptions() {
  stats::CollectorOptions o;
#ifdef QUENLAR_TEST_HOOKS
  if (const char* v = std::getenv("QUENLAR_TEST_STATS_BUCKET_MS")) {
    long long ms = std::atoll(v);
    if (ms >= 600) {
      o.bucket_ms = ms;
      o.tick_period = std::chrono::milliseconds(ms / 6);
    }
  }
#endif
  return o;
}

// How often the server's own addresses are compared for the guard.
inline std::chrono::milliseconds addrCheckPeriod() {
#ifdef QUENLAR_TEST_HOOKS
  if (const char* v = std::getenv("QUENLAR_TEST_ADDR_CHECK_MS")) {
    long long ms = std::atoll(v);
    if (ms >= 50) return std::chrono::milliseconds(ms);
  }
#endif
  return std::chrono::seconds(3);
}

}  // namespace quenlar
