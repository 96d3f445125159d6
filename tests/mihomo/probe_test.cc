// Upstream probe against real microsocks and tinyproxy, and scripted TCP
// peers for the answers real proxies do not give.
#include "mihomo/probe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using test_support::Eventually;
using test_support::FreePort;
using test_support::PortOpen;
using test_support::TempDir;
using mihomo_test::WriteFile;
// A peer program started for one test and killed at its end.
using Peer = test_support::ScopedProcess;

// Accepts one connection, records what arrives, answers each read with the
// next scripted reply (none left: stays silent until the client leaves).
class TcpScript {
 public:
  // The thread starts in the body, not in the initializer list, because it uses mu_ and got_,
  // which are declared after th_ and must be constructed first. The listening socket is also ready
  // by then, so a client may connect as soon as the constructor returns.
  explicit TcpScript(std::vector<std::string> replies) : replies_(std::move(replies)) {
    lfd_ = test_support::ListenLoopback(4, port_);
    th_ = std::thread([this] {
      // Accepts once. A second client would at best wait in the listen queue without getting an
      // answer.
      int fd = accept(lfd_, nullptr, nullptr);
      if (fd < 0) return;
      size_t i = 0;
      char buf[1024];
      for (;;) {
        // One reply goes out per read, not per protocol message, so a script fits a client that
        // sends one message and then waits for its answer. Zero or an error means the client has
        // gone.
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        {
          // Recorded before the reply is written. A client that has seen the reply can therefore
          // rely on got() holding the request that led to it, with no waiting in the test.
          std::lock_guard lk(mu_);
          got_.append(buf, static_cast<size_t>(n));
        }
        if (i < replies_.size()) {
          (void)!write(fd, replies_[i].data(), replies_[i].size());
          ++i;
        }
      }
      close(fd);
    });
  }
  // On Linux, shutdown wakes a thread still blocked in accept; without it, join would hang when no
  // client ever came. Once a client is connected the thread ends when that client closes, so the
  // probe must have finished before this runs.
  ~TcpScript() {
    shutdown(lfd_, SHUT_RDWR);
    close(lfd_);
    th_.join();
  }
  int port() const { return port_; }
  // Copies under the lock, since the thread may still be appending.
  std::string got() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  std::vector<std::string> replies_;
  int lfd_ = -1;
  int port_ = 0;
  std::thread th_;
  std::mutex mu_;
  std::string got_;
};

// Builds a loopback upstream. Leaving user and pass empty means no credentials are configured.
model::Upstream Up(std::string type, int port, std::string user = "", std::string pass = "") {
  model::Upstream u;
  u.Type = std::move(type);
  u.Host = "127.0.0.1";
  u.Port = port;
  u.Username = std::move(user);
  u.Password = std::move(pass);
  return u;
}

core::Context Ctx() { return core::Context::WithTimeout(10s); }
// Short limits for scripted peers, so the silent cases end well before the ten seconds of Ctx().
mihomo::ProbeLimits Fast() { return {1000ms, 300ms}; }

TEST(MihomoProbe, Microsocks) {
  int open_port = FreePort(), auth_port = FreePort();
  Peer open({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(open_port)});
  Peer auth({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(auth_port), "-u", "alice",
             "-P", "s3cret"});
  // The processes start in the background; probing before they listen would fail with a refused
  // connection.
  ASSERT_TRUE(Eventually([&] { return PortOpen(open_port) && PortOpen(auth_port); }));

  auto r = mihomo::CheckUpstream(Ctx(), Up("socks5", open_port));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_GE(*r, 0);
  EXPECT_TRUE(mihomo::CheckUpstream(Ctx(), Up("socks5", auth_port, "alice", "s3cret")).has_value());
  auto wrong = mihomo::CheckUpstream(Ctx(), Up("socks5", auth_port, "alice", "nope"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), "socks5 auth failed");
  // Without credentials only "no authentication" is offered, which this proxy refuses.
  auto none = mihomo::CheckUpstream(Ctx(), Up("socks5", auth_port));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "socks5 no acceptable method");
}

TEST(MihomoProbe, TinyproxyWithBasicAuthCountsAsAlive) {
  TempDir d;
  int port = FreePort();
  // The file must be complete before the proxy starts, because tinyproxy gets its port from it.
  WriteFile(d / "tinyproxy.conf", "Port " + std::to_string(port) +
                                      "\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\n"
                                      "LogLevel Critical\nBasicAuth alice s3cret\n");
  Peer proxy({"tinyproxy", "-d", "-c", d / "tinyproxy.conf"});
  ASSERT_TRUE(Eventually([&] { return PortOpen(port); }));
  // No credentials: 407, still alive. Right credentials: the CONNECT to a
  // name that cannot resolve fails upstream, and the answer proves life too.
  auto anon = mihomo::CheckUpstream(Ctx(), Up("http", port));
  ASSERT_TRUE(anon.has_value()) << anon.error().Text();
  auto withAuth = mihomo::CheckUpstream(Ctx(), Up("http", port, "alice", "s3cret"));
  ASSERT_TRUE(withAuth.has_value()) << withAuth.error().Text();
}

TEST(MihomoProbe, HttpRequestShape) {
  TcpScript peer({"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"});
  auto r = mihomo::CheckUpstream(Ctx(), Up("http", peer.port(), "a", "b"), Fast());
  ASSERT_TRUE(r.has_value());
  // The last token is the Base64 form of "a:b", the user and password passed above. The request
  // ends with an empty line, and it is compared whole, so header order and spacing count as well.
  EXPECT_EQ(peer.got(),
            "CONNECT quenlar-probe.invalid:443 HTTP/1.1\r\nHost: quenlar-probe.invalid:443\r\n"
            "Proxy-Authorization: Basic YTpi\r\n\r\n");
}

TEST(MihomoProbe, ScriptedAnswers) {
  struct Case {
    std::string name;
    model::Upstream up;
    std::vector<std::string> replies;
    std::string want_error;  // empty: alive
    std::string want_sent;   // empty: not checked
  };
  // The explicit lengths are needed because some messages contain zero bytes, where a plain
  // literal would stop. A greeting is version 5, the number of methods, then the methods: 00 is no
  // login, 02 is user and password. The accepted login sends 3 greeting bytes plus 01, 01, "u",
  // 02, "pw", so 9 in all. Take care when changing the names: a letter from a to f right after a
  // \x escape would become part of it.
  std::vector<Case> cases = {
      {"no creds, proxy picks 02", Up("socks5", 0), {std::string("\x05\x02", 2)}, "",
       std::string("\x05\x01\x00", 3)},
      {"creds offered, proxy picks 00", Up("socks5", 0, "u", "p"), {std::string("\x05\x00", 2)},
       "", std::string("\x05\x01\x02", 3)},
      {"login accepted", Up("socks5", 0, "u", "pw"),
       {std::string("\x05\x02", 2), std::string("\x01\x00", 2)}, "",
       std::string("\x05\x01\x02\x01\x01u\x02pw", 9)},
      {"bad version", Up("socks5", 0), {std::string("\x04\x00", 2)}, "bad socks5 version 4", ""},
      {"no method", Up("socks5", 0), {std::string("\x05\xff", 2)}, "socks5 no acceptable method",
       ""},
      {"silent socks", Up("socks5", 0), {}, "i/o timeout", ""},
      {"silent http", Up("http", 0), {}, "i/o timeout", ""},
      {"empty type", Up("", 0), {}, "", ""},
  };
  // Not const, because the port is known only once the peer listens; the 0 in the table is a
  // placeholder. Each case needs its own peer, as a TcpScript serves one connection.
  for (auto& c : cases) {
    TcpScript peer(c.replies);
    c.up.Port = peer.port();
    auto r = mihomo::CheckUpstream(Ctx(), c.up, Fast());
    // Two of the alive cases have the proxy pick a method that was not offered: a valid version 5
    // answer is enough. The empty type passes with a silent peer, so there a successful connection
    // is enough.
    if (c.want_error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().Text());
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      // Matches part of the text, so the error may carry more context around it.
      EXPECT_NE(r.error().Text().find(c.want_error), std::string::npos)
          << c.name << ": " << r.error().Text();
    }
    if (!c.want_sent.empty()) {
      EXPECT_EQ(peer.got(), c.want_sent) << c.name;
    }
  }
}

TEST(MihomoProbe, ConnectFailures) {
  // Nothing listens on the port from FreePort, so the connection is refused.
  auto r = mihomo::CheckUpstream(Ctx(), Up("socks5", FreePort()), Fast());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("connection refused"), std::string::npos) << r.error().Text();
  model::Upstream big = Up("socks5", 1);
  // The .invalid domain is reserved and does not resolve, so this fails at the name and not at the
  // port.
  big.Host = "no-such-host.invalid";
  EXPECT_FALSE(mihomo::CheckUpstream(Ctx(), big, Fast()).has_value());
  // IPv6 literals are dialled without needing brackets.
  TcpScript dummy({});
  // The port is closed, so the check must fail, but without "lookup" in the error: that would mean
  // the literal was treated as a host name.
  model::Upstream v6 = Up("", FreePort());
  v6.Host = "::1";
  auto r6 = mihomo::CheckUpstream(Ctx(), v6, Fast());
  ASSERT_FALSE(r6.has_value());
  EXPECT_EQ(r6.error().Text().find("lookup"), std::string::npos) << r6.error().Text();
  // Credentials too long for RFC 1929 are refused before anything is sent.
  TcpScript peer({std::string("\x05\x02", 2)});
  // RFC 1929 sends the length of the user name in a single byte, so 255 is the most it can express
  // and 300 does not fit.
  auto longUser = mihomo::CheckUpstream(Ctx(), Up("socks5", peer.port(), std::string(300, 'u'), "p"),
                                        Fast());
  ASSERT_FALSE(longUser.has_value());
}

// The background health check opens a tunnel to the target through the
// proxy: a proxy that is up but cannot reach the target is not healthy.
TEST(MihomoProbe, CheckThroughRealProxies) {
  TempDir d;
  int target_port = 0;
  // No code calls accept on this socket. The kernel completes connections into the queue of 16,
  // which is all a proxy needs to report the tunnel as open.
  int target = test_support::ListenLoopback(16, target_port);  // the kernel accepts
  ASSERT_GE(target, 0);
  // Serves twice below: as a target that refuses connections and as the port of a proxy that is
  // down.
  const int closed_port = FreePort();
  int socks = FreePort(), socks_auth = FreePort(), http = FreePort();
  Peer ms({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks)});
  Peer ms_auth({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_auth), "-u", "alice",
                "-P", "s3cret"});
  // With ConnectPort lines present, tinyproxy allows CONNECT to the listed ports alone. The closed
  // port is listed too, so that its case fails on the connection and not on this filter.
  WriteFile(d / "tinyproxy.conf", "Port " + std::to_string(http) +
                                      "\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\n"
                                      "LogLevel Critical\nBasicAuth alice s3cret\n"
                                      "ConnectPort " + std::to_string(target_port) + "\n"
                                      "ConnectPort " + std::to_string(closed_port) + "\n");
  Peer tp({"tinyproxy", "-d", "-c", d / "tinyproxy.conf"});
  ASSERT_TRUE(Eventually([&] { return PortOpen(socks) && PortOpen(socks_auth) && PortOpen(http); }));
  const std::string good = "127.0.0.1:" + std::to_string(target_port);
  const std::string bad = "127.0.0.1:" + std::to_string(closed_port);
  struct Case {
    std::string name;
    model::Upstream up;
    std::string target;
    std::string want_error;  // empty: healthy
  };
  // Here a 407 is a failure, while CheckUpstream counts it as alive, because no tunnel was opened.
  // The expected texts are fragments; for the refused HTTP target the exact status is left to the
  // proxy.
  const std::vector<Case> cases = {
      {"socks5 open", Up("socks5", socks), good, ""},
      {"socks5 login", Up("socks5", socks_auth, "alice", "s3cret"), good, ""},
      {"socks5 wrong login", Up("socks5", socks_auth, "alice", "nope"), good, "socks5 auth failed"},
      {"socks5 login asked, none configured", Up("socks5", socks_auth), good, "socks5"},
      {"socks5 target refused", Up("socks5", socks), bad, "refused"},
      {"socks5 by name", Up("socks5", socks), "localhost:" + std::to_string(target_port), ""},
      {"http login", Up("http", http, "alice", "s3cret"), good, ""},
      {"http without login", Up("http", http), good, "answered 407"},
      {"http target refused", Up("http", http, "alice", "s3cret"), bad, "answered"},
      {"proxy down", Up("socks5", closed_port), good, "refused"},
  };
  for (const auto& c : cases) {
    auto r = mihomo::CheckThrough(Ctx(), c.up, c.target, 3s);
    if (c.want_error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_NE(r.error().Text().find(c.want_error), std::string::npos)
          << c.name << ": " << r.error().Text();
    }
  }
  // A proxy that never answers costs the timeout, not more.
  TcpScript silent({});
  // The 300ms given here runs out long before the ten seconds of Ctx().
  auto r = mihomo::CheckThrough(Ctx(), Up("socks5", silent.port()), good, 300ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("i/o timeout"), std::string::npos) << r.error().Text();
  // A stop (the service shutting down) ends a check that is still waiting.
  TcpScript silent2({});
  std::stop_source stop;
  // The pause gives the check time to connect and start waiting, so the stop arrives in the middle
  // of it.
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  // The context has no real deadline and the timeout is ten minutes, so the stop token is what
  // ends this check promptly.
  auto stopped = mihomo::CheckThrough(core::Context{core::Context::Clock::time_point::max(), stop.get_token()},
                                      Up("socks5", silent2.port()), good, 600s);
  // Join before the assertion: a failed ASSERT returns from the test, and destroying a thread that
  // is still joinable terminates the program.
  stopper.join();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_NE(stopped.error().Text().find("stopped"), std::string::npos) << stopped.error().Text();
  // Kept open until here because `good` points at this socket.
  close(target);
}

}  // namespace
