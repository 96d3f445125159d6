// The route bandwidth collector: turns the telemetry's running byte totals per
// route class into one stored sample per route and minute, retries samples the
// store refused (newest 20,000 kept), prunes old samples hourly and flushes the
// current minute at shutdown. One thread runs Run; `mu_` guards the minute's
// state, and the totals are read and the samples stored with it released.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "config/config.h"
#include "contracts/contracts.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "model/model.h"

namespace stats {

inline constexpr size_t kMaxPending = 20000;

struct CollectorOptions {
  std::chrono::milliseconds tick_period{std::chrono::seconds(10)};
  std::chrono::milliseconds prune_period{std::chrono::hours(1)};
  // Length of one bucket in milliseconds (a minute; shorter only in test builds).
  int64_t bucket_ms = 60000;
};

class Collector {
 public:
  // `store`, `mh` and `clock` must outlive the collector.
  Collector(contracts::Store& store, contracts::Mihomo& mh, config::Config cfg, CollectorOptions opts = {},
            const core::Clock& clock = core::SystemClock());

  // Ticks and prunes until `st` fires, then writes the current minute and
  // returns. No prune runs at start; the first comes one prune period later.
  void Run(std::stop_token st);

  // The loop's steps (tests drive them with their own times).
  void tick(int64_t now_ms);
  void prune(int64_t now_ms);
  void flushFinal();

  size_t PendingSize();

 private:
  struct RouteAccum {
    int64_t up = 0;
    int64_t down = 0;
  };
  // Takes the closed minute's samples and the ones waiting for a retry.
  std::vector<model::RouteBandwidthSample> takeBatchLocked() QL_REQUIRES(mu_);
  // Stores a batch, with `mu_` released; a refused batch waits for the next.
  void write(std::vector<model::RouteBandwidthSample> batch) QL_EXCLUDES(mu_);

  contracts::Store& store_;
  contracts::Mihomo& mh_;
  const config::Config cfg_;
  const CollectorOptions opts_;
  const core::Clock& clock_;

  core::Mutex mu_;
  model::RouteTotals prev_ QL_GUARDED_BY(mu_);
  bool havePrev_ QL_GUARDED_BY(mu_) = false;
  int64_t curBucket_ QL_GUARDED_BY(mu_) = 0;
  std::map<std::string, RouteAccum> acc_ QL_GUARDED_BY(mu_);
  std::vector<model::RouteBandwidthSample> pending_ QL_GUARDED_BY(mu_);
};

}  // namespace stats
