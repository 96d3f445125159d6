/*
 * Runs submitted jobs one at a time on a thread started in the constructor. Submit and that thread
 * share two queues, the busy addresses and two counts under one mutex, which is released while a
 * job runs and while its answer is delivered. Stop raises a flag, and the thread ends once both
 * queues have drained.
 */
#include "server/login_lane.h"

#include <sys/resource.h>
#include <unistd.h>

#include <utility>

#include "common/log.h"

namespace server {

LoginLane::LoginLane(size_t limit) : limit_(limit) {
  thread_ = std::thread([this] { work(); });
}

LoginLane::~LoginLane() { Stop(); }

LoginLane::Admit LoginLane::Submit(const std::string& addr, bool preferred,
                                   Work work) {
  {
    core::MutexLock lk(mu_);
    if (stopping_) return Admit::kFull;
    if (busy_.contains(addr)) return Admit::kInProgress;
    // The count includes the running job, as work() lowers it after run() returns: at limit 2, one
    // running and one waiting refuse a third.
    size_t& count = preferred ? preferred_count_ : ordinary_count_;
    if (count >= limit_) return Admit::kFull;
    ++count;
    busy_.insert(addr);
    (preferred ? preferred_ : ordinary_).push_back(Job{addr, preferred, std::move(work)});
  }
  cv_.NotifyAll();
  return Admit::kQueued;
}

void LoginLane::Stop() {
  {
    core::MutexLock lk(mu_);
    stopping_ = true;
  }
  cv_.NotifyAll();
  // When a job itself calls Stop, joining here would make the thread wait for itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void LoginLane::work() {
  // Below the I/O and request threads: guessing costs the panel little CPU.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
  for (;;) {
    Job job;
    {
      core::MutexLock lk(mu_);
      cv_.Wait(lk, [this] {
        mu_.AssertHeld();
        return stopping_ || !preferred_.empty() || !ordinary_.empty();
      });
      std::deque<Job>& q = !preferred_.empty() ? preferred_ : ordinary_;
      if (q.empty()) return;  // stopping, and nothing left to run
      job = std::move(q.front());
      q.pop_front();
    }
    std::function<void()> deliver = job.run();
    {
      core::MutexLock lk(mu_);
      busy_.erase(job.addr);
      --(job.preferred ? preferred_count_ : ordinary_count_);
    }
    if (deliver) deliver();
  }
}

}  // namespace server
