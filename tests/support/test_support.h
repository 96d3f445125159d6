// Helpers every kind of test needs: loopback ports chosen at run time,
// connect polling, bounded waits, temporary directories, whole-file reads,
// peer programs tied to a scope and shell commands with their output. Used by tests/e2e, tests/edge and
// tests/mihomo; every function is safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

// A loopback TCP port that was free a moment ago (bind 0, read, close).
// Nothing listens on it until someone binds it.
int FreePort();

// A TCP socket listening on 127.0.0.1 at a port the kernel picks (close on
// exec, address reuse on). Returns the descriptor, or -1, and sets `port`.
int ListenLoopback(int backlog, int& port);

// True when a TCP connect to 127.0.0.1:port succeeds right now.
bool PortOpen(int port);

// Polls `cond` every `step` until it holds or `limit` passes; checks once
// more at the end so a slow last step still counts.
bool Eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(10));

// Polls until something accepts on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds limit);

// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);

// A fresh directory under the system temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "quenlar-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A program (argv[0] is looked up in PATH) that lives as long as the object:
// started on construction, killed and reaped on destruction. Its output goes
// where the test's goes.
class ScopedProcess {
 public:
  explicit ScopedProcess(std::vector<std::string> argv);
  ~ScopedProcess();
  ScopedProcess(const ScopedProcess&) = delete;
  ScopedProcess& operator=(const ScopedProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

struct CmdResult {
  int status = -1;  // exit status; -1 when it could not run or was killed
  std::string out;  // standard output
};
// Runs a shell command line, capturing its standard output.
CmdResult Run(const std::string& cmd);

}  // namespace test_support
