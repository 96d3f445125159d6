#include "mihomo/route_memo.h"

namespace mihomo {

void RouteMemo::Observe(const model::ConnSnapshot& frame) {
  core::MutexLock lk(mu_);
  for (const auto& e : frame.Entries) {
    if (e.PortID.empty() || e.Host.empty()) continue;
    auto [it, inserted] = route_.insert_or_assign(key(e.PortID, e.Host), e.Route());
    if (inserted) order_.push_back(it->first);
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
