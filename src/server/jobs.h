// Background apply jobs: after a handler has saved a change it starts a job
// that pushes the stored state into the core and the inbound front end. Jobs
// run on a few worker threads of their own, never on the I/O thread or the
// request pool; each job gets its deadline when it starts running, so a job
// that waited in the queue still has its full time to apply the newest state.
// Thread-safe.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/mutex.h"
#include "server/deps.h"

namespace server {

inline constexpr std::chrono::seconds kJobDeadline{30};

class Jobs {
 public:
  explicit Jobs(size_t threads = 2);
  ~Jobs();  // Stop()
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  // Queues fn; it gets a stop token that fires on Stop(). Dropped after Stop().
  void Post(std::function<void(std::stop_token)> fn) QL_EXCLUDES(mu_);
  // As Post, unless a job of the same kind is still waiting in the queue:
  // that one has not read the store yet, so it will apply this change too,
  // and a burst of changes (thousands of ports created one request at a
  // time) costs a few rebuilds, not one each. False when fn was dropped.
  bool PostOnce(std::string kind, std::function<void(std::stop_token)> fn) QL_EXCLUDES(mu_);
  // Waits until no job is queued or running; false on timeout.
  bool WaitIdle(std::chrono::milliseconds timeout) QL_EXCLUDES(mu_);
  // Cancels running jobs (through their contexts), drops queued ones, joins.
  void Stop() QL_EXCLUDES(mu_);
  // Runs `fn` on the calling thread, unless another job is inside RunLatest:
  // that one then runs its body once more when it is done, so the last run
  // always begins after the last call. Every caller passes the same kind of
  // body (the edge's reconcile from the stored ports): two reloads in flight
  // must not let the older one, which read the ports first, reconcile last.
  void RunLatest(const std::function<void()>& fn) QL_EXCLUDES(mu_);

 private:
  void worker() QL_EXCLUDES(mu_);

  core::Mutex mu_;
  core::CondVar cv_;       // work arrived or stopping
  core::CondVar idle_cv_;  // a job finished
  struct Queued {
    std::string kind;  // empty: never merged with another
    std::function<void(std::stop_token)> fn;
  };
  std::deque<Queued> queue_ QL_GUARDED_BY(mu_);
  size_t running_ QL_GUARDED_BY(mu_) = 0;
  bool stopping_ QL_GUARDED_BY(mu_) = false;
  bool latest_running_ QL_GUARDED_BY(mu_) = false;
  bool latest_again_ QL_GUARDED_BY(mu_) = false;
  std::stop_source stop_;
  // Started by the constructor, joined by the one Stop that sets stopping_.
  std::vector<std::thread> threads_;
};

// The jobs' bodies, run synchronously (the async forms below post them).
void runReload(const Deps& d, const core::Context& ctx);
// `lane` (may be null) serialises the edge's reconcile with other jobs'.
void runReloadAndReconcile(const Deps& d, const core::Context& ctx, Jobs* lane = nullptr);
void runReconcileInbound(const Deps& d);
void runReloadProvider(const Deps& d, const core::Context& ctx, const std::string& name);

void asyncReload(const Env& env);
void asyncReloadAndReconcile(const Env& env);
void asyncReconcileInbound(const Env& env);
void asyncReloadProvider(const Env& env, std::string name);

}  // namespace server
