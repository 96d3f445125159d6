// The consumer of the edge's connection reports. The edge reports on a
// data-plane thread, which must wait neither for the accounting (which
// shares a lock with the telemetry's frames) nor for the log's pipe: reports
// are queued and one thread accounts them, in batches, and writes the access
// log line of each closed connection while the log is on. A full queue drops
// the oldest report; the loss is counted (reports and bytes), logged and
// readable through Lost().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/queue.h"
#include "edge/inbound.h"
#include "mihomo/connstream.h"

namespace quenlar {

class ConnReports {
 public:
  // Accounts a batch of reports; returns the route class of each.
  using Account =
      std::function<std::vector<std::string>(std::span<const edge::ClosedConn> batch)>;

  // `access_log` says whether lines are written; it must outlive this.
  ConnReports(Account account, const std::atomic<bool>* access_log, size_t capacity = 65536);
  // Accounts and writes what is still queued, then stops.
  ~ConnReports();
  ConnReports(const ConnReports&) = delete;
  ConnReports& operator=(const ConnReports&) = delete;

  // Any thread; never waits for I/O or for the accounting.
  void Report(const edge::ClosedConn& c);

  struct Loss {
    int64_t reports = 0;
    int64_t bytes = 0;  // the bytes those reports would have added
  };
  // Reports dropped since the start.
  Loss Lost() const;

  // "access: port-N client=A target=host:port route=R up=B down=B duration=D"
  static std::string Line(const edge::ClosedConn& c, const std::string& route);

 private:
  void run(std::stop_token st);
  void handle(std::vector<edge::ClosedConn>& batch, int64_t lost_lines);

  Account account_;
  const std::atomic<bool>* access_log_;
  core::DropOldestQueue<edge::ClosedConn> q_;
  std::atomic<int64_t> lost_reports_{0};
  std::atomic<int64_t> lost_bytes_{0};
  int64_t logged_reports_ = 0;  // on the consumer thread: losses already logged
  std::atomic<int64_t> dropped_lines_{0};  // access lines lost, for the next line
  std::jthread thread_;  // last: stops and joins before the rest goes
};

// The accounting's view of a batch of reports.
std::vector<mihomo::RelayedBytes> RelayedOf(std::span<const edge::ClosedConn> batch);

// The ports ("port-NNNN") of the connections in `batch` that look like failed
// dials through their port's upstream: closed without a byte from the
// destination, and either routed through the upstream or never listed by
// the core at all (the core lists a connection only once its dial
// succeeded). `routes` are the accounting's routes of the same reports. A
// hint for the health monitor, not a verdict: a destination that refuses,
// or a client that gives up at once, looks the same. Each port once.
std::vector<std::string> FailedDialPorts(std::span<const edge::ClosedConn> batch,
                                         std::span<const std::string> routes);

}  // namespace quenlar
