// Network namespaces for tests that load real nft rules: the calling thread
// (and every process or thread it starts afterwards) moves into a fresh
// namespace with loopback up, so rules never touch the host. 10.99.0.1 and
// 10.99.0.2 (on the loopback device) serve as two different client sources;
// the firewall always admits loopback sources, as the edge does.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <cstring>
#include <string>

#include "support/test_support.h"

namespace fwtest {

// Empty on success, else why the namespace could not be made.
inline std::string EnterFreshNetns() {
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  auto r = test_support::Run(
      "ip link set lo up && ip addr add 10.99.0.1/32 dev lo && ip addr add 10.99.0.2/32 dev lo 2>&1");
  if (r.status != 0) return "ip link set lo up: " + r.out;
  if (test_support::Run("nft --version 2>&1").status != 0) return "nft is not installed";
  return "";
}

// A listener on 127.0.0.1 that accepts and closes every connection, so its
// backlog never fills up (a full backlog would look like a dropped SYN).
class Listener {
 public:
  Listener() {
    fd_ = test_support::ListenLoopback(64, port_);
    if (fd_ >= 0) {
      thread_ = std::thread([this] {
        while (!stop_.load()) {
          pollfd p{fd_, POLLIN, 0};
          if (poll(&p, 1, 50) == 1) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) close(c);
          }
        }
      });
    }
  }
  ~Listener() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

inline constexpr const char* kSourceA = "10.99.0.1";
inline constexpr const char* kSourceB = "10.99.0.2";

// True when a TCP connection from `source` to 127.0.0.1:port completes within
// the limit (a dropped SYN just times out).
inline bool Connects(const char* source, int port, int limit_ms = 700) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, source, &src.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    close(fd);
    return false;
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    ok = poll(&p, 1, limit_ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  close(fd);
  return ok;
}

}  // namespace fwtest
