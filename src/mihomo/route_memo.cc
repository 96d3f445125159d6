#include "mihomo/route_memo.h"

namespace mihomo {

void RouteMemo::SetEnabled(bool on) {
  core::MutexLock lk(mu_);
  on_.store(on, std::memory_order_relaxed);
  if (!on) {
    route_.clear();
    order_.clear();
  }
}

void RouteMemo::Observe(const model::ConnSnapshot& frame) {
  if (!on_.load(std::memory_order_relaxed)) return;
  core::MutexLock lk(mu_);
  if (!on_.load(std::memory_order_relaxed)) return;
  // Most pairs are the same from one frame to the next: they are looked up
  // through one reused key, and only a new pair or a changed route writes.
  for (const auto& e : frame.Entries) {
    if (e.PortID.empty() || e.Host.empty()) continue;
    scratch_.assign(e.PortID).append(1, '\n').append(e.Host);
    model::Route route = e.Route();
    if (auto it = route_.find(scratch_); it != route_.end()) {
      if (it->second != route) it->second = std::move(route);
      continue;
    }
    route_.emplace(scratch_, std::move(route));
    order_.push_back(scratch_);
  }
  while (route_.size() > capacity_ && !order_.empty()) {
    route_.erase(order_.front());
    order_.pop_front();
  }
}

std::string RouteMemo::Lookup(const std::string& port_identity, const std::string& host) const {
  core::MutexLock lk(mu_);
  auto it = route_.find(key(port_identity, host));
  return it == route_.end() ? std::string(model::kRouteUnknown) : it->second;
}

}  // namespace mihomo
