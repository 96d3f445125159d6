#include "access_log.h"

#include <chrono>

#include <fmt/format.h>

#include "common/log.h"
#include "common/net.h"
#include "common/text.h"

namespace quenlar {

AccessLogWriter::AccessLogWriter(RouteOf route, size_t capacity)
    : route_(std::move(route)), q_(capacity), thread_([this](std::stop_token st) { run(st); }) {}

AccessLogWriter::~AccessLogWriter() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void AccessLogWriter::Report(const edge::ClosedConn& c) {
  if (q_.Push(c)) dropped_.fetch_add(1, std::memory_order_relaxed);
}

std::string AccessLogWriter::Line(const edge::ClosedConn& c, const std::string& route) {
  return fmt::format("access: {} client={} target={} route={} up={} down={} duration={}",
                     c.port_identity, c.client, c.target, route, c.up, c.down,
                     common::FormatDuration(c.duration));
}

void AccessLogWriter::write(const edge::ClosedConn& c) {
  if (int64_t lost = dropped_.exchange(0, std::memory_order_relaxed); lost > 0) {
    common::Logf("access: {} line{} dropped (the log could not keep up)", lost, lost == 1 ? "" : "s");
  }
  std::string host = c.target;
  if (auto hp = common::SplitHostPort(c.target)) host = hp->host;
  common::LogLine(Line(c, route_(c.port_identity, host)));
}

void AccessLogWriter::run(std::stop_token st) {
  using namespace std::chrono_literals;
  while (!st.stop_requested()) {
    if (auto c = q_.PopFor(st, 1s)) write(*c);
  }
  while (auto c = q_.TryPop()) write(*c);
}

}  // namespace quenlar
