/*
 * Starts programs as child processes, follows them through a pidfd and turns their end into a
 * status or an error. Both ways in, SpawnChild for a process that keeps running and RunCommand for
 * one with a time limit and captured output, go through forkExec, which returns only once exec has
 * succeeded or failed. A Child then holds the pid and pidfd. Its lock guards the reaped flag and
 * exit status, so signals and waits from several threads agree on whether the process still
 * exists.
 */
#include "mihomo/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/text.h"

extern char** environ;

namespace mihomo {

namespace {

// Core settings that would override our command line or widen its path
// checks; the child never inherits them.
constexpr std::string_view kDroppedEnv[] = {"CLASH_HOME_DIR=", "CLASH_CONFIG_FILE=",
                                            "CLASH_OVERRIDE_SECRET=", "SAFE_PATHS=",
                                            "SKIP_SAFE_PATH_CHECK="};

// The prefixes end in "=", so SAFE_PATHS=/x is dropped while a variable such as SAFE_PATHS_EXTRA=1
// passes through.
std::vector<std::string> childEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    bool drop = false;
    for (auto p : kDroppedEnv) drop |= kv.starts_with(p);
    if (!drop) env.emplace_back(kv);
  }
  return env;
}

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Marks an errno reported by the child as coming from chdir, not exec.
constexpr int kChdirFailed = 1 << 20;

// Whoever receives this must close the pidfd and reap the pid.
struct Forked {
  pid_t pid = -1;
  int pidfd = -1;
};

// Forks and execs. out_fd >= 0 replaces standard output and error.
core::Result<Forked> forkExec(const ChildCommand& command, int out_fd) {
  // Everything that allocates is done before the fork: another thread may hold the allocator's
  // lock at that moment, and in the child nobody would release it. The pointer arrays are filled
  // only when their string vectors are complete, as growth could move the characters.
  std::string path = LookPath(command.program);
  std::vector<std::string> argv_s;
  argv_s.push_back(command.program);
  argv_s.insert(argv_s.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = childEnv();
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int errp[2];
  // Close-on-exec makes this pipe the success signal: a working execve closes the write end and
  // the parent reads zero bytes, while a failure sends one int.
  if (pipe2(errp, O_CLOEXEC) != 0) {
    return core::Failf("fork/exec {}: pipe: {}", path, strerror(errno));
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(errp[0]);
    close(errp[1]);
    return core::Failf("fork/exec {}: {}", path, strerror(e));
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    sigset_t none;
    // Blocked and ignored signals survive exec, so the program would otherwise start with the
    // service's settings.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    // A process group of its own: a Ctrl-C at the service's terminal reaches
    // the service, which stops the core in order, instead of killing the core
    // behind the supervisor's back.
    setpgid(0, 0);
    if (command.parent_death_signal != 0) {
      // The kernel reports only a parent death that happens after this call; the getppid check
      // covers a parent that died between fork and here. Linux ties the signal to the thread that
      // forked, so that thread must outlive the child.
      prctl(PR_SET_PDEATHSIG, command.parent_death_signal);
      if (getppid() != parent) _exit(127);  // the parent is already gone
    }
    if (out_fd >= 0) {
      dup2(out_fd, 1);
      dup2(out_fd, 2);
    }
    int fd = open("/dev/null", O_RDONLY);
    // If descriptor 0 was closed, open returns 0 itself and closing it would undo the redirection.
    if (fd >= 0 && fd != 0) {
      dup2(fd, 0);
      close(fd);
    }
    if (!command.dir.empty() && chdir(command.dir.c_str()) != 0) {
      // ENOENT (2) travels as 1048578, and the parent masks the flag off to get 2 back.
      int e = errno | kChdirFailed;
      (void)!write(errp[1], &e, sizeof e);
      _exit(127);
    }
    // Nothing of the service's beyond 0-2 survives exec.
    syscall(SYS_close_range, 3, ~0U, 4 /* CLOSE_RANGE_CLOEXEC */);
    // Descriptors were only marked for closing, so errp still works if execve returns, which it
    // does only on failure.
    execve(path.c_str(), argv.data(), envp.data());
    int e = errno;
    (void)!write(errp[1], &e, sizeof e);
    _exit(127);
  }
  // With this copy left open, the read below would never see end of file after a successful exec.
  close(errp[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(errp[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close(errp[0]);
  if (n > 0) {
    int st;
    waitpid(pid, &st, 0);
    if (child_errno & kChdirFailed) {
      return core::Failf("chdir {}: {}", command.dir, strerror(child_errno & ~kChdirFailed));
    }
    return core::Failf("fork/exec {}: {}", path, strerror(child_errno));
  }
  // The unreaped child keeps its pid reserved, so the pidfd refers to it even if it has already
  // ended.
  int pidfd = pidfdOpen(pid);
  if (pidfd < 0) {
    int e = errno;
    kill(pid, SIGKILL);
    int st;
    waitpid(pid, &st, 0);
    return core::Failf("fork/exec {}: pidfd_open: {}", path, strerror(e));
  }
  return Forked{pid, pidfd};
}

}  // namespace

std::string WaitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = sig == SIGKILL ? "killed" : sig == SIGTERM ? "terminated" : strsignal(sig);
    return fmt::format("signal: {}", name);
  }
  return fmt::format("wait status {}", status);
}

std::string LookPath(const std::string& program) {
  // A relative path is resolved by execve after the chdir, hence against the command's directory.
  if (program.find('/') != std::string::npos) return program;
  const char* p = getenv("PATH");
  std::string path = p ? p : "/usr/local/bin:/usr/bin:/bin";
  for (const auto& dir : common::Split(path, ':')) {
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (access(cand.c_str(), X_OK) == 0) return cand;
  }
  return program;
}

// Neither kills nor reaps the process; that takes Signal and Wait.
Child::~Child() {
  if (pidfd_ >= 0) close(pidfd_);
}

core::Result<void> Child::Signal(int sig) {
  core::MutexLock lk(mu_);
  if (reaped_) return core::Fail(core::ErrProcessFinished());
  if (pidfdSendSignal(pidfd_, sig) != 0) {
    if (errno == ESRCH) return core::Fail(core::ErrProcessFinished());
    return core::Failf("os: {}", strerror(errno));
  }
  return {};
}

bool Child::Ended() {
  {
    core::MutexLock lk(mu_);
    if (reaped_) return true;
  }
  // The pidfd turns readable when the process ends.
  pollfd p{pidfd_, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

int Child::Wait() {
  for (;;) {
    {
      core::MutexLock lk(mu_);
      if (reaped_) return status_;
    }
    // Polling without the lock lets Signal work during a long wait. Of several waiters, the first
    // to retake the lock reaps and the others return the stored status.
    pollfd p{pidfd_, POLLIN, 0};
    int r = poll(&p, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    core::MutexLock lk(mu_);
    if (reaped_) return status_;
    int st = 0;
    pid_t w = waitpid(pid_, &st, 0);
    if (w == pid_ || (w < 0 && errno == ECHILD)) {
      reaped_ = true;
      status_ = st;
      return status_;
    }
  }
}

core::Result<std::shared_ptr<Child>> SpawnChild(const ChildCommand& command) {
  auto f = forkExec(command, -1);
  if (!f) return core::Fail(f.error());
  return std::make_shared<Child>(f->pid, f->pidfd);
}

CommandOutcome RunCommand(const ChildCommand& command, std::chrono::milliseconds limit,
                          std::stop_token stop) {
  CommandOutcome out;
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    out.error = core::Failf("pipe: {}", strerror(errno));
    return out;
  }
  ChildCommand s = command;
  // Keeps a command from outliving the service when the caller chose no signal.
  if (s.parent_death_signal == 0) s.parent_death_signal = SIGKILL;
  auto f = forkExec(s, pipefd[1]);
  close(pipefd[1]);
  if (!f) {
    close(pipefd[0]);
    out.error = core::Fail(f.error());
    return out;
  }
  Child child(f->pid, f->pidfd);
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed_for_time = false;
  char buf[4096];
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline || stop.stop_requested()) {
      killed_for_time = now >= deadline;
      (void)child.Signal(SIGKILL);
      break;
    }
    // Slices of at most 100 ms bound the delay in noticing a stop request. The added 1 offsets
    // truncation: 0.4 ms left waits 1 ms instead of spinning on 0.
    int wait_ms = static_cast<int>(std::min<int64_t>(
        100, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1));
    pollfd p{pipefd[0], POLLIN, 0};
    int r = poll(&p, 1, wait_ms);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n > 0) {
      // Past 1 MiB output is still read but dropped, so the command never blocks on a full pipe.
      if (out.output.size() < (size_t{1} << 20)) out.output.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // end of output: the command (and anything it started) closed it
  }
  close(pipefd[0]);
  int st = child.Wait();
  // The time limit outranks a stop request, and a command that exits 0 despite a stop counts as
  // successful.
  if (killed_for_time) {
    out.error = core::Failf("signal: killed (time limit {})", common::FormatDuration(limit));
  } else if (stop.stop_requested() && !(WIFEXITED(st) && WEXITSTATUS(st) == 0)) {
    out.error = core::Fail(core::Error("context canceled"));
  } else if (!(WIFEXITED(st) && WEXITSTATUS(st) == 0)) {
    out.error = core::Fail(core::Error(WaitText(st)));
  }
  return out;
}

}  // namespace mihomo
