// The access log's writer: a report never waits for the log, the line carries
// the route looked up on the writer's thread, and reports lost to a full
// queue are counted in the next line written.
#include "access_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"

namespace {

using namespace std::chrono_literals;

edge::ClosedConn Conn(int n) {
  edge::ClosedConn c;
  c.port_identity = "port-8080";
  c.client = "203.0.113.7";
  c.target = "h" + std::to_string(n) + ".example:443";
  c.up = 100 + n;
  c.down = 300;
  c.duration = 1500ms;
  return c;
}

TEST(AccessLogWriter, ReportsNeverWaitForTheLogAndLossIsCounted) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;     // the log's pipe is stuck until this turns true
  bool writing = false;  // the writer is inside the stuck log
  std::vector<std::string> lines;
  std::thread::id route_thread;
  common::SetLogSink([&](std::string_view l) {
    std::unique_lock lk(mu);
    writing = true;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
    lines.emplace_back(l);
  });
  {
    quenlar::AccessLogWriter w(
        [&](const std::string& port, const std::string& host) {
          route_thread = std::this_thread::get_id();
          return port == "port-8080" && host == "h0.example" ? std::string("direct")
                                                              : std::string("upstream");
        },
        2);
    // The writer takes the first report and blocks in the stuck log; the
    // queue of two then keeps the newest two of the next five.
    w.Report(Conn(0));
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return writing; });
    }
    for (int i = 1; i <= 5; ++i) w.Report(Conn(i));
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }  // the writer drains what is queued before it goes
  common::SetLogSink(nullptr);

  EXPECT_NE(route_thread, std::this_thread::get_id());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("access: port-8080 client=203.0.113.7 target=h0.example:443 route=direct "
                          "up=100 down=300 duration=1.5s"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("access: 3 lines dropped (the log could not keep up)"), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("target=h4.example:443 route=upstream up=104"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("target=h5.example:443 route=upstream up=105"), std::string::npos) << lines[3];
}

}  // namespace
