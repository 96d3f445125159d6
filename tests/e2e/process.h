// Real processes for end-to-end tests: start a program with its output in a
// file, signal it by PID, wait with a bound; the panel through curl; a tiny
// HTTP target that answers with the peer address it saw, and child-process
// lookups.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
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

// A text as one shell word: 'text' (the tests' texts hold no quote).
std::string Quote(const std::string& s);

// curl by its full path: some tests narrow PATH to hide other programs.
inline const std::string kCurl = "/usr/bin/curl";

// The body curl fetched from `url` through `proxy` ("" when it failed).
std::string ThroughProxy(const std::string& proxy, const std::string& url);

// The panel of one running quenlar, spoken to with curl and a cookie jar kept
// in `dir`. Calls from one thread at a time.
class Panel {
 public:
  Panel() = default;
  Panel(std::string dir, int port) : dir_(std::move(dir)), port_(port) {}
  int port() const { return port_; }

  // (body, status) of one HTTPS request; status 0 when nothing answered.
  std::pair<std::string, int> Api(const std::string& method, const std::string& path,
                                  const std::string& body = "") const;
  // POSTs a record and returns its "id"; a non-success answer fails the test.
  std::string CreateId(const std::string& path, const std::string& body) const;
  // Creates an enabled port for user "cli" / password "clipw" on `upstream`
  // (and `profile` when not empty); returns its id.
  std::string CreateUserPassPort(int port, const std::string& upstream,
                                 const std::string& profile = "") const;
  // Waits for the panel and logs in as admin with the initial password from
  // data_dir; "" or what failed.
  std::string Login(const std::string& data_dir) const;
  // The session cookie's value from the jar.
  std::string SessionCookie() const;

 private:
  std::string jar() const { return dir_ + "/jar"; }
  std::string dir_;
  int port_ = 0;
};

// Answers every HTTP request with "peer=<address>" (the connecting address).
// On 127.0.0.1, or with `every_address` on every address of the namespace,
// IPv6 included (an IPv4 peer then reads "::ffff:a.b.c.d").
class PeerEchoServer {
 public:
  // `port` 0 takes a free one; a fixed port only with every_address.
  explicit PeerEchoServer(bool every_address = false, int port = 0);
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
