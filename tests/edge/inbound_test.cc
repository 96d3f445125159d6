// Listener reconciliation, the whitelist cache, per-port limits, silent and
// misbehaving clients, descriptor hygiene, and the choice of io backend.
#include <linux/filter.h>
#include <netinet/in.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/log.h"
#include "core/fake_clock.h"
#include "edge_fixture.h"
#include "metrics/instruments.h"

namespace edge_test {
namespace {

using namespace std::string_literals;

// The socket inode behind a descriptor: identical only for the same socket.
std::string SocketIdentity(int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

// True when a SOCKS5 client is served on the port (open auth).
bool Serves(int port) {
  Conn c(port, "", 2000);
  if (!c.ok() || !c.Send("\x05\x01\x00"s)) return false;
  return c.Recv(2) == "\x05\x00"s;
}

bool Refused(int port) { return !Conn(port, "", 2000).ok(); }

class EdgeReconcileTest : public EdgeFixture {
 protected:
  void SetUp() override {
    core_ = std::make_unique<FakeCore>(rec_.Handler());
    a_ = FreePort();
    b_ = FreePort();
    ports_ = {MakePort("pa", a_, "open"), MakePort("pb", b_, "open")};
    ASSERT_TRUE(store_.Replace(ports_));
    StartEdge(core_->addr());
  }
  void TearDown() override { edge_.reset(); }
  std::string Ident(const std::string& id) {
    auto l = edge_->Listener(id);
    return l ? SocketIdentity(l->fd) : "";
  }

  RecordingCore rec_;
  std::unique_ptr<FakeCore> core_;
  int a_ = 0, b_ = 0;
  std::vector<model::Port> ports_;
};

TEST_F(EdgeReconcileTest, DisableAndReenable) {
  ASSERT_TRUE(Serves(a_));
  ports_[0].Enabled = false;
  ASSERT_TRUE(edge_->Reconcile(ports_));
  EXPECT_TRUE(Refused(a_));
  EXPECT_FALSE(edge_->Listener("pa"));
  EXPECT_TRUE(Serves(b_));
  ports_[0].Enabled = true;
  ASSERT_TRUE(edge_->Reconcile(ports_));
  EXPECT_TRUE(Serves(a_));
}

TEST_F(EdgeReconcileTest, RenumberKeepsRunningConnections) {
  Conn running(a_);
  ASSERT_TRUE(running.Send("\x05\x01\x00"s + Socks5ConnectDomain("h", 80)));
  ASSERT_EQ(running.Recv(12).size(), 12u);
  int c = FreePort();
  ports_[0].PortNumber = c;
  ASSERT_TRUE(edge_->Reconcile(ports_));
  EXPECT_TRUE(Refused(a_));
  EXPECT_TRUE(Serves(c));
  ASSERT_TRUE(running.Send("still here"));
  EXPECT_EQ(running.Recv(10), "still here");
}

TEST_F(EdgeReconcileTest, AuthChangeAndIdenticalReconcilesKeepTheSocket) {
  std::string before = Ident("pa"), before_b = Ident("pb");
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(edge_->Reconcile(ports_));
  ASSERT_TRUE(edge_->Reconcile(ports_));
  EXPECT_EQ(Ident("pa"), before);
  EXPECT_EQ(Ident("pb"), before_b);

  ports_[0].AuthMode = "userpass";
  ports_[0].Username = "u";
  ports_[0].Password = "p";
  ASSERT_TRUE(edge_->Reconcile(ports_));
  EXPECT_EQ(Ident("pa"), before);
  Conn c(a_);
  ASSERT_TRUE(c.Send("\x05\x01\x00"s));
  EXPECT_EQ(c.Recv(2), "\x05\xff"s);  // the next connection sees the new mode
}

TEST_F(EdgeReconcileTest, ListenFailureIsReportedOnceAndRetried) {
  std::vector<std::string> logs;
  std::mutex mu;
  common::SetLogSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    // Only the listen-failure lines ("edge: listen <addr> ..."), not the
    // informational opened/closed ones.
    if (l.find("edge: listen 1") != std::string_view::npos) logs.emplace_back(l);
  });
  // Occupy a port, then ask for it.
  int busy = FreePort();
  auto blocker = std::make_unique<FakeCore>([](int) {});
  const int taken = blocker->port();
  ports_.push_back(MakePort("pc", taken, "open"));
  ports_.push_back(MakePort("pd", busy, "open"));
  ASSERT_TRUE(edge_->Reconcile(ports_));
  ASSERT_TRUE(edge_->Reconcile(ports_));  // retried, not said again
  EXPECT_FALSE(edge_->Listener("pc"));
  EXPECT_TRUE(Serves(busy));
  EXPECT_TRUE(Serves(a_));
  auto errs = edge_->ListenErrors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_NE(errs["pc"].find("in use"), std::string::npos) << errs["pc"];
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(logs.size(), 1u);
    std::string want = "edge: listen 127.0.0.1:" + std::to_string(taken) + " (port pc): ";
    EXPECT_NE(logs[0].find(want), std::string::npos) << logs[0];
    EXPECT_NE(logs[0].find("in use"), std::string::npos) << logs[0];
  }

  // The other process goes away: the next reconcile opens the port.
  blocker.reset();
  ASSERT_TRUE(edge_->Reconcile(ports_));
  EXPECT_TRUE(Serves(taken));
  EXPECT_TRUE(edge_->ListenErrors().empty());
  common::SetLogSink(nullptr);
  std::lock_guard lk(mu);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_NE(logs[1].find("(port pc): open now"), std::string::npos) << logs[1];
}

TEST_F(EdgeReconcileTest, ListenErrorOfADisabledPortIsDropped) {
  FakeCore blocker([](int) {});
  ports_.push_back(MakePort("pc", blocker.port(), "open"));
  ASSERT_TRUE(edge_->Reconcile(ports_));
  ASSERT_EQ(edge_->ListenErrors().count("pc"), 1u);
  ports_.back().Enabled = false;
  ASSERT_TRUE(edge_->Reconcile(ports_));
  EXPECT_TRUE(edge_->ListenErrors().empty());
  ports_.back().Enabled = true;
  ASSERT_TRUE(edge_->Reconcile(ports_));
  ASSERT_TRUE(edge_->Stop());
  EXPECT_TRUE(edge_->ListenErrors().empty());
}

// Listeners past the descriptor budget stay closed, in port order, and say
// why; a listener that exists keeps its place, and freeing one lets the
// next port open.
TEST_F(EdgeReconcileTest, PortsPastTheListenerBudgetStayClosedAndSayWhy) {
  edge_.reset();
  std::vector<std::string> logs;
  std::mutex mu;
  common::SetLogSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    if (l.find("listener budget") != std::string_view::npos ||
        l.find("left closed") != std::string_view::npos) {
      logs.emplace_back(l);
    }
  });
  edge::Options o;
  o.listener_budget = [] { return common::ListenerBudget{300, 256, 2}; };
  int c = FreePort(), d = FreePort();
  // Stored out of order: the budget goes by port number, not list order.
  std::vector<int> nums = {a_, b_, c, d};
  std::sort(nums.begin(), nums.end());
  ports_ = {MakePort("p3", nums[3], "open"), MakePort("p1", nums[1], "open"),
            MakePort("p0", nums[0], "open"), MakePort("p2", nums[2], "open")};
  ASSERT_TRUE(store_.Replace(ports_));
  ASSERT_NO_FATAL_FAILURE(StartEdge(core_->addr(), o));
  EXPECT_TRUE(Serves(nums[0]));
  EXPECT_TRUE(Serves(nums[1]));
  EXPECT_TRUE(Refused(nums[2]));
  EXPECT_TRUE(Refused(nums[3]));
  auto errs = edge_->ListenErrors();
  ASSERT_EQ(errs.size(), 2u);
  for (const char* id : {"p2", "p3"}) {
    EXPECT_NE(errs[id].find("open-file limit 300"), std::string::npos) << errs[id];
    EXPECT_NE(errs[id].find("LimitNOFILE"), std::string::npos) << errs[id];
  }
  ASSERT_TRUE(edge_->Reconcile(ports_));  // the same figure is not said again

  // Disabling an open port frees its place for the lowest closed one.
  ports_[2].Enabled = false;  // p0
  ASSERT_TRUE(edge_->Reconcile(ports_));
  EXPECT_TRUE(Refused(nums[0]));
  EXPECT_TRUE(Serves(nums[2]));
  EXPECT_TRUE(Refused(nums[3]));
  EXPECT_EQ(edge_->ListenErrors().size(), 1u);
  // Back on, it waits behind the listeners that are open now.
  ports_[2].Enabled = true;
  ASSERT_TRUE(edge_->Reconcile(ports_));
  EXPECT_TRUE(Refused(nums[0]));
  EXPECT_TRUE(Serves(nums[1]));
  EXPECT_TRUE(Serves(nums[2]));
  ports_[0].Enabled = false;  // p3
  ports_[3].Enabled = false;  // p2
  ASSERT_TRUE(edge_->Reconcile(ports_));
  EXPECT_TRUE(Serves(nums[0]));
  EXPECT_TRUE(edge_->ListenErrors().empty());
  common::SetLogSink(nullptr);
  std::lock_guard lk(mu);
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_NE(logs[0].find("2 enabled ports left closed: 2 listeners is the budget of the open-file limit 300 (256 descriptors kept in reserve)"), std::string::npos) << logs[0];
  EXPECT_NE(logs[1].find("1 enabled ports left closed"), std::string::npos) << logs[1];
  EXPECT_NE(logs[3].find("within the listener budget again"), std::string::npos) << logs[3];
}

TEST_F(EdgeReconcileTest, StopClosesEveryListener) {
  ASSERT_TRUE(edge_->Stop());
  EXPECT_TRUE(Refused(a_));
  EXPECT_TRUE(Refused(b_));
}

TEST(EdgeStart, StoreErrorIsWrapped) {
  fakes::FakeStore store;
  store.FailOn("ListPorts", core::Error("database is locked"));
  edge::EdgeInbound e(store, config::Config{}, {});
  auto r = e.Start(core::Context{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "edge: list ports: database is locked");
}

// Whitelist decisions need a client address that is not loopback: the test
// runs in its own network namespace with extra addresses on lo.
class EdgeWhitelistTest : public EdgeFixture {
 protected:
  static constexpr const char* kListed = "203.0.113.7";
  static constexpr const char* kOther = "198.51.100.9";
  void SetUp() override {
    if (!EnterPrivateNetns({kListed, kOther})) GTEST_SKIP() << "needs a private network namespace";
    core_ = std::make_unique<FakeCore>(rec_.Handler());
  }
  void TearDown() override { edge_.reset(); }
  void Start(std::vector<model::Port> ports, edge::Options o = {}) {
    ASSERT_TRUE(store_.Replace(std::move(ports)));
    StartEdge(core_->addr(), o, clock_);
  }
  // SOCKS5 greeting with the given methods from `src`; the method chosen, or
  // "closed".
  std::string Method(int port, const char* src, std::string methods) {
    Conn c(port, src);
    if (!c.ok()) return "connect failed";
    c.Send("\x05"s + static_cast<char>(methods.size()) + methods);
    std::string r = c.Recv(2);
    return r.size() == 2 ? Hex(r) : "closed";
  }
  // Whether a no-auth SOCKS5 client from `src` gets through to the core.
  bool Admitted(int port, const char* src) {
    Conn c(port, src);
    c.Send("\x05\x01\x00"s + Socks5ConnectDomain("h", 1));
    return c.Recv(12) == "\x05\x00"s + Socks5Reply(0);
  }

  RecordingCore rec_;
  std::unique_ptr<FakeCore> core_;
  core::FakeClock clock_;
};

TEST_F(EdgeWhitelistTest, MethodsByModeAndSource) {
  int w = FreePort(), wu = FreePort(), wup = FreePort();
  // Refusals are counted per port and reason (the metrics endpoint's figures).
  auto refused = [](int port, metrics::Refusal r) {
    return metrics::Global().ports.Get(static_cast<uint16_t>(port))->refused[static_cast<size_t>(r)].Value();
  };
  const uint64_t w_wl0 = refused(w, metrics::Refusal::kWhitelist);
  const uint64_t wu_auth0 = refused(wu, metrics::Refusal::kAuthFailed);
  const uint64_t wup_wl0 = refused(wup, metrics::Refusal::kWhitelist);
  const uint64_t wup_auth0 = refused(wup, metrics::Refusal::kAuthFailed);
  ASSERT_TRUE(store_.Replace(Whitelist({kListed})));
  Start({MakePort("w", w, "whitelist"), MakePort("wu", wu, "whitelist", "u", "p"),
         MakePort("wup", wup, "whitelist_userpass", "u", "p")});
  struct Case {
    int port;
    const char* src;
    std::string methods;
    std::string want;
  } cases[] = {
      {w, kListed, "\x00"s, "05 00 "},   {w, kOther, "\x00"s, "05 ff "},
      {w, "127.0.0.1", "\x00"s, "05 00 "}, {w, kListed, "\x00\x02"s, "05 02 "},
      {wup, kListed, "\x00"s, "05 ff "}, {wup, kListed, "\x02"s, "05 02 "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Method(c.port, c.src, c.methods), c.want) << c.port << " " << c.src;
  }
  EXPECT_TRUE(Admitted(w, kListed));
  EXPECT_FALSE(Admitted(w, kOther));

  auto userpass = [&](int port, const char* src, const std::string& u, const std::string& p) {
    Conn c(port, src);
    c.Send("\x05\x01\x02"s + UserPassMsg(u, p));
    return Hex(c.Recv(4));
  };
  // A whitelist port with credentials admits outsiders who present them.
  EXPECT_EQ(userpass(wu, kOther, "u", "p"), "05 02 01 00 ");
  EXPECT_EQ(userpass(wu, kOther, "u", "x"), "05 02 01 01 ");
  // A listed client that chose user/password passes whatever it sends.
  EXPECT_EQ(userpass(wu, kListed, "x", "y"), "05 02 01 00 ");
  EXPECT_EQ(userpass(wup, kListed, "u", "p"), "05 02 01 00 ");
  EXPECT_EQ(userpass(wup, kOther, "u", "p"), "05 02 01 01 ");
  EXPECT_EQ(userpass(wup, kListed, "u", "x"), "05 02 01 01 ");
  // w: one refused greeting and one refused no-auth request from outside the
  // list; wu: wrong credentials; wup: right credentials from outside the
  // list, and from a listed client a greeting without user/password and
  // wrong credentials.
  EXPECT_EQ(refused(w, metrics::Refusal::kWhitelist) - w_wl0, 2u);
  EXPECT_EQ(refused(wu, metrics::Refusal::kAuthFailed) - wu_auth0, 1u);
  EXPECT_EQ(refused(wup, metrics::Refusal::kWhitelist) - wup_wl0, 1u);
  EXPECT_EQ(refused(wup, metrics::Refusal::kAuthFailed) - wup_auth0, 2u);

  // HTTP: the same decision, with 407 for refusals.
  Conn h(w, kOther);
  h.Send("GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(h.RecvAll().substr(0, 12), "HTTP/1.1 407");
}

TEST_F(EdgeWhitelistTest, CacheRefreshAndInvalidation) {
  using namespace std::chrono_literals;
  int w = FreePort();
  auto ports = std::vector<model::Port>{MakePort("w", w, "whitelist")};
  Start(ports);
  EXPECT_FALSE(Admitted(w, kListed));
  EXPECT_EQ(store_.Calls("ListWhitelist"), 1);

  // Changed behind the service's back: seen only once the 3 s are over.
  ASSERT_TRUE(store_.Replace(Whitelist({kListed})));
  clock_.Advance(2900ms);
  EXPECT_FALSE(Admitted(w, kListed));
  EXPECT_EQ(store_.Calls("ListWhitelist"), 1);
  clock_.Advance(200ms);
  EXPECT_TRUE(Admitted(w, kListed));
  EXPECT_EQ(store_.Calls("ListWhitelist"), 2);

  // Changed through the panel: the reconcile makes it effective at once.
  ASSERT_TRUE(store_.Replace(Whitelist({})));
  ASSERT_TRUE(edge_->Reconcile(ports));
  EXPECT_FALSE(Admitted(w, kListed));
  EXPECT_EQ(store_.Calls("ListWhitelist"), 3);

  // A failing store keeps the last known entries, however old.
  ASSERT_TRUE(store_.Replace(Whitelist({kListed})));
  ASSERT_TRUE(edge_->Reconcile(ports));
  EXPECT_TRUE(Admitted(w, kListed));
  store_.FailOn("ListWhitelist", core::Error("disk I/O error"));
  clock_.Advance(1h);
  EXPECT_TRUE(Admitted(w, kListed));
  EXPECT_TRUE(Admitted(w, kListed));
  EXPECT_GE(store_.Calls("ListWhitelist"), 5);
  // Loopback passes whatever the store says.
  EXPECT_TRUE(Admitted(w, "127.0.0.1"));
}

TEST_F(EdgeWhitelistTest, InvalidationDuringRefreshIsNotLost) {
  // The first lookup's refresh is held after it read the (empty) whitelist;
  // meanwhile the whitelist changes and the edge is told. The clock stands
  // still, so only the invalidation can make the next lookup read again.
  std::mutex m;
  std::condition_variable cv;
  bool hold = true, reading = false, release = false;
  edge::Options o;
  o.after_whitelist_read = [&] {
    std::unique_lock lk(m);
    if (!hold) return;
    hold = false;
    reading = true;
    cv.notify_all();
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return release; });
  };
  int w = FreePort();
  Start({MakePort("w", w, "whitelist")}, o);
  std::atomic<bool> first_admitted{true};
  std::thread first([&] { first_admitted = Admitted(w, kListed); });
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return reading; }));
  }
  ASSERT_TRUE(store_.Replace(Whitelist({kListed})));
  edge_->InvalidateWhitelist();
  {
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_FALSE(first_admitted) << "the first lookup read the store before the change";
  EXPECT_TRUE(Admitted(w, kListed));
  EXPECT_EQ(store_.Calls("ListWhitelist"), 2);
}

TEST(EdgeWhitelistNoSnapshot, FailingStoreLeavesOnlyLoopbackAndCredentials) {
  fakes::FakeStore store;
  if (!EnterPrivateNetns({"203.0.113.7"})) GTEST_SKIP() << "needs a private network namespace";
  RecordingCore rec;
  FakeCore core(rec.Handler());
  int w = FreePort();
  ASSERT_TRUE(store.Replace(std::vector<model::Port>{MakePort("w", w, "whitelist", "u", "p")}));
  ASSERT_TRUE(store.Replace(Whitelist({"203.0.113.7"})));
  store.FailOn("ListWhitelist", core::Error("disk I/O error"));
  config::Config cfg;
  cfg.ProxyBindHost = "0.0.0.0";
  cfg.MihomoSocksAddr = core.addr();
  edge::EdgeInbound e(store, cfg, {});
  ASSERT_TRUE(e.Start(core::Context{}));
  Conn c(w, "203.0.113.7");
  c.Send("\x05\x01\x00"s);
  EXPECT_EQ(c.Recv(2), "\x05\xff"s);
  Conn d(w, "203.0.113.7");
  d.Send("\x05\x01\x02"s + UserPassMsg("u", "p"));
  EXPECT_EQ(d.Recv(4), "\x05\x02\x01\x00"s);
}

class EdgeClientHygieneTest : public EdgeFixture {
 protected:
  void SetUp() override {
    core_ = std::make_unique<FakeCore>(rec_.Handler());
    number_ = FreePort();
    ASSERT_TRUE(store_.Replace(std::vector<model::Port>{MakePort("p", number_, "open")}));
    edge::Options o;
    o.client_handshake_timeout = std::chrono::milliseconds(300);
    o.max_conns_per_port = 4;
    StartEdge(core_->addr(), o);
  }
  void TearDown() override { edge_.reset(); }
  RecordingCore rec_;
  std::unique_ptr<FakeCore> core_;
  int number_ = 0;
};

TEST_F(EdgeClientHygieneTest, SilentAndSlowClientsAreClosed) {
  Conn silent(number_);
  EXPECT_TRUE(silent.PeerClosed());  // well inside the 5 s client timeout
  Conn slow(number_);  // greeting, then nothing
  slow.Send("\x05\x01\x00"s);
  EXPECT_EQ(slow.Recv(2), "\x05\x00"s);
  EXPECT_TRUE(slow.PeerClosed());
  Conn half(number_);  // half a request line
  half.Send("GET http://h/ HT");
  EXPECT_TRUE(half.PeerClosed());
}

TEST_F(EdgeClientHygieneTest, PerPortLimitClosesExtraConnections) {
  metrics::PortCounters* m = metrics::Global().ports.Get(static_cast<uint16_t>(number_));
  const uint64_t full0 = m->refused[static_cast<size_t>(metrics::Refusal::kPortFull)].Value();
  const uint64_t accepted0 = m->accepted.Value();
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Conn>(number_));
    held.back()->Send("\x05\x01\x00"s + Socks5ConnectDomain("h", 1));
    ASSERT_EQ(held.back()->Recv(12).size(), 12u);
  }
  Conn extra(number_);
  EXPECT_TRUE(extra.PeerClosed());
  EXPECT_EQ(edge_->ActiveConnections(), 4);
  EXPECT_EQ(m->active.load(), 4);
  EXPECT_EQ(m->accepted.Value() - accepted0, 4u);
  EXPECT_EQ(m->refused[static_cast<size_t>(metrics::Refusal::kPortFull)].Value() - full0, 1u);
  held.pop_back();  // frees a token
  test_support::Eventually([&] { return edge_->ActiveConnections() <= 3; },
                           std::chrono::seconds(5));
  EXPECT_TRUE(Serves(number_));
}

TEST_F(EdgeClientHygieneTest, BadClientsLeakNoDescriptors) {
  // Warm up pools and lazily opened descriptors first (a pipe is taken only
  // for bulk data).
  {
    Conn c(number_);
    c.Send("\x05\x01\x00"s + Socks5ConnectDomain("h", 1) + std::string(64 * 1024, 'x'));
    c.Recv(12 + 64 * 1024);
  }
  ASSERT_TRUE(WaitIdle());
  int before = CountFds();
  for (int round = 0; round < 5; ++round) {
    { Conn c(number_); c.Send("\xde\xad\xbe\xef garbage\r\n\r\n"s); c.RecvAll(); }
    { Conn c(number_); c.Send("\x05\x02\x00"s); }                        // truncated greeting
    { Conn c(number_); c.Send("\x04\x01\x00\x50\x7f\x00\x00\x01u\x00"s); c.RecvAll(); }  // SOCKS4
    { Conn c(number_); c.Send("GET /" + std::string(64 * 1024, 'a')); c.RecvAll(); }
    { Conn c(number_); c.Send("\x05\x01\x00"s + Socks5ConnectDomain("h", 2)); c.Recv(12);
      c.Send(std::string(100000, 'z')); c.Reset(); }                     // reset mid-relay
    { Conn c(number_); }                                                 // silent, gone
  }
  ASSERT_TRUE(WaitIdle());
  // The fake core's threads close their ends on their own time.
  // The baseline may still hold the warm-up's core socket, so fewer is fine;
  // a leak shows as more.
  // Judge the count the wait settled on: another thread (the fake core
  // accepting, a pool refill) may hold a descriptor for a moment, while a
  // leak stays for the whole wait.
  int after = 0;
  test_support::Eventually([&] { return (after = CountFds()) <= before; }, std::chrono::seconds(5));
  EXPECT_LE(after, before);
  EXPECT_TRUE(Serves(number_));
}

}  // namespace
}  // namespace edge_test

namespace edge_test {
namespace {

// Idle connections that never authenticate: one address gets a few handshake
// slots and no more, so it cannot lock a port; other addresses (and the
// same address once its slots are back) are served.
TEST(EdgeHandshakeLimit, OneAddressCannotHoldEveryHandshakeSlot) {
  fakes::FakeStore store;
  if (!EnterPrivateNetns({"203.0.113.7", "203.0.113.8"})) {
    GTEST_SKIP() << "needs a private network namespace";
  }
  RecordingCore rec;
  FakeCore core(rec.Handler());
  int port = FreePort();
  ASSERT_TRUE(store.Replace(std::vector<model::Port>{MakePort("p", port, "open")}));
  config::Config cfg;
  cfg.ProxyBindHost = "0.0.0.0";
  cfg.MihomoSocksAddr = core.addr();
  edge::Options o;
  o.max_handshakes_per_client = 3;
  o.client_handshake_timeout = std::chrono::milliseconds(1500);
  edge::EdgeInbound e(store, cfg, o);
  ASSERT_TRUE(e.Start(core::Context{}));
  const uint64_t limited0 = metrics::Global().ports.Get(static_cast<uint16_t>(port))
                               ->refused[static_cast<size_t>(metrics::Refusal::kHandshakeLimit)].Value();
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<Conn>(port, "203.0.113.7"));
  test_support::Eventually([&] { return e.ActiveConnections() >= 3; }, std::chrono::seconds(5));
  Conn over(port, "203.0.113.7", 1000);
  EXPECT_TRUE(over.PeerClosed()) << "a fourth unauthenticated connection was kept";
  EXPECT_EQ(metrics::Global().ports.Get(static_cast<uint16_t>(port))
                    ->refused[static_cast<size_t>(metrics::Refusal::kHandshakeLimit)].Value() - limited0,
            1u);
  // Another address is served meanwhile.
  Conn other(port, "203.0.113.8");
  other.Send("\x05\x01\x00"s + Socks5ConnectDomain("h", 1));
  EXPECT_EQ(other.Recv(12).size(), 12u);
  // The idle ones end at the (short) handshake deadline and free the slots.
  for (auto& c : idle) EXPECT_TRUE(c->PeerClosed());
  Conn again(port, "203.0.113.7");
  again.Send("\x05\x01\x00"s + Socks5ConnectDomain("h", 1));
  EXPECT_EQ(again.Recv(12).size(), 12u);
}

}  // namespace
}  // namespace edge_test

namespace edge_test {
namespace {

// io_uring rings this process holds.
int CountRings() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string() == "anon_inode:[io_uring]") ++n;
  }
  return n;
}

class EdgeIoBackendTest : public EdgeFixture {
 protected:
  void SetUp() override {
    core_ = std::make_unique<FakeCore>(rec_.Handler());
    number_ = FreePort();
    ASSERT_TRUE(store_.Replace(std::vector<model::Port>{MakePort("p", number_, "open")}));
  }
  void TearDown() override {
    edge_.reset();
    common::SetLogSink(nullptr);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(log_mu_);
    return lines_;
  }
  RecordingCore rec_;
  std::unique_ptr<FakeCore> core_;
  int number_ = 0;
  std::mutex log_mu_;
  std::vector<std::string> lines_;
};

// The edge says which backend its relays run on, runs on that one (a ring
// per event loop, or none), relays through it, and leaves no ring behind.
TEST_F(EdgeIoBackendTest, RelaysOnTheBackendItNames) {
  const char* io = std::getenv("QUENLAR_EDGE_IO");
  const bool uring = std::string_view(io ? io : "") != "epoll" && edge::UringUnavailable().empty();
  common::SetLogSink([this](std::string_view l) {
    std::lock_guard lk(log_mu_);
    lines_.emplace_back(l);
  });
  const int rings0 = CountRings();
  edge::Options o;
  o.threads = 2;
  StartEdge(core_->addr(), o);
  const std::vector<std::string> lines = Lines();
  const std::string want = uring ? "edge: io backend io_uring" : "edge: io backend epoll";
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.find(want) != std::string::npos; }),
            1)
      << testing::PrintToString(lines);
  EXPECT_EQ(CountRings() - rings0, uring ? 2 : 0);
  for (int i = 0; i < 4; ++i) {  // both loops take a turn
    Conn c(number_);
    ASSERT_TRUE(c.Send("\x05\x01\x00"s + Socks5ConnectDomain("h", 80)));
    ASSERT_EQ(c.Recv(12).size(), 12u) << "connection " << i << testing::PrintToString(Lines());
    const std::string bulk(300 * 1024, static_cast<char>('a' + i));
    ASSERT_TRUE(c.Send(bulk));
    EXPECT_EQ(c.Recv(bulk.size()), bulk);
  }
  edge_.reset();
  EXPECT_EQ(CountRings(), rings0);
}

// Connections to the core from one source address share one range of
// source ports. With that range cut to two ports (this program has a network
// namespace of its own, so the setting is its own), the third and later
// relays reach the core from the spare loopback sources.
TEST_F(EdgeIoBackendTest, DialsBeyondTheDefaultSourceRangeUseSpareLoopbackSources) {
  const std::string range_file = "/proc/sys/net/ipv4/ip_local_port_range";
  std::string saved;
  {
    std::ifstream in(range_file);
    std::getline(in, saved);
  }
  if (saved.empty() || ::geteuid() != 0) GTEST_SKIP() << "needs root to set the port range";
  StartEdge(core_->addr(), edge::Options{});
  auto set_range = [&](const std::string& v) {
    std::ofstream f(range_file);
    f << v;
    return static_cast<bool>(f.flush());
  };
  ASSERT_TRUE(set_range("61000 61001"));
  struct Restore {
    std::function<void()> fn;
    ~Restore() { fn(); }
  } restore{[&] { set_range(saved); }};
  std::vector<int> clients;
  struct Close {
    std::vector<int>& fds;
    ~Close() {
      for (int fd : fds) ::close(fd);
    }
  } close_all{clients};
  for (int i = 0; i < 5; ++i) {
    // The clients leave from fixed ports, outside the cut range.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    src.sin_port = htons(static_cast<uint16_t>(52000 + i));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0) << std::strerror(errno);
    sockaddr_in dst = src;
    dst.sin_port = htons(static_cast<uint16_t>(number_));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0) << std::strerror(errno);
    ASSERT_TRUE(WriteAll(fd, "\x05\x01\x00"s + Socks5ConnectDomain("h", 80)));
    ASSERT_EQ(ReadN(fd, 12).size(), 12u) << "relay " << i;
    ASSERT_TRUE(WriteAll(fd, "ping"));
    EXPECT_EQ(ReadN(fd, 4), "ping") << "relay " << i;
  }
  EXPECT_EQ(core_->accepted(), 5);
}

// A process whose seccomp filter refuses io_uring_setup (as container
// runtimes do) runs on epoll even when io_uring is asked for, and says why.
TEST(EdgeIoBackend, RefusedRingFallsBackToEpoll) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sock_filter f[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(f)), f};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      _exit(3);
    }
    for (const char* want : {"uring", "auto"}) {
      edge::IoChoice c = edge::ChooseIoBackend(want);
      if (c.backend != edge::IoBackend::kEpoll) _exit(4);
      if (c.note.find("io_uring unavailable: Operation not permitted") == std::string::npos) _exit(5);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no filter, 4: not epoll, 5: no reason given";
}

}  // namespace
}  // namespace edge_test
