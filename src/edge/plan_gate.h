// A port's plan at the edge: admission of client connections against the
// plan's expiry, its quota state (set by the plan keeper), its cap on
// concurrent connections and its cap on distinct client addresses. One gate
// per listener; any data-plane thread may call it. Ports without a plan
// never reach it beyond one pointer test.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.h"
#include "core/mutex.h"
#include "model/plan.h"

namespace edge {

enum class PlanVerdict {
  kAdmit,
  kExpired,      // the plan's expiry has passed
  kQuota,        // the quota is used up and the port refuses
  kConnections,  // the cap on concurrent connections is reached
  kClients,      // a new address past the cap on distinct client addresses
};

// The one-line reason a refused client is given (HTTP 403 body, log).
std::string_view PlanRefusalText(PlanVerdict v);

class PlanGate;

// A place an admitted client holds under its port's plan: one of the
// concurrent connections and its address's presence. Given back when
// dropped, however the connection ends.
class PlanTicket {
 public:
  PlanTicket(std::shared_ptr<PlanGate> gate, std::string addr)
      : gate_(std::move(gate)), addr_(std::move(addr)) {}
  ~PlanTicket();
  PlanTicket(const PlanTicket&) = delete;
  PlanTicket& operator=(const PlanTicket&) = delete;

 private:
  std::shared_ptr<PlanGate> gate_;
  std::string addr_;
};

class PlanGate {
 public:
  using Clock = std::chrono::steady_clock;

  // The address window ends on `clock`'s monotonic time, which must
  // outlive the gate (Admit's `now` comes from the same clock).
  explicit PlanGate(const core::Clock& clock = core::SystemClock()) : clock_(clock) {}

  // The plan the port now has; nullopt or an empty plan admits everyone.
  void SetPlan(const std::optional<model::PortPlan>& plan);
  bool Active() const { return active_.load(std::memory_order_relaxed); }

  // Admits a client from `addr` at `now_ms` (wall clock, for the expiry)
  // and `now` (for the address window): a ticket when it may go on, else
  // the reason it may not. `quota_refused` is the keeper's word that the
  // quota is spent and the port refuses.
  PlanVerdict Admit(const std::shared_ptr<PlanGate>& self, const std::string& addr,
                    int64_t now_ms, Clock::time_point now, bool quota_refused,
                    std::unique_ptr<PlanTicket>* ticket) QL_EXCLUDES(mu_);
  // The expiry and the quota alone: for each further request of a kept
  // connection, which holds its ticket already.
  PlanVerdict Recheck(int64_t now_ms, bool quota_refused) const;

  int Connections() const { return conns_.load(std::memory_order_relaxed); }

 private:
  friend class PlanTicket;
  void leave(const std::string& addr) QL_EXCLUDES(mu_);

  struct Seen {
    int live = 0;
    Clock::time_point last{};
  };

  const core::Clock& clock_;
  std::atomic<bool> active_{false};
  std::atomic<int64_t> expires_ms_{0};  // 0: never
  std::atomic<int> max_conns_{0};
  std::atomic<int> conns_{0};
  core::Mutex mu_;
  int64_t max_clients_ QL_GUARDED_BY(mu_) = 0;
  Clock::duration window_ QL_GUARDED_BY(mu_){};
  // Addresses with a live connection, or seen within the window.
  std::unordered_map<std::string, Seen> clients_ QL_GUARDED_BY(mu_);
};

}  // namespace edge
