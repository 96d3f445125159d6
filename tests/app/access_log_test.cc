// The edge's connection reports: a report never waits for the accounting or
// the log, each closed connection's line carries the route the accounting
// gave it, and reports lost to a full queue are counted with their bytes.
#include "access_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "metrics/instruments.h"

namespace {

using namespace std::chrono_literals;

edge::ClosedConn Conn(int n, bool open = false) {
  edge::ClosedConn c;
  c.port_identity = "port-8080";
  c.client = "203.0.113.7";
  c.target = "h" + std::to_string(n) + ".example:443";
  c.up = 100 + n;
  c.down = 300;
  c.new_up = 10;
  c.new_down = 20;
  c.open = open;
  c.duration = 1500ms;
  return c;
}

struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  LogCapture() {
    common::SetLogSink([this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    });
  }
  ~LogCapture() { common::SetLogSink(nullptr); }
};

TEST(ConnReports, AStuckAccountingNeverBlocksTheReporterAndLossIsCounted) {
  LogCapture log;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;     // the accounting is stuck until this turns true
  bool inside = false;   // the consumer is inside the stuck accounting
  std::vector<std::string> accounted;
  std::thread::id account_thread;
  std::atomic<bool> access_log{true};
  {
    quenlar::ConnReports w(
        [&](std::span<const edge::ClosedConn> batch) {
          std::unique_lock lk(mu);
          account_thread = std::this_thread::get_id();
          inside = true;
          cv.notify_all();
          cv.wait(lk, [&] { return open; });
          std::vector<std::string> routes;
          for (const auto& c : batch) {
            accounted.push_back(c.target);
            routes.emplace_back(c.target == "h0.example:443" ? "direct" : "unattributed");
          }
          return routes;
        },
        &access_log, 2);
    w.Report(Conn(0));
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return inside; });
    }
    // The consumer is stuck: a thousand reports still return at once; the
    // queue of two keeps the newest two.
    const uint64_t global_reports = metrics::Global().accounting_reports_lost.Value();
    const uint64_t global_bytes = metrics::Global().accounting_bytes_lost.Value();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 1; i <= 1000; ++i) w.Report(Conn(i, i % 2 == 0));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(w.Lost().reports, 998);
    EXPECT_EQ(w.Lost().bytes, 998 * 30);
    // The same loss reaches the panel's and the metrics' figures.
    EXPECT_EQ(metrics::Global().accounting_reports_lost.Value() - global_reports, 998u);
    EXPECT_EQ(metrics::Global().accounting_bytes_lost.Value() - global_bytes, 998u * 30);
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }  // the consumer accounts what is queued before it goes

  EXPECT_NE(account_thread, std::this_thread::get_id());
  EXPECT_EQ(accounted, (std::vector<std::string>{"h0.example:443", "h999.example:443",
                                                 "h1000.example:443"}));
  std::vector<std::string> access, loss;
  for (const auto& l : log.lines) {
    if (l.find("access: ") != std::string::npos) access.push_back(l);
    if (l.find("accounting: ") != std::string::npos) loss.push_back(l);
  }
  // Progress reports (even numbers here) write no access line.
  ASSERT_EQ(access.size(), 3u) << ::testing::PrintToString(log.lines);
  EXPECT_NE(access[0].find("access: port-8080 client=203.0.113.7 target=h0.example:443 "
                           "route=direct up=100 down=300 duration=1.5s"),
            std::string::npos)
      << access[0];
  EXPECT_NE(access[1].find("access: 499 lines dropped (the log could not keep up)"),
            std::string::npos)
      << access[1];
  EXPECT_NE(access[2].find("target=h999.example:443 route=unattributed up=1099"), std::string::npos)
      << access[2];
  ASSERT_EQ(loss.size(), 1u);
  EXPECT_NE(loss[0].find("998 connection reports lost, 998 in all (29940 bytes)"),
            std::string::npos)
      << loss[0];
}

TEST(ConnReports, WithTheLogOffReportsAreAccountedWithoutLines) {
  LogCapture log;
  std::atomic<bool> access_log{false};
  std::atomic<int> seen{0};
  {
    quenlar::ConnReports w(
        [&](std::span<const edge::ClosedConn> batch) {
          seen += static_cast<int>(batch.size());
          return std::vector<std::string>(batch.size(), "upstream");
        },
        &access_log);
    for (int i = 0; i < 50; ++i) w.Report(Conn(i));
  }
  EXPECT_EQ(seen.load(), 50);
  for (const auto& l : log.lines) EXPECT_EQ(l.find("access: "), std::string::npos) << l;
}

TEST(ConnReports, TheAccountingSeesHostsWithoutBracketsTheirPortsAndTheNewBytes) {
  std::vector<edge::ClosedConn> in(2);
  in[0].port_identity = "port-9000";
  in[0].target = "[2001:db8::1]:443";
  in[0].id = 7;
  in[0].core_port = 40001;
  in[0].new_up = 5;
  in[0].new_down = 6;
  in[0].up = 50;
  in[0].down = 60;
  in[0].open = true;
  in[1].target = "example.org:80";
  auto out = quenlar::RelayedOf(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].port_id, "port-9000");
  EXPECT_EQ(out[0].host, "2001:db8::1");
  EXPECT_EQ(out[0].conn_id, 7u);
  EXPECT_EQ(out[0].core_port, 40001);
  EXPECT_EQ(out[0].up, 5);
  EXPECT_EQ(out[0].down, 6);
  EXPECT_FALSE(out[0].closed);
  EXPECT_EQ(out[0].dst_port, 443);
  EXPECT_EQ(out[1].host, "example.org");
  EXPECT_EQ(out[1].dst_port, 80);
  EXPECT_TRUE(out[1].closed);
}

TEST(ConnReports, FailedDialsAreClosedSilentConnectionsThroughTheUpstreamOrNeverListed) {
  struct Case {
    std::string port;
    bool open;
    int64_t down;
    std::string route;
  };
  // Only port-0001 and port-0002 look like failed dials; each comes out once.
  const std::vector<Case> cases = {
      {"port-0001", false, 0, "unattributed"},  // the core never listed it: the dial failed
      {"port-0001", false, 0, "upstream"},       // listed, then nothing came back
      {"port-0002", false, 0, "upstream"},
      {"port-0003", true, 0, "unattributed"},    // still open: not over yet
      {"port-0004", false, 1, "upstream"},       // the destination answered
      {"port-0005", false, 0, "direct"},         // never touched the upstream
      {"port-0006", false, 0, "resource"},
      {"port-0007", false, 0, "reject"},
  };
  std::vector<edge::ClosedConn> batch;
  std::vector<std::string> routes;
  for (const auto& c : cases) {
    edge::ClosedConn conn = Conn(0, c.open);
    conn.port_identity = c.port;
    conn.down = c.down;
    batch.push_back(conn);
    routes.push_back(c.route);
  }
  EXPECT_EQ(quenlar::FailedDialPorts(batch, routes),
            (std::vector<std::string>{"port-0001", "port-0002"}));
  // Routes missing for the tail of a batch count as nothing known.
  EXPECT_TRUE(quenlar::FailedDialPorts(batch, std::span<const std::string>()).empty());
}

}  // namespace
