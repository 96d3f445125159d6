// ExecRunner: nft as a child process with its standard input fed from a
// string and its standard output and error captured together.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/text.h"
#include "firewall/firewall.h"

extern char** environ;

namespace firewall {

namespace {

constexpr size_t kMaxOutput = size_t{1} << 20;

bool executable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path: as given when it holds a '/', else the first match on
// PATH; an error in the words of a shell's lookup otherwise.
core::Result<std::string> lookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* env = std::getenv("PATH");
  for (const auto& dir : common::Split(env ? env : "", ':')) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (executable(candidate)) return candidate;
  }
  return core::Fail(core::Errorf("exec: {}: executable file not found in $PATH",
                                 common::Quote(program)));
}

std::string waitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return WTERMSIG(status) == SIGKILL ? "signal: killed"
                                       : fmt::format("signal: {}", strsignal(WTERMSIG(status)));
  }
  return fmt::format("wait status {}", status);
}

struct Fds {
  int fd[2] = {-1, -1};
  ~Fds() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  void Close(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

}  // namespace

core::Result<std::string> ExecRunner::Run(const core::Context& ctx, const std::string& stdin_text,
                                          const std::vector<std::string>& args) {
  const std::string program = Binary.empty() ? "nft" : Binary;
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  auto failed = [&](const std::string& cause, const std::string& output) {
    return core::Fail(core::Errorf("{} {}: {}: {}", program, joined, cause,
                                   common::TrimSpace(output)));
  };

  auto path = lookPath(program);
  if (!path) return failed(path.error().Text(), "");

  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  Fds in, out, status;
  if (pipe2(in.fd, O_CLOEXEC) != 0 || pipe2(out.fd, O_CLOEXEC) != 0 ||
      pipe2(status.fd, O_CLOEXEC) != 0) {
    return failed(fmt::format("pipe: {}", std::strerror(errno)), "");
  }
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return failed(fmt::format("fork/exec {}: {}", *path, std::strerror(errno)), "");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (stdin_text.empty()) {
      int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) dup2(devnull, 0);
    } else {
      dup2(in.fd[0], 0);
    }
    dup2(out.fd[1], 1);
    dup2(out.fd[1], 2);
    execve(path->c_str(), argv.data(), environ);
    int e = errno;
    (void)!write(status.fd[1], &e, sizeof e);
    _exit(127);
  }
  in.Close(0);
  out.Close(1);
  status.Close(1);
  int child_errno = 0;
  ssize_t got;
  do {
    got = read(status.fd[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got == sizeof child_errno) {
    int st;
    waitpid(pid, &st, 0);
    return failed(fmt::format("fork/exec {}: {}", *path, std::strerror(child_errno)), "");
  }

  if (stdin_text.empty()) {
    in.Close(1);
  } else {
    fcntl(in.fd[1], F_SETFL, fcntl(in.fd[1], F_GETFL) | O_NONBLOCK);
  }
  // A child that exits before reading all its input must not raise SIGPIPE
  // in this process: block it on this thread and swallow it afterwards.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);

  std::string output;
  size_t written = 0;
  bool killed = false;
  char buf[4096];
  while (out.fd[0] >= 0) {
    if (ctx.Done()) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p[2] = {{out.fd[0], POLLIN, 0}, {in.fd[1], POLLOUT, 0}};
    nfds_t n = in.fd[1] >= 0 ? 2 : 1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Remaining()).count();
    int r = poll(p, n, static_cast<int>(std::clamp<int64_t>(left + 1, 1, 100)));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if (n == 2 && (p[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      ssize_t w = write(in.fd[1], stdin_text.data() + written, stdin_text.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == stdin_text.size()) in.Close(1);
    }
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t rd = read(out.fd[0], buf, sizeof buf);
      if (rd > 0) {
        if (output.size() < kMaxOutput) output.append(buf, static_cast<size_t>(rd));
      } else if (rd == 0 || errno != EINTR) {
        out.Close(0);  // end of output: the child is done
      }
    }
  }
  in.Close(1);
  sigset_t pending;
  sigpending(&pending);
  if (sigismember(&pending, SIGPIPE)) {
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);

  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (killed) {
    bool deadline = core::Context::Clock::now() >= ctx.deadline;
    return failed(deadline ? "context deadline exceeded" : "context canceled", output);
  }
  if (!(WIFEXITED(st) && WEXITSTATUS(st) == 0)) return failed(waitText(st), output);
  return output;
}

}  // namespace firewall
