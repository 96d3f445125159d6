// Loopback targets for end-to-end tests: an HTTP origin whose downloads can
// be large or slow enough for the core to list them, and an echo server.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace e2e {

// An HTTP origin: "/N" answers N bytes at once, "/drip/N" the same in 40
// parts 100 ms apart (a download that lasts about four seconds), each on a
// connection of its own, closed after the answer.
class Origin {
 public:
  Origin() {
    fd_ = test_support::ListenLoopback(64, port_);
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~Origin() {
    stop_ = true;
    thread_.join();
    std::lock_guard lk(mu_);
    for (auto& t : served_) t.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::lock_guard lk(mu_);
      served_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      ssize_t r = read(c, buf, sizeof buf);
      if (r <= 0) break;
      head.append(buf, static_cast<size_t>(r));
    }
    const size_t sp = head.find(' '), end = head.find(' ', sp + 1);
    const std::string path =
        sp == std::string::npos || end == std::string::npos ? "" : head.substr(sp + 1, end - sp - 1);
    const bool drip = path.starts_with("/drip/");
    const size_t n = std::strtoull(path.c_str() + (drip ? 6 : 1), nullptr, 10);
    std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) +
                      "\r\nConnection: close\r\n\r\n";
    const size_t parts = drip ? 40 : 1;
    for (size_t i = 0; i < parts && !stop_; ++i) {
      out.append(n / parts + (i + 1 == parts ? n % parts : 0), 'b');
      bool failed = false;
      for (size_t off = 0; off < out.size();) {
        ssize_t w = send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (w <= 0) {
          failed = true;
          break;
        }
        off += static_cast<size_t>(w);
      }
      out.clear();
      if (failed) break;
      if (drip) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> served_;
};

// Echoes every byte back on each accepted connection, on 127.0.0.1.
class EchoTarget {
 public:
  explicit EchoTarget(int backlog = 64) {
    fd_ = test_support::ListenLoopback(backlog, port_);
    th_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] {
          char buf[4096];
          for (;;) {
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0 || write(c, buf, static_cast<size_t>(n)) != n) break;
          }
          close(c);
        }).detach();
      }
    });
  }
  ~EchoTarget() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    th_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread th_;
};

}  // namespace e2e
