// Child processes: the core, its configuration check and nft all start here,
// with the same hardening. A child gets a process group of its own (a Ctrl-C
// at the service's terminal stops the service, which then stops its children
// in order), nothing of the service's descriptors beyond 0-2, an environment
// with the caller's dropped entries removed, and, on request, a parent-death
// signal. It is signalled and reaped through a pidfd, so a reused pid is never
// hit. Child is thread-safe; several threads may Wait() at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"

namespace common {

struct Command {
  std::string program;  // a bare name is looked up through PATH
  std::vector<std::string> args;
  std::string dir;    // working directory; empty: the service's
  std::string input;  // fed to standard input by Run; empty: /dev/null
  // Signal the child gets when the thread that started it ends; 0: none.
  // Run always asks for SIGKILL.
  int parent_death_signal = 0;
  // Environment entries, as "NAME=" prefixes, the child does not inherit.
  std::vector<std::string> drop_env;
  // The group the child runs with, and its only group; -1: the service's.
  // Setting it needs CAP_SETGID.
  int64_t gid = -1;
};

class Child {
 public:
  Child(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }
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

// Starts a long-running child whose standard output and error are the
// service's. `input` is ignored: standard input is /dev/null. The thread that
// calls it is the one whose end fires the parent-death signal.
core::Result<std::shared_ptr<Child>> Spawn(const Command& command);

// How a command run to its end finished.
struct Ran {
  enum class End { kExited, kDeadline, kCanceled };
  std::string output;  // standard output and error together, the first MiB
  int status = 0;      // wait status
  End end = End::kExited;
  bool Succeeded() const;  // ran to its end and exited 0
};

// Runs a short command to its end, feeding `input` and collecting its output.
// The context's deadline or stop kills it and its process group. Fails only
// when the command could not be started; how it ended is in Ran.
core::Result<Ran> Run(const Command& command, const core::Context& ctx);

// A wait status as text: "exit status 1", "signal: killed".
std::string WaitText(int status);

// The program's path: as given when it holds a '/', else the first executable
// match on PATH; an error in the words of a shell's lookup otherwise.
core::Result<std::string> LookPath(const std::string& program);

}  // namespace common
