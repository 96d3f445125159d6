// End to end with real peers: curl as the client, the edge, microsocks as
// the core (it accepts exactly the port's identity and the edge secret), and
// a local HTTP server as the destination.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "access_log.h"
#include "edge_fixture.h"
#include "model/model.h"

namespace edge_test {
namespace {

// Answers every request with a fixed body and remembers request lines.
class Target {
 public:
  Target()
      : server_([this](int fd) {
          std::string head;
          while (head.find("\r\n\r\n") == std::string::npos) {
            std::string more = ReadN(fd, 1, 3000);
            if (more.empty()) return;
            head += more;
          }
          {
            std::lock_guard lk(mu_);
            lines_.push_back(head.substr(0, head.find("\r\n")));
          }
          WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                           "\r\nConnection: close\r\n\r\n" + body_);
          shutdown(fd, SHUT_WR);
          ReadN(fd, 1, 3000);
        }) {}
  int port() const { return server_.port(); }
  const std::string& body() const { return body_; }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::string body_ = [] {
    std::string b(1 << 20, 'b');
    for (size_t i = 0; i < b.size(); i += 1000) b[i] = static_cast<char>('a' + i % 26);
    return b;
  }();
  std::mutex mu_;
  std::vector<std::string> lines_;
  FakeCore server_;
};

class EdgeMicrosocksE2E : public EdgeFixture {
 protected:
  void SetUp() override {
    if (access("/usr/bin/microsocks", X_OK) != 0 || access("/usr/bin/curl", X_OK) != 0) {
      GTEST_SKIP() << "microsocks and curl are needed";
    }
    number_ = FreePort();
    core_port_ = FreePort();
    pid_ = fork();
    if (pid_ == 0) {
      std::string p = std::to_string(core_port_), u = model::PortIdentity(number_);
      execl("/usr/bin/microsocks", "microsocks", "-i", "127.0.0.1", "-p", p.c_str(), "-u",
            u.c_str(), "-P", kSecret, static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200 && !Conn(core_port_, "", 100).ok(); ++i) usleep(10000);
    other_ = FreePort();
    ASSERT_TRUE(store_.Replace(std::vector<model::Port>{MakePort("open", number_, "open"),
                                                        MakePort("other", other_, "open")}));
  }
  void TearDown() override {
    edge_.reset();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string Curl(const std::string& args) {
    return test_support::Run("curl -s --max-time 10 " + args + " 2>&1").out;
  }

  Target target_;
  int number_ = 0, core_port_ = 0, other_ = 0;
  pid_t pid_ = -1;
};

TEST_F(EdgeMicrosocksE2E, CurlThroughSocks5AndHttp) {
  // microsocks reads the greeting alone and drops what follows it.
  edge::Options o;
  o.core_pipelined_auth = false;
  StartEdge("127.0.0.1:" + std::to_string(core_port_), o);
  std::string url = "http://127.0.0.1:" + std::to_string(target_.port()) + "/a?b=1";
  std::string edge = "127.0.0.1:" + std::to_string(number_);

  EXPECT_TRUE(Curl("-x socks5h://" + edge + " " + url) == target_.body());
  EXPECT_TRUE(Curl("-x http://" + edge + " " + url) == target_.body());
  EXPECT_TRUE(Curl("-p -x http://" + edge + " " + url) == target_.body());  // CONNECT

  // The same port switched to user/password (the core identity stays).
  ASSERT_TRUE(edge_->Reconcile({MakePort("open", number_, "userpass", "alice", "pw1"),
                                MakePort("other", other_, "open")}));
  EXPECT_TRUE(Curl("-x socks5h://alice:pw1@" + edge + " " + url) == target_.body());
  EXPECT_TRUE(Curl("-x http://alice:pw1@" + edge + " " + url) == target_.body());
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' -x http://" + edge + " " + url), "407");
  EXPECT_NE(Curl("-x socks5h://alice:bad@" + edge + " " + url), target_.body());
  for (const auto& line : target_.Lines()) EXPECT_EQ(line, "GET /a?b=1 HTTP/1.1");
  EXPECT_EQ(target_.Lines().size(), 5u);

  // The core only knows this port's identity: another port is refused there.
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' -x http://127.0.0.1:" + std::to_string(other_) +
                 " " + url),
            "502");
  EXPECT_EQ(target_.Lines().size(), 5u);
  EXPECT_TRUE(WaitIdle());
}

// The data plane hands its reports to the accounting over a bounded queue:
// with the accounting stuck, every client is still served at once and the
// reports that did not fit are counted as lost.
TEST_F(EdgeMicrosocksE2E, AStuckAccountingNeverHoldsUpTheRelays) {
  std::mutex mu;
  std::condition_variable cv;
  bool stuck = true;
  std::atomic<int> accounted{0};
  std::atomic<bool> log_on{false};
  auto reports = std::make_unique<quenlar::ConnReports>(
      [&](std::span<const edge::ClosedConn> batch) {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return !stuck; });
        accounted += static_cast<int>(batch.size());
        return std::vector<std::string>(batch.size(), "direct");
      },
      &log_on, 4);
  edge::Options o;
  o.core_pipelined_auth = false;
  o.on_conn_closed = [r = reports.get()](const edge::ClosedConn& c) { r->Report(c); };
  StartEdge("127.0.0.1:" + std::to_string(core_port_), o);
  const std::string url = "http://127.0.0.1:" + std::to_string(target_.port()) + "/";
  std::string urls;
  for (int i = 0; i < 30; ++i) urls += "-o /dev/null " + url + " ";
  // Thirty connections, one after the other, each answered in full.
  const std::string codes = Curl("-H 'Connection: close' -w '%{http_code} ' -x socks5h://127.0.0.1:" +
                                 std::to_string(number_) + " " + urls);
  std::string want;
  for (int i = 0; i < 30; ++i) want += "200 ";
  EXPECT_EQ(codes, want);
  EXPECT_TRUE(WaitIdle());
  // The stuck consumer holds its first batch, four reports wait; the rest
  // were lost, and counted with their bytes.
  const int64_t lost = reports->Lost().reports;
  EXPECT_GT(lost, 0);
  EXPECT_GT(reports->Lost().bytes, 0);
  {
    std::lock_guard lk(mu);
    stuck = false;
  }
  cv.notify_all();
  reports.reset();  // accounts what was queued
  EXPECT_EQ(accounted.load() + lost, 30);
}

// microsocks dials whatever it is asked for, like a core with local access
// on: a client asking a port for the port itself would make the request go
// round edge -> core -> edge until the port is full. The edge refuses such a
// destination before dialling; nothing is relayed and no descriptors pile up.
TEST_F(EdgeMicrosocksE2E, AskingAPortForItselfIsRefusedAtOnce) {
  std::atomic<int> relayed{0};
  edge::Options o;
  o.core_pipelined_auth = false;
  o.max_conns_per_port = 64;  // bounds the loop, should one start
  o.on_conn_closed = [&](const edge::ClosedConn&) { relayed++; };
  StartEdge("127.0.0.1:" + std::to_string(core_port_), o);
  int fds = CountFds();
  for (const std::string& self : {"127.0.0.1:" + std::to_string(number_),
                                  "localhost:" + std::to_string(number_),
                                  "127.0.0.1:" + std::to_string(other_)}) {
    for (const char* scheme : {"socks5h", "socks5"}) {
      EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' -x " + std::string(scheme) + "://127.0.0.1:" +
                     std::to_string(number_) + " http://" + self + "/"),
                "000")
          << scheme << " " << self;
    }
  }
  EXPECT_TRUE(WaitIdle());
  EXPECT_EQ(relayed.load(), 0);
  EXPECT_LE(CountFds(), fds + 4);
}

}  // namespace
}  // namespace edge_test
