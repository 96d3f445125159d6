// Child processes for the supervisor: starting the core with a parent-death
// signal, signalling and reaping it through a pidfd (no pid-reuse races), and
// running the core's configuration check with a time limit. Child is
// thread-safe; several threads may Wait() at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"

namespace mihomo {

struct ChildCommand {
  std::string program;  // a bare name is looked up through PATH
  std::vector<std::string> args;
  std::string dir;
  int parent_death_signal = 0;  // 0: none
};

class Child {
 public:
  Child(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Sends a signal; fails with core::ErrProcessFinished once it ended.
  core::Result<void> Signal(int sig) QL_EXCLUDES(mu_);
  // Blocks until the process has ended and returns its wait status.
  int Wait() QL_EXCLUDES(mu_);
  // Whether the process has ended, without waiting (it is not reaped here).
  bool Ended() QL_EXCLUDES(mu_);

 private:
  const pid_t pid_;
  const int pidfd_;
  core::Mutex mu_;
  bool reaped_ QL_GUARDED_BY(mu_) = false;
  int status_ QL_GUARDED_BY(mu_) = 0;
};

// fork + exec with standard output and error shared with the service, a
// cleaned environment and the parent-death signal. The start thread calls it.
core::Result<std::shared_ptr<Child>> SpawnChild(const ChildCommand& command);

struct CommandOutcome {
  std::string output;       // standard output and error together
  core::Result<void> error; // "exit status N", "signal: killed", a start failure...
};

// Runs a short command, collecting its output; kills it when `limit` passes
// or `stop` fires.
CommandOutcome RunCommand(const ChildCommand& command, std::chrono::milliseconds limit,
                          std::stop_token stop);

// A wait status as text: "exit status 1", "signal: killed".
std::string WaitText(int status);

// The program's path: as given when it holds a '/', else found through PATH.
std::string LookPath(const std::string& program);

}  // namespace mihomo
