/*
 * Turns running byte totals into per-route samples, one bucket at a time. Run drives everything:
 * each tick adds the growth since the previous reading to acc_, and the first tick in a new bucket
 * hands the finished one to write. Samples the store refuses return to pending_ and join the next
 * batch taken. The totals are read before mu_ is taken and the store is called after it is
 * released, so PendingSize never waits on either.
 */
#include "stats/collector.h"

#include "common/log.h"
#include "common/text.h"

namespace stats {

Collector::Collector(contracts::Store& store, contracts::Mihomo& mh, config::Config cfg,
                     CollectorOptions opts, const core::Clock& clock)
    : store_(store), mh_(mh), cfg_(std::move(cfg)), opts_(std::move(opts)), clock_(clock) {}

void Collector::Run(std::stop_token st) {
  auto next_tick = clock_.Steady() + opts_.tick_period;
  auto next_prune = clock_.Steady() + opts_.prune_period;
  while (!st.stop_requested()) {
    if (!clock_.WaitUntil(std::min(next_tick, next_prune), st)) break;
    auto now = clock_.Steady();
    if (now >= next_tick) {
      tick(clock_.NowMs());
      next_tick += opts_.tick_period;
      // After a stall the missed ticks are skipped, not replayed: with a 10 s period, a tick due
      // at 10 s but handled at 35 s is next due at 45 s.
      if (next_tick <= now) next_tick = now + opts_.tick_period;
    }
    if (now >= next_prune) {
      prune(clock_.NowMs());
      next_prune += opts_.prune_period;
      if (next_prune <= now) next_prune = now + opts_.prune_period;
    }
  }
  flushFinal();
}

void Collector::tick(int64_t now_ms) {
  const model::RouteTotals totals = mh_.TrafficTotals();
  std::vector<model::RouteBandwidthSample> batch;
  {
    core::MutexLock lk(mu_);
    // Integer division rounds down to the bucket's start: 125000 ms with 60000 ms buckets gives
    // 120000.
    const int64_t bucket = now_ms / opts_.bucket_ms * opts_.bucket_ms;
    // The first reading is only a baseline, so bytes counted before it never become a sample.
    if (!havePrev_) {
      prev_ = totals;
      havePrev_ = true;
      curBucket_ = bucket;
      return;
    }
    // The batch must be taken before curBucket_ moves, as its samples are stamped with the old
    // value. Growth since the last tick then counts towards the new bucket.
    if (bucket != curBucket_) {
      batch = takeBatchLocked();
      curBucket_ = bucket;
    }
    for (std::string_view route : model::AllRoutes) {
      int64_t up = totals.Of(route).Up - prev_.Of(route).Up;
      int64_t down = totals.Of(route).Down - prev_.Of(route).Down;
      // A total that went backwards makes the difference meaningless, so this tick adds nothing
      // for the route; the next one measures from the new totals.
      if (up < 0 || down < 0) up = down = 0;
      if (up != 0 || down != 0) {
        RouteAccum& a = acc_[std::string(route)];
        a.up += up;
        a.down += down;
      }
    }
    prev_ = totals;
  }
  write(std::move(batch));
}

std::vector<model::RouteBandwidthSample> Collector::takeBatchLocked() {
  std::vector<model::RouteBandwidthSample> batch = std::move(pending_);
  pending_.clear();
  for (std::string_view route : model::AllRoutes) {
    auto it = acc_.find(std::string(route));
    if (it == acc_.end() || (it->second.up <= 0 && it->second.down <= 0)) continue;
    batch.push_back({curBucket_, std::string(route), it->second.up, it->second.down});
  }
  acc_.clear();
  return batch;
}

void Collector::write(std::vector<model::RouteBandwidthSample> batch) {
  if (batch.empty()) return;
  // The store's write (with its sync) runs without the lock: the minute's
  // state stays readable meanwhile.
  auto r = store_.InsertRouteBandwidth(batch);
  if (r) return;
  if (batch.size() <= kMaxPending) {
    common::Logf("stats: InsertRouteBandwidth: {} — retrying {} sample(s) next flush",
                 r.error().Text(), batch.size());
  } else {
    common::Logf("stats: InsertRouteBandwidth: {} — backlog capped at {} sample(s)",
                 r.error().Text(), kMaxPending);
  }
  core::MutexLock lk(mu_);
  // Older samples first; anything queued meanwhile follows, and only the
  // newest kMaxPending are kept.
  batch.insert(batch.end(), std::make_move_iterator(pending_.begin()),
               std::make_move_iterator(pending_.end()));
  // Older samples sit in front, so trimming there drops the oldest.
  if (batch.size() > kMaxPending) {
    batch.erase(batch.begin(), batch.end() - static_cast<std::ptrdiff_t>(kMaxPending));
  }
  pending_ = std::move(batch);
}

void Collector::flushFinal() {
  std::vector<model::RouteBandwidthSample> batch;
  {
    core::MutexLock lk(mu_);
    batch = takeBatchLocked();
  }
  write(std::move(batch));
}

void Collector::prune(int64_t now_ms) {
  const int64_t cut = now_ms - cfg_.BandwidthRetentionDays * 24 * 3600 * 1000;
  if (auto r = store_.PruneRouteBandwidth(cut); !r) {
    common::Logf("stats: PruneRouteBandwidth: {}", r.error().Text());
  }
  // Runs even when the first prune failed.
  if (auto r = store_.PruneBandwidth(cut); !r) {
    common::Logf("stats: PruneBandwidth: {}", r.error().Text());
  }
}

size_t Collector::PendingSize() {
  core::MutexLock lk(mu_);
  return pending_.size();
}

}  // namespace stats
