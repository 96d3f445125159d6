// The access log's writer. The edge reports a closed connection on a
// data-plane thread, which must neither wait for the log's pipe nor for the
// telemetry's route memo (held while a frame is learnt); reports are queued
// and one thread looks up the route and writes the lines. A full queue drops
// the oldest report and the next line written says how many were lost.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/queue.h"
#include "edge/inbound.h"

namespace quenlar {

class AccessLogWriter {
 public:
  // The route class the core last gave a port's connections to a host.
  using RouteOf = std::function<std::string(const std::string& port_identity, const std::string& host)>;

  explicit AccessLogWriter(RouteOf route, size_t capacity = 4096);
  // Writes what is still queued, then stops.
  ~AccessLogWriter();
  AccessLogWriter(const AccessLogWriter&) = delete;
  AccessLogWriter& operator=(const AccessLogWriter&) = delete;

  // Any thread; never waits for I/O.
  void Report(const edge::ClosedConn& c);

  // "access: port-N client=A target=host:port route=R up=B down=B duration=D"
  static std::string Line(const edge::ClosedConn& c, const std::string& route);

 private:
  void run(std::stop_token st);
  void write(const edge::ClosedConn& c);

  RouteOf route_;
  core::DropOldestQueue<edge::ClosedConn> q_;
  std::atomic<int64_t> dropped_{0};
  std::jthread thread_;  // last: stops and joins before the rest goes
};

}  // namespace quenlar
