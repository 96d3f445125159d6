// The edge against a scripted fake core: exact bytes on the core side, the
// SOCKS5 and HTTP paths towards the client, core failures, relay behaviour.
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "edge_fixture.h"
#include "edge/pipe_pool.h"
#include "model/model.h"
#include "proxyproto/http.h"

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

// Bytes that differ by position, so reordered or repeated chunks show.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 4093) & 0xFF);
  return s;
}

// Bytes the client sends while the edge still waits for the core arrive
// before the relay exists; the relay must find them without a new arrival.
TEST_P(EdgeRelayTest, BytesSentWhileTheCoreAnswersAreRelayed) {
  std::promise<void> asked, sent;
  auto sent_f = sent.get_future().share();
  FakeCore slow([&](int fd) {
    std::string g = ReadN(fd, 5);
    if (g.size() < 5) return;
    ReadN(fd, static_cast<unsigned char>(g[4]) + 1 + strlen(kSecret));
    WriteAll(fd, "\x05\x02\x01\x00"s);
    std::string req = ReadN(fd, 5);
    if (req.size() < 5) return;
    ReadN(fd, static_cast<unsigned char>(req[4]) + 2);
    asked.set_value();
    sent_f.wait_for(std::chrono::seconds(5));
    WriteAll(fd, Socks5Reply(0));
    Echo(fd);
  });
  int number = FreePort();
  ASSERT_TRUE(store_.Replace(std::vector<model::Port>{MakePort("slow", number, "open")}));
  edge::Options o;
  o.relay = GetParam();
  StartEdge(slow.addr(), o);
  Conn c(number);
  ASSERT_TRUE(c.Send("\x05\x01\x00"s + Socks5ConnectDomain("h", 80)));
  // The edge has read the request once the core got its CONNECT.
  ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_TRUE(c.Send("late"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it reach the edge
  sent.set_value();
  EXPECT_EQ(Hex(c.Recv(12)), Hex("\x05\x00"s + Socks5Reply(0)));
  EXPECT_EQ(c.Recv(4), "late");
}

// A connection that starts with small messages and turns to bulk: each
// direction changes how it moves bytes in the middle of the stream, and
// neither order nor half-close may suffer from it.
TEST_P(EdgeRelayTest, SmallMessagesThenBulkThenHalfClose) {
  Conn c(number_);
  ASSERT_TRUE(c.Send("\x05\x01\x00"s + Socks5ConnectDomain("h", 80)));
  EXPECT_EQ(c.Recv(12).size(), 12u);
  for (std::string m : {"a", "small", "messages"}) {
    ASSERT_TRUE(c.Send(m));
    EXPECT_EQ(c.Recv(m.size()), m);
  }
  std::string big = Pattern(3 << 20);
  std::thread writer([&] {
    c.Send(big);
    c.ShutdownWrite();
  });
  std::string back = c.RecvAll();  // the echo core half-closes after our EOF
  writer.join();
  EXPECT_EQ(back.size(), big.size());
  EXPECT_TRUE(back == big);
  EXPECT_TRUE(c.PeerClosed()) << "end of stream, not a read timeout";
  EXPECT_TRUE(WaitIdle());
}

// The core turns to bulk and ends its side first; the client's side stays
// open and still reaches the core.
TEST_P(EdgeRelayTest, CoreBulkThenCoreHalfCloseKeepsTheClientSide) {
  std::string big = Pattern(2 << 20);
  std::promise<std::string> tail;
  rec_.after = [&](int fd) {
    WriteAll(fd, "hello");
    if (ReadN(fd, 4) != "more") return;
    WriteAll(fd, big);
    ::shutdown(fd, SHUT_WR);
    tail.set_value(ReadN(fd, 4));
  };
  Conn c(number_);
  ASSERT_TRUE(c.Send("\x05\x01\x00"s + Socks5ConnectDomain("h", 80)));
  EXPECT_EQ(c.Recv(12).size(), 12u);
  EXPECT_EQ(c.Recv(5), "hello");
  ASSERT_TRUE(c.Send("more"));
  std::string got = c.RecvAll();
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
  EXPECT_TRUE(c.PeerClosed()) << "end of stream, not a read timeout";
  ASSERT_TRUE(c.Send("tail"));
  auto f = tail.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), "tail");
}

// A reset in the middle of a bulk transfer, from either side, ends the
// relay: the other side sees its connection end and the edge lets go of it.
TEST_P(EdgeRelayTest, ResetDuringBulkEndsBothSides) {
  for (bool client_resets : {true, false}) {
    SCOPED_TRACE(client_resets ? "client resets" : "core resets");
    std::promise<bool> core_saw_end;
    rec_.after = [&](int fd) {
      WriteAll(fd, "hi");
      if (!client_resets) {
        WriteAll(fd, Pattern(1 << 20));
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);  // the server's close sends RST
        core_saw_end.set_value(true);
        return;
      }
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[65536];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
      }
      core_saw_end.set_value(n == 0 || errno == ECONNRESET);
    };
    Conn c(number_);
    ASSERT_TRUE(c.Send("\x05\x01\x00"s + Socks5ConnectDomain("h", 80)));
    EXPECT_EQ(c.Recv(12).size(), 12u);
    EXPECT_EQ(c.Recv(2), "hi");
    auto f = core_saw_end.get_future();
    if (client_resets) {
      ASSERT_TRUE(c.Send("x"));
      ASSERT_TRUE(c.Send(Pattern(1 << 20)));
      c.Reset();
    } else {
      std::string got = c.RecvAll();  // ends at the reset, or earlier at EOF
      EXPECT_LE(got.size(), size_t{1} << 20);
    }
    ASSERT_EQ(f.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    EXPECT_TRUE(f.get());
    EXPECT_TRUE(WaitIdle());
  }
}

TEST_P(EdgeRelayTest, CoreBytesBehindTheReplyReachTheClient) {
  rec_.extra_reply = "220 banner\r\n";
  Conn c(number_);
  ASSERT_TRUE(c.Send("\x05\x01\x00"s + Socks5ConnectDomain("mail", 25)));
  EXPECT_EQ(c.Recv(12).substr(2), Socks5Reply(0));
  EXPECT_EQ(c.Recv(12), "220 banner\r\n");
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
      {"Proxy-Authorization: basic YWxpY2U6cHcx\r\n", true},  // the scheme in any case
      {"Proxy-Authorization: BASIC \t  YWxpY2U6cHcx  \r\n", true},  // and any blanks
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
      EXPECT_EQ(got, std::string(proxyproto::http::kResp407)) << k.auth_header;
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

// User names and passwords beyond ASCII: stored as UTF-8, sent by clients
// as UTF-8 (curl) or as ISO-8859-1 (python-requests), over HTTP and SOCKS5.
TEST_F(EdgeFixture, NonAsciiCredentialsInEitherEncoding) {
  RecordingCore rec;
  FakeCore core(rec.Handler());
  int port = FreePort();
  const std::string user = "j\xC3\xBCrgen", pass = "p\xC3\xA4ss\xC3\x9F";  // "jürgen", "päsß"
  const std::string user_l1 = "j\xFCrgen", pass_l1 = "p\xE4ss\xDF";
  ASSERT_TRUE(store_.Replace(std::vector<model::Port>{MakePort("p", port, "userpass", user, pass)}));
  StartEdge(core.addr());
  const std::string edge = "127.0.0.1:" + std::to_string(port);

  if (access("/usr/bin/curl", X_OK) == 0) {
    auto connect_code = [&](const std::string& userinfo) {
      return test_support::Run("curl -s --max-time 10 -o /dev/null -w '%{http_connect}' -p -x 'http://" +
                               userinfo + "@" + edge + "' http://h.example/ 2>&1")
          .out;
    };
    EXPECT_EQ(connect_code("j%C3%BCrgen:p%C3%A4ss%C3%9F"), "200");
    EXPECT_EQ(connect_code("j%C3%BCrgen:wrong"), "407");
  }
  struct Case {
    std::string user, pass;
    bool ok;
  } cases[] = {{user, pass, true}, {user_l1, pass_l1, true}, {user_l1, "p\xE4ss", false}};
  for (const auto& c : cases) {
    Conn h(port);
    ASSERT_TRUE(h.Send("CONNECT h:443 HTTP/1.1\r\nProxy-Authorization: " +
                       proxyproto::http::BasicAuthValue(c.user, c.pass) + "\r\n\r\n"));
    EXPECT_EQ(h.Recv(12), c.ok ? "HTTP/1.1 200" : "HTTP/1.1 407") << Hex(c.pass);
    Conn s(port);
    ASSERT_TRUE(s.Send("\x05\x01\x02"s + UserPassMsg(c.user, c.pass) + Socks5ConnectDomain("h", 443)));
    EXPECT_EQ(Hex(s.Recv(4)), Hex(c.ok ? "\x05\x02\x01\x00"s : "\x05\x02\x01\x01"s)) << Hex(c.pass);
  }
  EXPECT_TRUE(WaitIdle());
}

// Cores that fail the handshake in each way: the client sees the core's own
// refusal, else 0x04 (SOCKS5), and 502, or 504 when the core did not answer
// in time (HTTP), and the cause has the expected text. Pipelined, the core
// reads the whole handshake (greeting, login and CONNECT) before it answers,
// as a core reading a stream does; otherwise each message waits for the
// answer to the one before.
TEST_F(EdgeFixture, CoreFailuresReachTheClient) {
  struct Case {
    std::string name;
    std::string script;  // bytes the core sends after reading the greeting
    bool read_request;
    std::string after_request;
    std::string error;
    char rep;
    std::string http_status;
  } cases[] = {
      {"no auth", "\x05\x00"s, false, "", "socks5: server rejected auth method 0", 4, "502"},
      {"bad creds", "\x05\x02\x01\x01"s, false, "", "socks5: authentication failed", 4, "502"},
      {"rep 5", "\x05\x02\x01\x00"s, true, "\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00"s,
       "socks5: CONNECT failed, rep=5", 5, "502"},
      {"rep 2", "\x05\x02\x01\x00"s, true, "\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00"s,
       "socks5: CONNECT failed, rep=2", 2, "403"},
      {"bound type", "\x05\x02\x01\x00"s, true, "\x05\x00\x00\x09"s,
       "socks5: unknown bound-address type 9", 4, "502"},
      {"silent", "", false, "", "read tcp: i/o timeout", 4, "504"},
      {"closes", "\x05"s, false, "", "unexpected EOF", 4, "502"},
  };
  // Both targets below ("h:443", "h:80") make a CONNECT of this size.
  const size_t request_size = Socks5ConnectDomain("h", 443).size();
  for (bool pipelined : {true, false}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(k.name + (pipelined ? ", pipelined" : ", one by one"));
      core_errors_.clear();
      FakeCore core([&](int fd) {
        auto read_login = [fd] {
          std::string l = ReadN(fd, 2);
          if (l.size() == 2) ReadN(fd, static_cast<unsigned char>(l[1]) + 1 + strlen(kSecret));
        };
        ReadN(fd, 3);  // the greeting
        if (pipelined) {
          read_login();
          ReadN(fd, request_size);
        }
        WriteAll(fd, k.script.substr(0, 2));
        if (!pipelined && k.script.size() > 2) read_login();
        WriteAll(fd, k.script.substr(std::min<size_t>(2, k.script.size())));
        if (k.read_request) {
          if (!pipelined) ReadN(fd, request_size, 1000);
          WriteAll(fd, k.after_request);
        }
        if (k.name == "silent") ReadN(fd, 1, 2000);  // until the edge gives up
      });
      int number = FreePort();
      ASSERT_TRUE(store_.Replace(std::vector<model::Port>{MakePort("p", number, "open")}));
      edge::Options o;
      o.core_handshake_timeout = std::chrono::milliseconds(200);
      o.core_pipelined_auth = pipelined;
      StartEdge(core.addr(), o);
      {
        Conn c(number);
        ASSERT_TRUE(c.Send("\x05\x01\x00"s + Socks5ConnectDomain("h", 443)));
        EXPECT_EQ(Hex(c.RecvAll()), Hex("\x05\x00"s + Socks5Reply(k.rep)));
      }
      {
        Conn c(number);
        ASSERT_TRUE(c.Send("GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n"));
        std::string got = c.RecvAll();
        EXPECT_TRUE(got.starts_with("HTTP/1.1 " + k.http_status + " ")) << got;
        EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
      }
      auto errs = CoreErrors();
      ASSERT_EQ(errs.size(), 2u);
      EXPECT_EQ(errs[0], k.error);
      edge_.reset();
    }
  }
}

// A core that refuses the login without reading the CONNECT that came with
// it closes with unread bytes, which resets the connection: the refusal that
// arrived before the reset still decides what the edge reports, and the
// client sees the same answers as with any failed login.
TEST_F(EdgeFixture, LoginRefusedMidPipelineBeforeAReset) {
  FakeCore core([&](int fd) {
    std::string g = ReadN(fd, 5);
    if (g.size() == 5) ReadN(fd, static_cast<unsigned char>(g[4]) + 1 + strlen(kSecret));
    // Wait (bounded) until the CONNECT is in, without reading it.
    char buf[64];
    for (int i = 0; i < 500; ++i) {
      if (recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT) >= 8) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    WriteAll(fd, "\x05\x02\x01\x01"s);
  });
  int number = FreePort();
  ASSERT_TRUE(store_.Replace(std::vector<model::Port>{MakePort("p", number, "userpass", "u", "p")}));
  StartEdge(core.addr());
  Conn c(number);
  ASSERT_TRUE(c.Send("\x05\x01\x02"s + UserPassMsg("u", "p") + Socks5ConnectDomain("h", 443)));
  EXPECT_EQ(Hex(c.RecvAll()), Hex("\x05\x02\x01\x00"s + Socks5Reply(4)));
  auto errs = CoreErrors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0], "socks5: authentication failed");
}

// The whole handshake reaches the core before it answers anything (the core
// would wait for the CONNECT forever otherwise), and answers that come in
// pieces, split inside and across messages, are put together; bytes behind
// the CONNECT reply reach the client first.
TEST_F(EdgeFixture, PipelinedHandshakeWithAnswersInPieces) {
  std::mutex mu;
  std::string got;
  FakeCore core([&](int fd) {
    std::string in = ReadN(fd, 5);
    if (in.size() < 5) return;
    in += ReadN(fd, static_cast<unsigned char>(in[4]) + 1);
    if (in.size() < 6) return;
    in += ReadN(fd, static_cast<unsigned char>(in.back()));
    in += ReadN(fd, Socks5ConnectDomain("h", 443).size());
    {
      std::lock_guard lk(mu);
      got = in;
    }
    const std::string answers = "\x05\x02\x01\x00"s + Socks5Reply(0) + "hello";
    for (std::string_view piece : {std::string_view(answers).substr(0, 1),
                                   std::string_view(answers).substr(1, 2),
                                   std::string_view(answers).substr(3, 5),
                                   std::string_view(answers).substr(8)}) {
      WriteAll(fd, piece);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // separate segments
    }
    Echo(fd);
  });
  int number = FreePort();
  ASSERT_TRUE(store_.Replace(std::vector<model::Port>{MakePort("p", number, "open")}));
  StartEdge(core.addr());
  Conn c(number);
  ASSERT_TRUE(c.Send("\x05\x01\x00"s + Socks5ConnectDomain("h", 443)));
  EXPECT_EQ(Hex(c.Recv(12)), Hex("\x05\x00"s + Socks5Reply(0)));
  EXPECT_EQ(c.Recv(5), "hello");
  ASSERT_TRUE(c.Send("ping"));
  EXPECT_EQ(c.Recv(4), "ping");
  std::string user = model::PortIdentity(number);
  std::lock_guard lk(mu);
  EXPECT_EQ(Hex(got), Hex("\x05\x01\x02\x01"s + static_cast<char>(user.size()) + user +
                          static_cast<char>(strlen(kSecret)) + kSecret +
                          Socks5ConnectDomain("h", 443)));
}

// A pipe that still holds bytes must never be handed to the next transfer:
// they would appear in another client's stream.
TEST(PipePool, ReusesOnlyEmptyPipes) {
  edge::PipePool pool(1);
  edge::PipePair a;
  ASSERT_TRUE(pool.Get(a));
  ASSERT_EQ(::write(a.w, "left", 4), 4);
  pool.Put(a);
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(pool.idle(), 0u);

  edge::PipePair b, c;
  ASSERT_TRUE(pool.Get(b));
  char x;
  EXPECT_EQ(::read(b.r, &x, 1), -1);  // empty and non-blocking
  EXPECT_EQ(errno, EAGAIN);
  ASSERT_EQ(::write(b.w, "y", 1), 1);
  ASSERT_EQ(::read(b.r, &x, 1), 1);  // drained: may go back
  const int b_read_end = b.r;
  pool.Put(b);
  EXPECT_EQ(pool.idle(), 1u);
  ASSERT_TRUE(pool.Get(c));
  EXPECT_EQ(c.r, b_read_end);
  EXPECT_EQ(pool.idle(), 0u);

  edge::PipePair d;  // beyond what the pool keeps: closed
  ASSERT_TRUE(pool.Get(d));
  pool.Put(c);
  pool.Put(d);
  EXPECT_EQ(pool.idle(), 1u);
  EXPECT_FALSE(d.valid());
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
