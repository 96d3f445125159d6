// Test helpers for minicore: child processes killed by PID, free loopback
// ports, curl runs, a small target HTTP server that reports the peer address
// it saw, an echo server, a blocking SOCKS5 client and minicore itself.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace mctest {

std::string MinicoreBin();

// A child process; the destructor kills it (SIGKILL) and reaps it.
class Proc {
 public:
  Proc() = default;
  Proc(std::vector<std::string> argv, const std::string& log_path);
  Proc(Proc&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Proc& operator=(Proc&& o) noexcept;
  ~Proc();
  pid_t Pid() const { return pid_; }
  // Sends sig and waits up to `limit` for the exit; returns the exit status or -1.
  int Signal(int sig, std::chrono::milliseconds limit);
  bool Running();

 private:
  pid_t pid_ = -1;
};

uint16_t FreePort();
bool WaitPort(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(5));

struct RunResult {
  int status = -1;  // exit status
  std::string out;  // stdout + stderr
};
RunResult RunCmd(const std::vector<std::string>& argv);
// curl -s with the given arguments; out is the body, then "\n" + http code.
RunResult Curl(const std::vector<std::string>& args);

std::string TempDir();
void WriteFile(const std::string& path, const std::string& text);

// Answers every request with 200 and the body "peer=<client address>".
class TargetServer {
 public:
  TargetServer();
  ~TargetServer();
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread th_;
  std::atomic<bool> stop_{false};
};

// Echoes every byte back until the client closes.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread th_;
  std::atomic<bool> stop_{false};
};

// Blocking SOCKS5 CONNECT through a proxy; returns the connected fd or -1.
// `host` goes as a name (ATYP 3).
int Socks5Connect(uint16_t proxy_port, const std::string& user, const std::string& pass,
                  const std::string& host, uint16_t port);
// Writes `data` and reads the same number of bytes back (1 s limit).
bool EchoRoundTrip(int fd, const std::string& data);
// True when the peer closes (or resets) within the limit.
bool ClosedWithin(int fd, std::chrono::milliseconds limit);

// minicore running from a home directory with config.yaml and rules/.
struct Minicore {
  ~Minicore();
  std::string home;  // created (and removed again) when left empty
  bool own_home = false;
  uint16_t controller = 0;
  std::string secret = "test-secret";
  Proc proc;
  // Writes config (controller and secret keys are added) and starts it;
  // waits until the controller and every `ports` answer.
  bool Start(const std::string& config_body, const std::vector<uint16_t>& ports);
  std::string ConfigPath() const { return home + "/config.yaml"; }
  std::string Api() const { return "http://127.0.0.1:" + std::to_string(controller); }
  // curl against the controller with the Bearer secret.
  RunResult Call(const std::string& method, const std::string& path, const std::string& body = "");
};

}  // namespace mctest
