// The route class the core last gave each (port, host) pair, learned from the
// connection frames, for the access log of connections that have ended (the
// core lists only open ones). Bounded: the oldest pairs are forgotten first.
// Observe runs on the telemetry task, Lookup on any thread; one lock. While
// switched off (nobody reads it: the access log is off) a frame costs nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/mutex.h"
#include "model/model.h"

namespace mihomo {

class RouteMemo {
 public:
  explicit RouteMemo(size_t capacity = 4096) : capacity_(capacity) {}

  // Off forgets what was learnt; on starts learning from the next frame.
  void SetEnabled(bool on) QL_EXCLUDES(mu_);
  void Observe(const model::ConnSnapshot& frame) QL_EXCLUDES(mu_);
  // "upstream", "resource", "direct", "reject", or "unknown" when the core
  // never listed a connection of that port to that host (one that ended
  // within a second, between two frames).
  std::string Lookup(const std::string& port_identity, const std::string& host) const
      QL_EXCLUDES(mu_);

 private:
  static std::string key(std::string_view port_identity, std::string_view host) {
    std::string k;
    k.reserve(port_identity.size() + 1 + host.size());
    return k.append(port_identity).append(1, '\n').append(host);
  }

  const size_t capacity_;
  std::atomic<bool> on_{true};
  mutable core::Mutex mu_;
  std::string scratch_ QL_GUARDED_BY(mu_);  // the key being looked up, reused
  std::unordered_map<std::string, std::string> route_ QL_GUARDED_BY(mu_);
  std::deque<std::string> order_ QL_GUARDED_BY(mu_);  // keys, oldest first
};

}  // namespace mihomo
