// The edge against a scripted fake core: exact bytes on the core side, the
// SOCKS5 and HTTP paths towards the client, core failures, relay behaviour.
#include <sys/socket.h>

#include "edge_fixture.h"
#include "edge/http_head.h"
#include "model/model.h"

namespace edge_test {
namespace {

using namespace std::string_literals;

class EdgeRelayTest : public EdgeFixture, public testing::WithParamInterface<edge::RelayMode> {
 protected:
  void SetUp() override {
    core_ = std::make_unique<FakeCore>(rec_.Handler());
    number_ = FreePort();
    ASSERT_TRUE(store_.Replace(std::vector<model::Port>{
        MakePort("port-a", number_, "open"),
        MakePort("port-u", FreePort(), "userpass", "alice", "pw1")}));
    edge::Options o;
    o.relay = GetParam();
    StartEdge(core_->addr(), o);
    ASSERT_EQ(PortOf("port-a"), number_);
  }
  void TearDown() override {
    edge_.reset();
    core_.reset();
  }
  std::string ExpectedGreeting() {
    std::string id = model::PortIdentity(number_);
    return "\x05\x01\x02\x01"s + static_cast<char>(id.size()) + id +
           static_cast<char>(strlen(kSecret)) + kSecret;
  }

  RecordingCore rec_;
  std::unique_ptr<FakeCore> core_;
  int number_ = 0;
};

TEST_P(EdgeRelayTest, Socks5ConnectSendsExactBytesAndRelays) {
  Conn c(number_);
  ASSERT_TRUE(c.Send("\x05\x01\x00"s));
  EXPECT_EQ(c.Recv(2), "\x05\x00"s);
  // Bytes sent right behind the request must not be lost.
  ASSERT_TRUE(c.Send(Socks5ConnectDomain("h", 443) + "early"));
  EXPECT_EQ(Hex(c.Recv(10)), Hex(Socks5Reply(0)));
  EXPECT_EQ(c.Recv(5), "early");
  ASSERT_TRUE(c.Send("ping"));
  EXPECT_EQ(c.Recv(4), "ping");
  std::lock_guard lk(rec_.mu);
  ASSERT_EQ(rec_.greetings.size(), 1u);
  EXPECT_EQ(Hex(rec_.greetings[0]), Hex(ExpectedGreeting()));
  EXPECT_EQ(Hex(rec_.requests[0]), Hex("\x05\x01\x00\x03\x01h\x01\xbb"s));
}

TEST_P(EdgeRelayTest, Socks5IPv6TargetReachesCoreWithoutBrackets) {
  Conn c(number_);
  std::string req = "\x05\x01\x00\x04"s + "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01"s +
                    "\x00\x50"s;
  ASSERT_TRUE(c.Send("\x05\x01\x00"s + req));
  EXPECT_EQ(c.Recv(2), "\x05\x00"s);
  EXPECT_EQ(Hex(c.Recv(10)), Hex(Socks5Reply(0)));
  std::lock_guard lk(rec_.mu);
  ASSERT_EQ(rec_.requests.size(), 1u);
  EXPECT_EQ(Hex(rec_.requests[0]), Hex("\x05\x01\x00\x03\x0b" "2001:db8::1\x00\x50"s));
}

TEST_P(EdgeRelayTest, HalfCloseLetsTheResponseThrough) {
  Conn c(number_);
  ASSERT_TRUE(c.Send("\x05\x01\x00"s + Socks5ConnectDomain("h", 80)));
  EXPECT_EQ(c.Recv(12).size(), 12u);
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i / 4093);
  std::thread writer([&] {
    c.Send(big);
    c.ShutdownWrite();
  });
  std::string back = c.RecvAll();  // the echo core half-closes after our EOF
  writer.join();
  EXPECT_EQ(back.size(), big.size());
  EXPECT_TRUE(back == big);
}

TEST_P(EdgeRelayTest, CoreBytesBehindTheReplyReachTheClient) {
  rec_.extra_reply = "220 banner\r\n";
  Conn c(number_);
  ASSERT_TRUE(c.Send("\x05\x01\x00"s + Socks5ConnectDomain("mail", 25)));
  EXPECT_EQ(c.Recv(12).substr(2), Socks5Reply(0));
  EXPECT_EQ(c.Recv(12), "220 banner\r\n");
}

TEST_P(EdgeRelayTest, HttpForwardRewritesOnlyTheFirstRequest) {
  rec_.after = [](int fd) {
    std::string got = ReadN(fd, 1 << 16, 300);
    WriteAll(fd, got);  // echo what arrived so the client can inspect it
  };
  Conn c(number_);
  std::string first =
      "GET http://h/a?b=1 HTTP/1.1\r\nHost: h\r\nProxy-Authorization: Basic eDp5\r\n"
      "Proxy-Connection: keep-alive\r\nUser-Agent: t/1\r\n\r\n";
  std::string second = "GET http://other/z HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n";
  ASSERT_TRUE(c.Send(first + second));
  std::string want = "GET /a?b=1 HTTP/1.1\r\nHost: h\r\nUser-Agent: t/1\r\n\r\n" + second;
  EXPECT_EQ(c.Recv(want.size()), want);
  std::lock_guard lk(rec_.mu);
  EXPECT_EQ(Hex(rec_.requests.at(0)), Hex("\x05\x01\x00\x03\x01h\x00\x50"s));
}

TEST_P(EdgeRelayTest, HttpConnectKeepsAnEarlyClientHello) {
  Conn c(number_);
  std::string hello = "\x16\x03\x01\x00\x05hello"s;
  ASSERT_TRUE(c.Send("CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n" + hello));
  EXPECT_EQ(c.Recv(39), "HTTP/1.1 200 Connection Established\r\n\r\n");
  EXPECT_EQ(Hex(c.Recv(hello.size())), Hex(hello));
  std::lock_guard lk(rec_.mu);
  EXPECT_EQ(Hex(rec_.requests.at(0)), Hex("\x05\x01\x00\x03\x01h\x01\xbb"s));
}

TEST_P(EdgeRelayTest, HttpAuthentication) {
  int port = PortOf("port-u");
  struct Case {
    std::string auth_header;
    bool admitted;
  } cases[] = {
      {"", false},
      {"Proxy-Authorization: basic YWxpY2U6cHcx\r\n", false},  // lower-case scheme
      {"Proxy-Authorization: Basic YWxpY2U6d3Jvbmc=\r\n", false},
      {"Proxy-Authorization: Basic YWxpY2U6cHcx\r\n", true},
      {"Proxy-Authorization: Basic YWxpY2U6cHcx\r\n", true},
  };
  for (const auto& k : cases) {
    Conn c(port);
    ASSERT_TRUE(c.Send("CONNECT h:443 HTTP/1.1\r\n" + k.auth_header + "\r\n"));
    if (k.admitted) {
      EXPECT_EQ(c.Recv(39), "HTTP/1.1 200 Connection Established\r\n\r\n") << k.auth_header;
    } else {
      std::string got = c.RecvAll();
      EXPECT_EQ(got, std::string(edge::http::kResp407)) << k.auth_header;
      EXPECT_EQ(got.size(), 125u);
    }
  }
}

TEST_P(EdgeRelayTest, Socks5CredentialsOnUserpassPort) {
  int port = PortOf("port-u");
  {
    Conn c(port);  // no credentials offered
    ASSERT_TRUE(c.Send("\x05\x01\x00"s));
    EXPECT_EQ(c.Recv(2), "\x05\xff"s);
    EXPECT_TRUE(c.PeerClosed());
  }
  {
    Conn c(port);
    ASSERT_TRUE(c.Send("\x05\x01\x02"s + UserPassMsg("alice", "nope")));
    EXPECT_EQ(c.Recv(4), "\x05\x02\x01\x01"s);
    EXPECT_TRUE(c.PeerClosed());
  }
  {
    Conn c(port);
    ASSERT_TRUE(c.Send("\x05\x01\x02"s + UserPassMsg("alice", "pw1") + Socks5ConnectDomain("h", 1)));
    EXPECT_EQ(c.Recv(4), "\x05\x02\x01\x00"s);
    EXPECT_EQ(c.Recv(10), Socks5Reply(0));
  }
}

TEST_P(EdgeRelayTest, Socks5UnsupportedRequests) {
  {
    Conn c(number_);  // UDP ASSOCIATE
    ASSERT_TRUE(c.Send("\x05\x01\x00\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00"s));
    EXPECT_EQ(c.Recv(2), "\x05\x00"s);
    EXPECT_EQ(Hex(c.RecvAll()), Hex("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00"s));
  }
  {
    Conn c(number_);  // unknown address type: closed without a reply
    ASSERT_TRUE(c.Send("\x05\x01\x00\x05\x01\x00\x05\x00\x00"s));
    EXPECT_EQ(c.Recv(2), "\x05\x00"s);
    EXPECT_EQ(c.RecvAll(), "");
  }
  std::lock_guard lk(rec_.mu);
  EXPECT_TRUE(rec_.requests.empty());
}

INSTANTIATE_TEST_SUITE_P(Edge, EdgeRelayTest,
                         testing::Values(edge::RelayMode::kSplice, edge::RelayMode::kCopy),
                         [](const auto& info) {
                           return info.param == edge::RelayMode::kSplice ? "Splice" : "Copy";
                         });

// Cores that fail the handshake in each way: the client sees 0x04 (SOCKS5)
// or 502 (HTTP), and the cause has the expected text.
TEST_F(EdgeFixture, CoreFailuresBecomeRep4And502) {
  struct Case {
    std::string name;
    std::string script;  // bytes the core sends after reading the greeting
    bool read_request;
    std::string after_request;
    std::string error;
  } cases[] = {
      {"no auth", "\x05\x00"s, false, "", "socks5: server rejected auth method 0"},
      {"bad creds", "\x05\x02\x01\x01"s, false, "", "socks5: authentication failed"},
      {"rep 5", "\x05\x02\x01\x00"s, true, "\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00"s,
       "socks5: CONNECT failed, rep=5"},
      {"bound type", "\x05\x02\x01\x00"s, true, "\x05\x00\x00\x09"s,
       "socks5: unknown bound-address type 9"},
      {"silent", "", false, "", "read tcp: i/o timeout"},
      {"closes", "\x05"s, false, "", "unexpected EOF"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    core_errors_.clear();
    FakeCore core([&](int fd) {
      std::string g = ReadN(fd, 5);
      if (g.size() == 5) ReadN(fd, static_cast<unsigned char>(g[4]) + 1 + strlen(kSecret));
      WriteAll(fd, k.script);
      if (k.read_request) {
        ReadN(fd, 7, 1000);
        WriteAll(fd, k.after_request);
      }
      if (k.name == "silent") ReadN(fd, 1, 2000);  // until the edge gives up
    });
    int number = FreePort();
    ASSERT_TRUE(store_.Replace(std::vector<model::Port>{MakePort("p", number, "open")}));
    edge::Options o;
    o.core_handshake_timeout = std::chrono::milliseconds(200);
    StartEdge(core.addr(), o);
    {
      Conn c(number);
      ASSERT_TRUE(c.Send("\x05\x01\x00"s + Socks5ConnectDomain("h", 443)));
      EXPECT_EQ(Hex(c.RecvAll()), Hex("\x05\x00"s + Socks5Reply(4)));
    }
    {
      Conn c(number);
      ASSERT_TRUE(c.Send("GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n"));
      EXPECT_EQ(c.RecvAll(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    auto errs = CoreErrors();
    ASSERT_EQ(errs.size(), 2u);
    EXPECT_EQ(errs[0], k.error);
    edge_.reset();
  }
}

TEST_F(EdgeFixture, UnreachableCoreIsADialError) {
  int dead = FreePort();
  int number = FreePort();
  ASSERT_TRUE(store_.Replace(std::vector<model::Port>{MakePort("p", number, "open")}));
  StartEdge("127.0.0.1:" + std::to_string(dead));
  Conn c(number);
  ASSERT_TRUE(c.Send("\x05\x01\x00"s + Socks5ConnectDomain("h", 443)));
  EXPECT_EQ(c.RecvAll(), "\x05\x00"s + Socks5Reply(4));
  auto errs = CoreErrors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0], "dial mihomo: dial tcp 127.0.0.1:" + std::to_string(dead) +
                         ": connect: Connection refused");
}

}  // namespace
}  // namespace edge_test
