// Timing of the statistics collector. The shipped program always uses the
// real minute; a test build (QUENLAR_TEST_HOOKS) may shorten the bucket from
// the environment so end-to-end tests cross bucket boundaries in seconds.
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

}  // namespace quenlar
