/*
 * Carries connection reports from the threads that produce them to one consumer thread. Report()
 * pushes into a bounded queue, run() takes batches from it, and handle() passes each batch to the
 * accounting callback and then writes access lines for the closed connections. The two sides share
 * only the queue and the atomic loss counters, which Report() raises and the consumer turns into
 * log messages. Reports and routes are matched by index, so the order within a batch must be kept
 * throughout.
 */
#include "access_log.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "common/log.h"
#include "common/net.h"
#include "core/clock.h"
#include "model/model.h"
#include "common/text.h"
#include "metrics/instruments.h"

namespace quenlar {

namespace {

// Also the sign of a backlog: a batch of this size makes run() look again at once instead of
// pausing.
constexpr size_t kBatch = 256;
// How long reports gather between two batches (the accounting's delay).
constexpr std::chrono::milliseconds kGather{20};

}  // namespace

// Gives one entry per report, in the same order, so routes computed from the result line up with
// `batch`. `up` and `down` take the newly moved bytes, `total_up` and `total_down` the
// connection's running totals.
std::vector<mihomo::RelayedBytes> RelayedOf(std::span<const edge::ClosedConn> batch) {
  std::vector<mihomo::RelayedBytes> out;
  out.reserve(batch.size());
  for (const edge::ClosedConn& c : batch) {
    mihomo::RelayedBytes& r = out.emplace_back();
    r.port_id = c.port_identity;
    if (auto hp = common::SplitHostPort(c.target)) {
      r.host = hp->host;
      unsigned port = 0;
      // The parse result is not needed: text that is no number, or is too large for `unsigned`,
      // leaves `port` at 0. "443" gives 443; "70000" parses but is out of range and becomes 0
      // below.
      std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
      r.dst_port = port <= 65535 ? static_cast<uint16_t>(port) : 0;
    } else {
      r.host = c.target;
    }
    r.conn_id = c.id;
    r.core_port = c.core_port;
    r.up = c.new_up;
    r.down = c.new_down;
    r.closed = !c.open;
    r.total_up = c.up;
    r.total_down = c.down;
  }
  return out;
}

std::vector<std::string> FailedDialPorts(std::span<const edge::ClosedConn> batch,
                                         std::span<const std::string> routes) {
  std::vector<std::string> out;
  // Stops at the shorter of the two, so reports without a route are not judged.
  for (size_t i = 0; i < batch.size() && i < routes.size(); ++i) {
    const edge::ClosedConn& c = batch[i];
    if (c.open || c.down != 0) continue;
    if (routes[i] != model::kRouteUpstream && routes[i] != model::kRouteUnattributed) continue;
    // A linear search is enough for batches of at most kBatch reports, and it keeps the ports in
    // order of first appearance.
    if (std::find(out.begin(), out.end(), c.port_identity) == out.end()) {
      out.push_back(c.port_identity);
    }
  }
  return out;
}

// The thread starts inside the initializer list. `thread_` is the last member, so the queue and
// the counters that run() uses already exist by then.
ConnReports::ConnReports(Account account, const std::atomic<bool>* access_log, size_t capacity)
    : account_(std::move(account)),
      access_log_(access_log),
      q_(capacity),
      thread_([this](std::stop_token st) { run(st); }) {}

// The join lasts until run() has drained the queue, so whatever `account_` refers to must still be
// alive here.
ConnReports::~ConnReports() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void ConnReports::Report(const edge::ClosedConn& c) {
  // What comes back is the evicted oldest report, not `c`, so the loss is counted from `lost`.
  if (auto lost = q_.PushDropping(c)) {
    const int64_t bytes = lost->new_up + lost->new_down;
    lost_reports_.fetch_add(1, std::memory_order_relaxed);
    lost_bytes_.fetch_add(bytes, std::memory_order_relaxed);
    // The process-wide figures the panel and the metrics show.
    metrics::Global().accounting_reports_lost.Add();
    metrics::Global().accounting_bytes_lost.Add(static_cast<uint64_t>(bytes));
    // Only closed connections get an access line, so losing an open one's report costs bytes but
    // no line.
    if (!lost->open) dropped_lines_.fetch_add(1, std::memory_order_relaxed);
  }
}

ConnReports::Loss ConnReports::Lost() const {
  return {lost_reports_.load(std::memory_order_relaxed),
          lost_bytes_.load(std::memory_order_relaxed)};
}

std::string ConnReports::Line(const edge::ClosedConn& c, const std::string& route) {
  return fmt::format("access: {} client={} target={} route={} up={} down={} duration={}",
                     c.port_identity, c.client, c.target, route, c.up, c.down,
                     common::FormatDuration(c.duration));
}

// `lost_lines`: closed connections dropped before this batch was taken.
void ConnReports::handle(std::vector<edge::ClosedConn>& batch, int64_t lost_lines) {
  // Logs the growth since the last message: with 10 already logged and 13 lost, it says 3 lost, 13
  // in all.
  if (const int64_t lost = lost_reports_.load(std::memory_order_relaxed); lost > logged_reports_) {
    common::Logf("accounting: {} connection report{} lost, {} in all ({} bytes): the accounting "
                 "could not keep up",
                 lost - logged_reports_, lost - logged_reports_ == 1 ? "" : "s", lost,
                 lost_bytes_.load(std::memory_order_relaxed));
    logged_reports_ = lost;
  }
  // Comes before the access log check because the accounting must run even while the log is off.
  std::vector<std::string> routes = account_(batch);
  if (access_log_ == nullptr || !access_log_->load(std::memory_order_relaxed)) return;
  for (size_t i = 0; i < batch.size(); ++i) {
    const edge::ClosedConn& c = batch[i];
    if (c.open) continue;
    if (lost_lines > 0) {
      common::Logf("access: {} line{} dropped (the log could not keep up)", lost_lines,
                   lost_lines == 1 ? "" : "s");
      lost_lines = 0;
    }
    // The fallback covers a callback that returned fewer routes than there were reports.
    common::LogLine(Line(c, i < routes.size() ? routes[i] : std::string(model::kRouteUnattributed)));
  }
}

void ConnReports::run(std::stop_token st) {
  using namespace std::chrono_literals;
  std::vector<edge::ClosedConn> batch;
  while (!st.stop_requested()) {
    batch.clear();
    // The one-second limit brings the loop back to its stop check even when nothing arrives.
    const size_t n = q_.PopSomeFor(st, 1s, batch, kBatch);
    if (n > 0) handle(batch, dropped_lines_.exchange(0, std::memory_order_relaxed));
    // Reports come one connection at a time. Waiting on the queue again at
    // once would have every report wake this thread (a futex wake and two
    // context switches per connection, paid on the data plane's cores);
    // while this thread sleeps, a report costs its sender only the queue's
    // lock, and the next look takes all that came meanwhile.
    if (n > 0 && n < kBatch) core::SystemClock().WaitFor(kGather, st);
  }
  // After a stop request, empties the queue without waiting: TryPop returns at once, and the first
  // empty batch ends the thread.
  for (;;) {
    batch.clear();
    while (batch.size() < kBatch) {
      auto c = q_.TryPop();
      if (!c) break;
      batch.push_back(std::move(*c));
    }
    if (batch.empty()) break;
    handle(batch, dropped_lines_.exchange(0, std::memory_order_relaxed));
  }
}

}  // namespace quenlar
