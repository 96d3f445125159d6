// Blocking loopback sockets for edge tests: a client with receive timeouts,
// a scripted fake core that records what it receives, free ports, descriptor
// counts and a private network namespace with extra local addresses.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace edge_test {

using test_support::FreePort;
int CountFds();

// One blocking client connection; every read gives up after `timeout_ms`.
class Conn {
 public:
  // Connects to 127.0.0.1:port, optionally from `source_ip`.
  explicit Conn(int port, const std::string& source_ip = "", int timeout_ms = 5000);
  ~Conn();
  Conn(const Conn&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool Send(std::string_view data);
  // Exactly n bytes, or fewer when the peer closed / timed out.
  std::string Recv(size_t n);
  // Everything until end of stream (or timeout).
  std::string RecvAll();
  // True when the peer closed (read returns 0 or reset) within the timeout.
  bool PeerClosed();
  void ShutdownWrite();
  void Reset();  // close with RST

 private:
  int fd_ = -1;
};

// Bytes as a printable hex string for readable failures.
std::string Hex(std::string_view s);

// A loopback server that runs `handler` for each accepted connection on its
// own thread. The handler gets the descriptor; the server closes it after.
class FakeCore {
 public:
  using Handler = std::function<void(int fd)>;
  explicit FakeCore(Handler h);
  ~FakeCore();
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  int lfd_ = -1;
  int port_ = 0;
  Handler handler_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

// Helpers for fake-core handlers.
std::string ReadN(int fd, size_t n, int timeout_ms = 5000);
bool WriteAll(int fd, std::string_view s);
// Echoes until end of stream, then half-closes.
void Echo(int fd);

// A well-behaved core: reads greeting + credentials and the CONNECT request,
// records them, answers success, then runs `after` (default: echo).
struct RecordingCore {
  std::mutex mu;
  std::vector<std::string> greetings;  // greeting + RFC 1929 request, exact
  std::vector<std::string> requests;   // CONNECT request, exact
  std::function<void(int)> after = Echo;
  // Runs instead of `after` when set, with the CONNECT request the
  // connection carried (its target).
  std::function<void(int, const std::string&)> after_request;
  std::string extra_reply;  // sent right behind the CONNECT reply
  FakeCore::Handler Handler();
};

// Moves the calling thread into a new network namespace with loopback up and
// extra addresses on lo. Threads started later inherit it. False if not
// permitted (no root).
bool EnterPrivateNetns(const std::vector<std::string>& extra_ips);

}  // namespace edge_test
