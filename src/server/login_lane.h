// The panel's login lane: password checks (0.2 s of bcrypt each) run one at a
// time on a thread of their own at a lower CPU priority, so a stream of
// guesses neither occupies the request pool nor starves the I/O thread.
//
// A crowd of guessing addresses must not lock the operator out of it, so:
// - each client address has at most one login waiting or running; a second
//   one is refused at once;
// - ordinary addresses share a bounded queue; when it is full the login is
//   refused at once;
// - preferred addresses (one that logged in successfully before, or one on
//   the panel's allow list) have a queue of their own and run before every
//   waiting ordinary login, so the operator waits for at most the check that
//   is already running.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "core/mutex.h"

namespace server {

class LoginLane {
 public:
  enum class Admit {
    kQueued,      // the job will run on the lane
    kInProgress,  // this address already has a login waiting or running
    kFull,        // its queue is full
  };

  // `limit` logins of each kind may wait or run at once.
  explicit LoginLane(size_t limit);
  // Runs the jobs still queued, then joins the lane's thread.
  ~LoginLane();
  LoginLane(const LoginLane&) = delete;
  LoginLane& operator=(const LoginLane&) = delete;

  // A login's work on the lane: it checks, and returns what delivers the
  // answer. The lane calls that only once the address's place is free
  // again, so a client that has its answer may try again at once.
  using Work = std::function<std::function<void()>()>;

  // Queues `work` for `addr`; it runs on the lane unless the answer is not
  // kQueued, in which case it is dropped without running.
  Admit Submit(const std::string& addr, bool preferred, Work work) QL_EXCLUDES(mu_);
  // Lets the queued jobs run and ends the thread once they have; later
  // submissions answer kFull. Idempotent.
  void Stop() QL_EXCLUDES(mu_);

 private:
  struct Job {
    std::string addr;
    bool preferred = false;
    Work run;
  };
  void work() QL_EXCLUDES(mu_);

  const size_t limit_;
  core::Mutex mu_;
  core::CondVar cv_;
  std::deque<Job> preferred_ QL_GUARDED_BY(mu_);
  std::deque<Job> ordinary_ QL_GUARDED_BY(mu_);
  // Addresses with a login waiting or running, and how many of each kind.
  std::set<std::string> busy_ QL_GUARDED_BY(mu_);
  size_t preferred_count_ QL_GUARDED_BY(mu_) = 0;
  size_t ordinary_count_ QL_GUARDED_BY(mu_) = 0;
  bool stopping_ QL_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace server
