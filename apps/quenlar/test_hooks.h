// Timings that end-to-end tests shorten: the statistics minute, the local
// address check (every 3 s) and the core's crash-loop record. The shipped
// program always uses the real values; a test build (QUENLAR_TEST_HOOKS) may
// shorten them from the environment so end-to-end tests cross bucket
// boundaries, see address changes and see a crash loop end, in seconds.
#pragma once

#include <chrono>
#include <cstdlib>

#include "mihomo/controller.h"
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

inline mihomo::EgressOptions egressOptions() {
  mihomo::EgressOptions o;
#ifdef QUENLAR_TEST_HOOKS
  if (const char* v = std::getenv("QUENLAR_TEST_EGRESS_WATCH_MS")) {
    long long ms = std::atoll(v);
    if (ms >= 50) o.watch_interval = std::chrono::milliseconds(ms);
  }
#endif
  return o;
}

inline mihomo::ControllerOptions controllerOptions() {
  mihomo::ControllerOptions o;
#ifdef QUENLAR_TEST_HOOKS
  if (const char* v = std::getenv("QUENLAR_TEST_CORE_RESTART_WINDOW_MS")) {
    long long ms = std::atoll(v);
    if (ms >= 1000) o.supervisor.restart_window = std::chrono::milliseconds(ms);
  }
  if (const char* v = std::getenv("QUENLAR_TEST_CORE_STABLE_MS")) {
    long long ms = std::atoll(v);
    if (ms >= 1000) o.supervisor.stable_after = std::chrono::milliseconds(ms);
  }
#endif
  return o;
}

}  // namespace quenlar
