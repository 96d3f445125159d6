// Real processes for end-to-end tests: start a program with its output in a
// file, signal it by PID, wait with a bound; plus a tiny HTTP target that
// answers with the peer address it saw, and child-process lookups.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace e2e {

class Process {
 public:
  // argv[0] is the program path; output (stdout+stderr) goes to log_path;
  // `env` ("NAME=value") is added to (or replaces in) this process's environment.
  Process(std::vector<std::string> argv, const std::string& log_path,
          std::vector<std::string> env = {});
  ~Process();  // SIGKILL and reap if still running
  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Exit status, -signal when killed, or nullopt-like -1000 on timeout.
  int Wait(std::chrono::milliseconds limit);
  bool Running();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Ports, polling, files and commands come from the shared test helpers.
using test_support::CmdResult;
using test_support::FreePort;
using test_support::PortOpen;
using test_support::ReadFile;
using test_support::Run;
using test_support::WaitForPort;
// Checks every 50 ms: the conditions here often run curl.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  return test_support::Eventually(cond, limit, std::chrono::milliseconds(50));
}

// Answers every HTTP request with "peer=<address>" (the connecting address).
class PeerEchoServer {
 public:
  PeerEchoServer();
  ~PeerEchoServer();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Child processes of pid (from /proc), by executable base name.
std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& name);
bool Alive(pid_t pid);

// Environment entries that put the core's controller and shared inbound on
// free loopback ports, so a test never meets another instance's core.
std::vector<std::string> FreeCoreAddrEnv();

// Lets proxy clients reach loopback destinations (the tests' own targets),
// which the generated rules refuse by default; the setting is read at the
// next generation. Returns sqlite3's output when it fails, else "".
std::string AllowLocalTargets(const std::string& db_path);

}  // namespace e2e
