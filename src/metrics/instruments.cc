#include "metrics/instruments.h"

#include <algorithm>
#include <cmath>

namespace metrics {

Histogram::Histogram(std::vector<double> bounds_seconds)
    : bounds_(std::move(bounds_seconds)),
      buckets_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1)) {
  std::sort(bounds_.begin(), bounds_.end());
  bounds_ns_.reserve(bounds_.size());
  for (double b : bounds_) bounds_ns_.push_back(static_cast<int64_t>(std::llround(b * 1e9)));
  for (size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(std::chrono::nanoseconds d) {
  const int64_t ns = std::max<int64_t>(0, d.count());
  // Few bounds: a linear scan beats a binary search and keeps one branch per
  // bound well predicted.
  size_t i = 0;
  while (i < bounds_ns_.size() && ns > bounds_ns_[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_ns_.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.bounds = bounds_;
  s.cumulative.reserve(bounds_.size() + 1);
  uint64_t acc = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    acc += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(acc);
  }
  s.sum_seconds = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

const char* RefusalName(Refusal r) {
  switch (r) {
    case Refusal::kAuthFailed: return "auth_failed";
    case Refusal::kWhitelist: return "whitelist";
    case Refusal::kHandshakeLimit: return "handshake_limit";
    case Refusal::kPortFull: return "port_full";
    case Refusal::kCount: break;
  }
  return "other";
}

const char* LoginOutcomeName(LoginOutcome o) {
  switch (o) {
    case LoginOutcome::kSuccess: return "success";
    case LoginOutcome::kFailure: return "failure";
    case LoginOutcome::kLocked: return "locked";
    case LoginOutcome::kError: return "error";
    case LoginOutcome::kCount: break;
  }
  return "error";
}

PortCounters* PortTable::Get(uint16_t port) {
  core::MutexLock lk(mu_);
  auto& slot = ports_[port];
  if (!slot) slot = std::make_unique<PortCounters>();
  return slot.get();
}

void PortTable::ForEach(const std::function<void(uint16_t, const PortCounters&)>& fn) const {
  core::MutexLock lk(mu_);
  for (const auto& [port, c] : ports_) fn(port, *c);
}

size_t PortTable::Size() const {
  core::MutexLock lk(mu_);
  return ports_.size();
}

namespace {
// Handshakes take a round trip or two on loopback and up to the 10-second
// deadline from far away; reloads run a check of the whole configuration;
// decoding a frame of thousands of connections takes milliseconds.
std::vector<double> handshakeBounds() {
  return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}
std::vector<double> reloadBounds() { return {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30}; }
std::vector<double> decodeBounds() {
  return {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25};
}
}  // namespace

Instruments::Instruments()
    : edge_handshake(handshakeBounds()), core_reload(reloadBounds()),
      core_frame_decode(decodeBounds()) {}

Instruments& Global() {
  static Instruments* in = new Instruments();  // never destroyed: threads may bump it at exit
  return *in;
}

}  // namespace metrics
