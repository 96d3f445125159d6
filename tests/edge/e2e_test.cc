// End to end with real peers: curl as the client, the edge, microsocks as
// the core (it accepts exactly the port's identity and the edge secret), and
// a local HTTP server as the destination.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
}  // namespace edge_test
