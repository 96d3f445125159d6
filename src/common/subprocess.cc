/*
 * Starts programs with fork and exec and follows them through a pidfd until they are reaped. The
 * fork step reports a failed exec back over a status pipe, so callers get an error instead of a
 * child that dies at once. Spawn hands the running process back as a shared Child; Run feeds
 * input, collects output and polls until the process ends or the context is done. Child's mutex
 * ties signalling and reaping together, so that one thread reaps and the others read the saved
 * status.
 */
#include "common/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/text.h"

extern char** environ;

namespace common {

namespace {

constexpr size_t kMaxOutput = size_t{1} << 20;

// Marks an errno reported by the child as coming from chdir, not exec.
constexpr int kChdirFailed = 1 << 20;
// Marks an errno reported by the child as coming from setgid.
constexpr int kSetgidFailed = 1 << 21;

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

bool executable(const std::string& path) {
  struct stat st;
  // The regular-file test matters because directories usually carry the execute bit too.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<std::string> childEnv(const std::vector<std::string>& drop) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    bool dropped = false;
    // Plain prefix match: "FOO=" drops "FOO=1" and keeps "FOOBAR=1", while "FOO" without the '='
    // would drop both.
    for (const auto& p : drop) dropped |= kv.starts_with(p);
    if (!dropped) env.emplace_back(kv);
  }
  return env;
}

// Owns both ends. Close sets the slot to -1, so closing an end twice, or one that was never
// opened, does nothing.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    Close(0);
    Close(1);
  }
  bool Open() { return pipe2(fd, O_CLOEXEC) == 0; }
  void Close(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

// Plain values without clean-up: whoever receives them must reap the pid and close the pidfd,
// which Child does.
struct Forked {
  pid_t pid = -1;
  int pidfd = -1;
};

// Forks and execs. in_fd / out_fd >= 0 replace standard input / standard
// output and error.
core::Result<Forked> forkExec(const Command& command, int in_fd, int out_fd) {
  auto path = LookPath(command.program);
  if (!path) return core::Fail(path.error());
  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argv_s{command.program};
  argv_s.insert(argv_s.end(), command.args.begin(), command.args.end());
  // Points into the strings of argv_s, which must not change or go away before execve. envp
  // depends on env_s in the same way.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = childEnv(command.drop_env);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Tells the parent whether exec worked. Its write end is close-on-exec, so success shows as end
  // of file and failure as an errno value.
  Pipe status;
  if (!status.Open()) return core::Failf("fork/exec {}: pipe: {}", *path, std::strerror(errno));
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return core::Failf("fork/exec {}: {}", *path, std::strerror(errno));
  if (pid == 0) {
    // The signal mask and ignored signals survive exec, so both are reset, or the program would
    // inherit the service's settings.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    // The new group's id equals the child's pid, which lets Run kill the whole group with a
    // negative pid. It exists before exec, hence before forkExec returns successfully.
    setpgid(0, 0);
    // Before the parent-death signal: a change of group clears it.
    if (command.gid >= 0) {
      const gid_t g = static_cast<gid_t>(command.gid);
      if (setgroups(1, &g) != 0 || setgid(g) != 0) {
        // The flag lies far above errno values: EPERM (1) is sent as 2097153, and the parent masks
        // the flag off to get 1 back.
        int e = errno | kSetgidFailed;
        (void)!write(status.fd[1], &e, sizeof e);
        // _exit, not exit: the parent's exit handlers and copied stdio buffers must not run or be
        // flushed in the child.
        _exit(127);
      }
    }
    if (command.parent_death_signal != 0) {
      prctl(PR_SET_PDEATHSIG, command.parent_death_signal);
      // The signal covers only a parent that ends after prctl. One that ended between fork and
      // prctl shows up as a changed parent pid.
      if (getppid() != parent) _exit(127);  // the parent is already gone
    }
    if (in_fd >= 0) {
      // dup2 leaves close-on-exec off on the copy, so descriptors 0-2 stay open across exec
      // although the pipes were made with it.
      dup2(in_fd, 0);
    } else {
      int fd = ::open("/dev/null", O_RDONLY);
      // If descriptor 0 was closed, open returns 0 itself and nothing needs moving.
      if (fd >= 0 && fd != 0) {
        dup2(fd, 0);
        ::close(fd);
      }
    }
    if (out_fd >= 0) {
      dup2(out_fd, 1);
      dup2(out_fd, 2);
    }
    // Runs before execve, so a relative program path is resolved from this directory.
    if (!command.dir.empty() && chdir(command.dir.c_str()) != 0) {
      int e = errno | kChdirFailed;
      (void)!write(status.fd[1], &e, sizeof e);
      _exit(127);
    }
    // Nothing of the service's beyond 0-2 survives exec, whether or not
    // whoever opened it remembered O_CLOEXEC.
    syscall(SYS_close_range, 3, ~0U, 4 /* CLOSE_RANGE_CLOEXEC */);
    execve(path->c_str(), argv.data(), envp.data());
    int e = errno;
    (void)!write(status.fd[1], &e, sizeof e);
    _exit(127);
  }
  // The parent's copy must go first; while it is open the read below would never see end of file.
  status.Close(1);
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(status.fd[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  // Data means the child failed before or at exec and is exiting. It is reaped here, since no
  // Child will exist to do it.
  if (n > 0) {
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (child_errno & kSetgidFailed) {
      return core::Failf("setgid {}: {}", command.gid, std::strerror(child_errno & ~kSetgidFailed));
    }
    if (child_errno & kChdirFailed) {
      return core::Failf("chdir {}: {}", command.dir, std::strerror(child_errno & ~kChdirFailed));
    }
    return core::Failf("fork/exec {}: {}", *path, std::strerror(child_errno));
  }
  // An unreaped child keeps its pid even after it exits, so the pid cannot have passed to another
  // process yet.
  int pidfd = pidfdOpen(pid);
  if (pidfd < 0) {
    int e = errno;
    // Without a pidfd, Child could neither signal nor wait for the process, so it is not left
    // running.
    kill(pid, SIGKILL);
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return core::Failf("fork/exec {}: pidfd_open: {}", *path, std::strerror(e));
  }
  return Forked{pid, pidfd};
}

// Blocks SIGPIPE on this thread while a child's input is written, so a
// child that exits without reading it all cannot end the service; a
// pending one is swallowed afterwards.
class PipeSignalGuard {
 public:
  PipeSignalGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~PipeSignalGuard() {
    sigset_t pending;
    sigpending(&pending);
    // Only a SIGPIPE that was not blocked beforehand is removed; otherwise it is left for the
    // caller. This has to precede restoring the mask, which would deliver it.
    if (sigismember(&pending, SIGPIPE) && !sigismember(&old_, SIGPIPE)) {
      timespec zero{0, 0};
      sigtimedwait(&set_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeSignalGuard(const PipeSignalGuard&) = delete;
  PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;

 private:
  sigset_t set_, old_;
};

}  // namespace

bool Ran::Succeeded() const { return end == End::kExited && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string WaitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = sig == SIGKILL ? "killed" : sig == SIGTERM ? "terminated" : strsignal(sig);
    return fmt::format("signal: {}", name);
  }
  return fmt::format("wait status {}", status);
}

core::Result<std::string> LookPath(const std::string& program) {
  // Not checked here; a missing file surfaces as the errno of execve.
  if (program.find('/') != std::string::npos) return program;
  const char* env = std::getenv("PATH");
  for (const auto& dir : Split(env ? env : "/usr/local/bin:/usr/bin:/bin", ':')) {
    // An empty PATH entry stands for the current directory: "/bin::/usr/bin" tries "./" second.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (executable(candidate)) return candidate;
  }
  return core::Fail(core::Errorf("exec: {}: executable file not found in $PATH", Quote(program)));
}

// Closes the descriptor only. The process is neither killed nor reaped, so that remains the
// owner's task.
Child::~Child() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

core::Result<void> Child::Signal(int sig) {
  core::MutexLock lk(mu_);
  if (reaped_) return core::Fail(core::ErrProcessFinished());
  if (pidfdSendSignal(pidfd_, sig) != 0) {
    if (errno == ESRCH) return core::Fail(core::ErrProcessFinished());
    return core::Failf("os: {}", std::strerror(errno));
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
  // A zero timeout makes this a check that does not block.
  return poll(&p, 1, 0) > 0;
}

int Child::Wait() {
  for (;;) {
    {
      core::MutexLock lk(mu_);
      if (reaped_) return status_;
    }
    // Waits without the lock, so other threads can still signal the process meanwhile.
    pollfd p{pidfd_, POLLIN, 0};
    int r = poll(&p, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    core::MutexLock lk(mu_);
    // Several waiters may wake together. The first to get the lock reaps; the others find the
    // result here.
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

core::Result<std::shared_ptr<Child>> Spawn(const Command& command) {
  auto f = forkExec(command, -1, -1);
  if (!f) return core::Fail(f.error());
  return std::make_shared<Child>(f->pid, f->pidfd);
}

core::Result<Ran> Run(const Command& command, const core::Context& ctx) {
  Pipe in, out;
  if (!out.Open() || (!command.input.empty() && !in.Open())) {
    return core::Failf("fork/exec {}: pipe: {}", command.program, std::strerror(errno));
  }
  Command c = command;
  c.parent_death_signal = SIGKILL;
  auto f = forkExec(c, in.fd[0], out.fd[1]);
  // The child's ends are closed in the parent even when the start failed. An open write end here
  // would keep the output from ever reaching its end.
  in.Close(0);
  out.Close(1);
  if (!f) return core::Fail(f.error());
  Child child(f->pid, f->pidfd);
  // Non-blocking on both pipes: otherwise the parent could hang writing input while the child
  // hangs writing output.
  if (in.fd[1] >= 0) fcntl(in.fd[1], F_SETFL, fcntl(in.fd[1], F_GETFL) | O_NONBLOCK);
  fcntl(out.fd[0], F_SETFL, fcntl(out.fd[0], F_GETFL) | O_NONBLOCK);

  PipeSignalGuard guard;
  Ran ran;
  size_t written = 0;
  char buf[4096];
  auto drain = [&] {
    for (;;) {
      ssize_t n = read(out.fd[0], buf, sizeof buf);
      if (n > 0) {
        // Past the limit the data is still read and thrown away, because a full pipe would block
        // the child.
        if (ran.output.size() < kMaxOutput) {
          ran.output.append(buf, std::min(static_cast<size_t>(n), kMaxOutput - ran.output.size()));
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) out.Close(0);  // end of output
      return;
    }
  };
  // Until the child has ended; its output is read to its end or, when
  // something it started keeps the pipe open, as far as it has come.
  while (!child.Ended()) {
    if (ctx.Done()) {
      // A stop request takes precedence when the deadline has passed as well.
      ran.end = ctx.stop.stop_requested() ? Ran::End::kCanceled : Ran::End::kDeadline;
      // The whole group: whatever the command started goes with it.
      ::kill(-f->pid, SIGKILL);
      (void)child.Signal(SIGKILL);
      break;
    }
    pollfd p[3];
    nfds_t n = 0;
    p[n++] = {child.pidfd(), POLLIN, 0};
    if (out.fd[0] >= 0) p[n++] = {out.fd[0], POLLIN, 0};
    const bool writing = in.fd[1] >= 0;
    if (writing) p[n++] = {in.fd[1], POLLOUT, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Remaining()).count();
    // Short polls notice a stop request, which has no descriptor.
    int r = poll(p, n, static_cast<int>(std::clamp<int64_t>(left + 1, 1, 100)));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    // The output, while open, sits at index 1 and the input, while open, is last; hence the fixed
    // index here and n - 1 below.
    if (out.fd[0] >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) drain();
    if (writing && (p[n - 1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      ssize_t w = write(in.fd[1], command.input.data() + written, command.input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // Closing after the last byte gives the child its end of input. A write error such as EPIPE
      // just ends the feeding, as a command may exit without reading everything.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == command.input.size()) {
        in.Close(1);
      }
    }
  }
  in.Close(1);
  ran.status = child.Wait();
  // Picks up what was written between the last poll and the exit.
  if (out.fd[0] >= 0) drain();
  return ran;
}

}  // namespace common
