#include "edge/plan_gate.h"

#include <limits>

namespace edge {

std::string_view PlanRefusalText(PlanVerdict v) {
  switch (v) {
    case PlanVerdict::kExpired:
      return "this proxy port has expired";
    case PlanVerdict::kQuota:
      return "this proxy port has used up its traffic quota";
    case PlanVerdict::kConnections:
      return "this proxy port has reached its limit of concurrent connections";
    case PlanVerdict::kClients:
      return "this proxy port has reached its limit of client addresses";
    case PlanVerdict::kAdmit:
      break;
  }
  return "";
}

PlanTicket::~PlanTicket() {
  if (gate_) gate_->leave(addr_);
}

void PlanGate::SetPlan(const std::optional<model::PortPlan>& plan) {
  const bool active = plan && !plan->Empty();
  expires_ms_.store(active ? plan->ExpiresAtMs().value_or(0) : 0);
  max_conns_.store(active ? static_cast<int>(std::min<int64_t>(plan->MaxConnections,
                                                               std::numeric_limits<int>::max()))
                          : 0);
  {
    core::MutexLock lk(mu_);
    max_clients_ = active ? plan->MaxClients : 0;
    window_ = std::chrono::seconds(active ? plan->ClientWindow() : 0);
  }
  active_.store(active);
}

PlanVerdict PlanGate::Recheck(int64_t now_ms, bool quota_refused) const {
  const int64_t exp = expires_ms_.load(std::memory_order_relaxed);
  if (exp != 0 && now_ms >= exp) return PlanVerdict::kExpired;
  if (quota_refused) return PlanVerdict::kQuota;
  return PlanVerdict::kAdmit;
}

PlanVerdict PlanGate::Admit(const std::shared_ptr<PlanGate>& self, const std::string& addr,
                            int64_t now_ms, Clock::time_point now, bool quota_refused,
                            std::unique_ptr<PlanTicket>* ticket) {
  if (PlanVerdict v = Recheck(now_ms, quota_refused); v != PlanVerdict::kAdmit) return v;
  const int max_conns = max_conns_.load(std::memory_order_relaxed);
  // Take the place first and give it back when over: two clients racing
  // for the last place cannot both get it.
  if (conns_.fetch_add(1) >= max_conns && max_conns > 0) {
    conns_.fetch_sub(1);
    return PlanVerdict::kConnections;
  }
  {
    core::MutexLock lk(mu_);
    if (max_clients_ > 0 && !clients_.contains(addr)) {
      // Addresses that left longer than a window ago no longer count.
      const Clock::duration window = window_;
      std::erase_if(clients_, [&](const auto& kv) {
        return kv.second.live == 0 && now - kv.second.last >= window;
      });
      if (static_cast<int64_t>(clients_.size()) >= max_clients_) {
        conns_.fetch_sub(1);
        return PlanVerdict::kClients;
      }
    }
    if (max_clients_ > 0) {
      Seen& s = clients_[addr];
      s.live++;
      s.last = now;
    }
  }
  *ticket = std::make_unique<PlanTicket>(self, addr);
  return PlanVerdict::kAdmit;
}

void PlanGate::leave(const std::string& addr) {
  conns_.fetch_sub(1);
  core::MutexLock lk(mu_);
  auto it = clients_.find(addr);
  if (it == clients_.end()) return;
  if (it->second.live > 0) it->second.live--;
  it->second.last = clock_.Steady();
}

}  // namespace edge
