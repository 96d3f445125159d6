// What a port refuses for its own sake: destinations that lead back into the
// gateway, idle handshakes that would fill it, and protocols it does not
// speak.
#include <algorithm>

#include "edge/self_target.h"
#include "edge_fixture.h"

namespace edge_test {
namespace {

using namespace std::string_literals;

std::string Socks5ConnectIPv4(const std::string& dotted, uint16_t port) {
  auto ip = common::ParseIP(dotted);
  std::string r = {0x05, 0x01, 0x00, 0x01};
  for (int i = 12; i < 16; ++i) r += static_cast<char>(ip->Bytes16()[i]);
  r += static_cast<char>(port >> 8);
  r += static_cast<char>(port & 0xFF);
  return r;
}

std::string Socks5ConnectIPv6(const std::string& text, uint16_t port) {
  auto ip = common::ParseIP(text);
  std::string r = {0x05, 0x01, 0x00, 0x04};
  for (auto b : ip->Bytes16()) r += static_cast<char>(b);
  r += static_cast<char>(port >> 8);
  r += static_cast<char>(port & 0xFF);
  return r;
}

// The pure rule: own ports on own addresses, in every spelling a resolver
// accepts; anything else is left to the core.
TEST(EdgeSelfTarget, OwnPortsOnOwnAddresses) {
  const std::vector<uint16_t> own = {443, 8080, 8443};
  auto addrs = [] {
    return std::vector<common::IPAddr>{*common::ParseIP("203.0.113.7"),
                                       *common::ParseIP("2001:db8::5")};
  };
  struct Case {
    std::string target;
    bool own;
  } cases[] = {
      {"127.0.0.1:8080", true},
      {"127.9.9.9:8080", true},
      {"0.0.0.0:8080", true},
      {"[::1]:8080", true},
      {"[::]:8443", true},
      {"[::ffff:127.0.0.1]:8080", true},
      {"localhost:8080", true},
      {"LocalHost.:443", true},
      {"a.localhost:443", true},
      {"127.1:8080", true},
      {"2130706433:8080", true},
      {"0x7f.0.0.1:8080", true},
      {"0:8080", true},
      {"203.0.113.7:8080", true},
      {"[::ffff:203.0.113.7]:8080", true},
      {"[2001:db8::5]:443", true},
      {"127.0.0.1:8081", false},  // not a port of ours
      {"localhost:80", false},
      {"203.0.113.8:8080", false},
      {"example.com:8080", false},  // names are the core's to resolve
      {"notlocalhost:8080", false},
      {"127.0.0.1:08080x", false},
      {"127.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(edge::isOwnDestination(c.target, own, addrs), c.own) << c.target;
}

// A client that asks a port for itself (or for another port of the gateway)
// is refused with "not allowed by ruleset" before anything is dialled;
// other local destinations are the core's to judge.
TEST_F(EdgeFixture, DestinationsInsideTheGatewayAreRefused) {
  RecordingCore rec;
  FakeCore core(rec.Handler());
  int a = FreePort(), b = FreePort();
  ASSERT_TRUE(store_.Replace(std::vector<model::Port>{MakePort("a", a, "open"),
                                                      MakePort("b", b, "userpass", "u", "p")}));
  StartEdge(core.addr());
  const auto pa = static_cast<uint16_t>(a), pb = static_cast<uint16_t>(b);
  const std::string refused = "\x05\x00"s + Socks5Reply(0x02);
  struct Case {
    std::string request;
    bool refused;
  } cases[] = {
      {Socks5ConnectIPv4("127.0.0.1", pa), true},
      {Socks5ConnectIPv4("0.0.0.0", pb), true},
      {Socks5ConnectIPv6("::1", pa), true},
      {Socks5ConnectDomain("localhost", pa), true},
      {Socks5ConnectDomain("127.0.0.1", pb), true},
      {Socks5ConnectDomain("127.1", pa), true},
      {Socks5ConnectIPv4("127.0.0.1", static_cast<uint16_t>(FreePort())), false},
      {Socks5ConnectDomain("h", pa), false},
  };
  size_t dialled = 0;
  for (const auto& c : cases) {
    Conn cl(a);
    ASSERT_TRUE(cl.Send("\x05\x01\x00"s + c.request));
    if (c.refused) {
      EXPECT_EQ(Hex(cl.RecvAll()), Hex(refused)) << Hex(c.request);
    } else {
      EXPECT_EQ(Hex(cl.Recv(12)), Hex("\x05\x00"s + Socks5Reply(0))) << Hex(c.request);
      ++dialled;
    }
  }
  // The refused ones never reached the core.
  ASSERT_TRUE(WaitIdle());
  std::lock_guard lk(rec.mu);
  EXPECT_EQ(rec.requests.size(), dialled);
}

// Other protocols get their own refusal at once instead of silence until
// the handshake deadline: SOCKS4 and SOCKS4a "request rejected".
TEST_F(EdgeFixture, Socks4IsRejectedAtOnce) {
  RecordingCore rec;
  FakeCore core(rec.Handler());
  int a = FreePort();
  ASSERT_TRUE(store_.Replace(std::vector<model::Port>{MakePort("a", a, "open")}));
  edge::Options o;
  o.client_handshake_timeout = std::chrono::seconds(30);  // silence would outlast the read timeout
  StartEdge(core.addr(), o);
  const std::string rejected = "\x00\x5b\x00\x00\x00\x00\x00\x00"s;
  for (const std::string& hello : {"\x04\x01\x00\x50\x7f\x00\x00\x01user\x00"s,
                                   "\x04\x01\x01\xbb\x00\x00\x00\x01\x00h.example\x00"s,
                                   "\x04"s}) {
    Conn c(a, "", 3000);
    ASSERT_TRUE(c.Send(hello));
    EXPECT_EQ(Hex(c.RecvAll()), Hex(rejected)) << Hex(hello);
  }
  EXPECT_TRUE(WaitIdle());
  std::lock_guard lk(rec.mu);
  EXPECT_TRUE(rec.greetings.empty());
}

// Idle, unauthenticated connections from many addresses (loopback ones, which
// count like any other) cannot lock a port: the port keeps a budget of
// unfinished handshakes and drops the oldest for a newcomer, and a full port
// drops one for a new client too. Established relays are never touched.
TEST(EdgeHandshakeBudget, IdleHandshakesFromManyAddressesCannotLockAPort) {
  struct Case {
    int budget, cap;
  } cases[] = {
      {16, 64},  // the budget fills first
      {64, 40},  // the port's connection limit fills first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("budget " + std::to_string(c.budget) + ", cap " + std::to_string(c.cap));
    fakes::FakeStore store;
    RecordingCore rec;
    FakeCore core(rec.Handler());
    int port = FreePort();
    ASSERT_TRUE(store.Replace(std::vector<model::Port>{MakePort("p", port, "open")}));
    config::Config cfg;
    cfg.ProxyBindHost = "127.0.0.1";
    cfg.MihomoSocksAddr = core.addr();
    edge::Options o;
    o.max_handshakes_per_client = 4;
    o.max_handshakes_per_port = c.budget;
    o.max_conns_per_port = c.cap;
    o.client_handshake_timeout = std::chrono::seconds(60);  // idle ones outlive the test
    edge::EdgeInbound e(store, cfg, o);
    ASSERT_TRUE(e.Start(core::Context{}));

    auto relay = [&](const std::string& from) {
      auto cl = std::make_unique<Conn>(port, from);
      cl->Send("\x05\x01\x00"s + Socks5ConnectDomain("h", 1));
      EXPECT_EQ(cl->Recv(12).size(), 12u) << from;
      return cl;
    };
    auto echoes = [](Conn& cl, const std::string& what) {
      return cl.Send(what) && cl.Recv(what.size()) == what;
    };
    std::vector<std::unique_ptr<Conn>> relays;
    for (int i = 0; i < 2; ++i) relays.push_back(relay("127.0.0.1"));

    // 20 addresses, 4 idle connections each: more than the budget and the cap.
    std::vector<std::unique_ptr<Conn>> idle;
    for (int a = 2; a < 22; ++a) {
      for (int k = 0; k < 4; ++k) {
        idle.push_back(std::make_unique<Conn>(port, "127.0.0." + std::to_string(a)));
      }
    }
    // A fifth from the newest address is over its own limit.
    Conn over(port, "127.0.0.21", 3000);
    EXPECT_TRUE(over.PeerClosed());
    // The oldest idle ones were dropped.
    EXPECT_TRUE(idle.front()->PeerClosed());

    auto legit = relay("127.0.0.100");
    EXPECT_TRUE(echoes(*legit, "new client"));
    for (auto& r : relays) EXPECT_TRUE(echoes(*r, "still here"));
    // The dropped ones have left; what remains fits the port.
    EXPECT_TRUE(test_support::Eventually([&] { return e.ActiveConnections() <= c.cap; },
                                         std::chrono::seconds(5)));
  }
}

}  // namespace
}  // namespace edge_test
