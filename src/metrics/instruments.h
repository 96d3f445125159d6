// The process's metric instruments: counters, gauges and histograms that the
// data plane, the core control and the panel bump as things happen, read by
// the metrics endpoint at scrape time. Every update is one relaxed atomic
// operation; only the per-port table takes a lock, when a listener opens and
// when a scrape walks it. One process-wide set (Global), like the default
// registry of a Prometheus client: the instruments live until the process ends.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "core/mutex.h"

namespace metrics {

// A monotonically growing count.
class Counter {
 public:
  void Add(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// Observations of a duration into fixed buckets (upper bounds in seconds).
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds_seconds);
  void Observe(std::chrono::nanoseconds d);

  struct Snapshot {
    std::vector<double> bounds;       // seconds, ascending; +Inf is implied
    std::vector<uint64_t> cumulative;  // one per bound, then the +Inf bucket
    double sum_seconds = 0;
  };
  // Counts are read bucket by bucket without a lock: a scrape racing an
  // observation may see it in one place and not yet in another; the
  // cumulative counts are made monotone, and the +Inf bucket is the count.
  Snapshot Read() const;

 private:
  std::vector<double> bounds_;
  std::vector<int64_t> bounds_ns_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // bounds + 1
  std::atomic<uint64_t> sum_ns_{0};
};

// Why the edge closed a client without relaying it.
enum class Refusal : size_t {
  kAuthFailed,      // wrong or missing credentials
  kWhitelist,       // the client's address is not on the whitelist
  kHandshakeLimit,  // too many unfinished handshakes from its address
  kPortFull,        // the port already handles its most connections
  kCount,
};
// The label value of a refusal ("auth_failed", "whitelist", ...).
const char* RefusalName(Refusal r);

// One proxy port's edge figures. Cache-line aligned so ports served by
// different threads do not share a line.
struct alignas(64) PortCounters {
  Counter accepted;  // taken from the listener and handed to a handler
  std::array<Counter, static_cast<size_t>(Refusal::kCount)> refused;
  Counter listener_errors;  // a failed open or a failed accept
  std::atomic<int64_t> active{0};  // client connections being handled now

  void Refuse(Refusal r) { refused[static_cast<size_t>(r)].Add(); }
};

// Counters per port number. Entries are made on first use and never freed,
// so a pointer stays valid for the process's life; at most one per TCP port.
class PortTable {
 public:
  PortCounters* Get(uint16_t port) QL_EXCLUDES(mu_);
  // `fn` runs with the table's lock held: it must not call back into it.
  void ForEach(const std::function<void(uint16_t, const PortCounters&)>& fn) const QL_EXCLUDES(mu_);
  size_t Size() const QL_EXCLUDES(mu_);

 private:
  mutable core::Mutex mu_;
  std::map<uint16_t, std::unique_ptr<PortCounters>> ports_ QL_GUARDED_BY(mu_);
};

// Outcomes of a panel login.
enum class LoginOutcome : size_t { kSuccess, kFailure, kLocked, kError, kCount };
const char* LoginOutcomeName(LoginOutcome o);

struct Instruments {
  Instruments();

  // Edge.
  PortTable ports;
  Histogram edge_handshake;  // accept to the relay's start

  // Core control.
  Counter core_restarts;  // the core ended and a restart loop brought it back
  Counter core_reloads_ok;
  Counter core_reloads_failed;
  Histogram core_reload;        // whole-configuration reloads
  Histogram core_frame_decode;  // one connections-feed message

  // Accounting: edge reports dropped because the accounting fell behind,
  // and the bytes they carried (counted nowhere else).
  Counter accounting_reports_lost;
  Counter accounting_bytes_lost;

  // Auto-bypass.
  Counter bypass_events;  // a host was bypassed (or its bypass extended)

  // Panel.
  std::array<Counter, static_cast<size_t>(LoginOutcome::kCount)> logins;
  Counter lockouts;
  std::array<Counter, 5> requests_by_class;  // 1xx .. 5xx

  void CountLogin(LoginOutcome o) { logins[static_cast<size_t>(o)].Add(); }
  void CountResponse(int status) {
    if (status >= 100 && status < 600) requests_by_class[static_cast<size_t>(status / 100 - 1)].Add();
  }
};

Instruments& Global();

}  // namespace metrics
