// The plan warnings' webhook: each notice is POSTed as JSON to the URL in
// the "plan-webhook" setting (read at each delivery, so a change applies at
// once; no URL, no delivery). A failed delivery (no answer, or a status
// outside 2xx) is tried again after 1, 2, 4, ... seconds, up to a bound;
// notices wait in a bounded queue whose overflow drops the oldest. One
// thread of its own; Enqueue never waits. The store must outlive this.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>

#include "contracts/contracts.h"
#include "core/clock.h"
#include "core/mutex.h"

namespace quenlar {

struct PlanWebhookOptions {
  int attempts = 6;  // per notice
  std::chrono::milliseconds first_backoff{1000};
  std::chrono::milliseconds max_backoff{30000};
  std::chrono::milliseconds timeout{5000};  // per attempt
  size_t capacity = 256;
};

class PlanWebhook {
 public:
  // `store` and `clock` (the back-off's) must outlive the webhook.
  explicit PlanWebhook(contracts::Store& store, PlanWebhookOptions opts = {},
                       const core::Clock& clock = core::SystemClock());
  // Stops after the delivery in progress; what is still queued is dropped.
  ~PlanWebhook();
  PlanWebhook(const PlanWebhook&) = delete;
  PlanWebhook& operator=(const PlanWebhook&) = delete;

  void Enqueue(std::string json) QL_EXCLUDES(mu_);

  // One POST; the HTTP status, or the transport error.
  static core::Result<long> Post(const std::string& url, const std::string& json,
                                 std::chrono::milliseconds timeout);

 private:
  void run(std::stop_token st);
  std::string url();

  contracts::Store& store_;
  const PlanWebhookOptions opts_;
  const core::Clock& clock_;
  core::Mutex mu_;
  core::StopCondVar cv_;
  std::deque<std::string> q_ QL_GUARDED_BY(mu_);
  std::jthread thread_;
};

}  // namespace quenlar
