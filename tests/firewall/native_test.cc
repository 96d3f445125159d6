// The native inbound over the fake store and a scripted nft: what it applies,
// the status and warnings it publishes, the fail-closed paths, drift repair.
#include <gtest/gtest.h>

#include <thread>

#include "common/log.h"
#include "core/fake_clock.h"
#include "edge/native.h"
#include "fakes/fake_store.h"
#include "scripted_runner.h"

namespace {

using namespace std::chrono_literals;
using fwtest::ScriptedRunner;

// Runs the native inbound over a fake store, a fake clock and a scripted nft, and compares the
// loads it sends, the status it publishes and the lines it logs. Start reads the ports and
// whitelist from the store, while Reconcile is handed its ports and takes the whitelist from the
// store. Both load the table when some port is filtered by IP and clear it otherwise. A watchdog
// then compares nft's listing with the managed ports and loads the table again on drift, until
// Stop ends it and clears the table.
const std::string kClear = "add table inet quenlar\ndelete table inet quenlar\n";
// The same shape of text the real process runner gives for a program not found, including the
// trailing ": ". The expected errors below are built by appending it, so it has to match to the
// last character.
const std::string kNftMissing = "nft --version: exec: \"nft\": executable file not found in $PATH: ";

model::Port P(int64_t n, std::string_view mode, bool enabled = true) {
  model::Port p;
  p.PortNumber = n;
  p.AuthMode = std::string(mode);
  p.Enabled = enabled;
  return p;
}

// Wires an inbound to fakes that each test can script before calling Make. The log sink points at
// this fixture's own members, so the destructor takes it down before they are destroyed.
struct NativeFixture : ::testing::Test {
  NativeFixture() {
    common::SetLogSink([this](std::string_view l) {
      std::lock_guard lk(log_mu);
      logged.emplace_back(l);
    });
    // A loopback bind keeps the open-relay warning out of the status; the test that wants the
    // warning sets a public address instead.
    cfg.ProxyBindHost = "127.0.0.1";
  }
  ~NativeFixture() override { common::SetLogSink(nullptr); }

  std::unique_ptr<edge::MihomoNativeInbound> Make(edge::NativeOptions o = {}) {
    return std::make_unique<edge::MihomoNativeInbound>(store, cfg, fw, o, clock);
  }
  bool Logged(std::string_view text) {
    // The watchdog logs from its own thread, so reading the captured lines needs the same lock the
    // sink takes.
    std::lock_guard lk(log_mu);
    for (const auto& l : logged) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The inputs of the loads ("-f -") so far.
  std::vector<std::string> Loads() {
    // Version probes and listings are filtered out, but a clear also goes through "-f -", so it
    // counts as a load here.
    std::vector<std::string> out;
    for (const auto& c : runner.Calls()) {
      if (c.args == "-f -") out.push_back(c.stdin_text);
    }
    return out;
  }

  fakes::FakeStore store;
  config::Config cfg;
  // Time stands still until a test advances it, so CheckedAtMs can be compared exactly with this
  // start value.
  core::FakeClock clock{core::Clock::WallTime(std::chrono::milliseconds(1700000000000))};
  ScriptedRunner runner;
  // The manager works through the runner by reference, so the runner has to be declared first: it
  // is then built before the manager and destroyed after it.
  firewall::Manager fw{runner};
  std::mutex log_mu;
  std::vector<std::string> logged;
};

TEST_F(NativeFixture, ManagesOnlyEnabledIPFilteredUnreservedPorts) {
  // Only 8001 and 8002 should be managed. 8003 and 8004 do not filter by IP, 8005 is disabled, and
  // 22 is reserved, so it stays out of the firewall even though its mode asks for filtering.
  ASSERT_TRUE(store.Seed(std::vector<model::Port>{
      P(8001, "whitelist"), P(8002, "whitelist_userpass"), P(8003, "open"), P(8004, "userpass"),
      P(8005, "whitelist", false), P(22, "whitelist")}));
  // The padded address is trimmed and the blank entry is skipped, which gives a whitelist size of
  // 1 rather than 2.
  ASSERT_TRUE(store.Seed(std::vector<model::WhitelistIP>{{.CIDR = " 10.0.0.1 "}, {.CIDR = "  "}}));
  auto in = Make();
  ASSERT_TRUE(in->Start(core::Context{}));
  ASSERT_EQ(Loads().size(), 1u);
  EXPECT_EQ(Loads()[0], firewall::BuildRuleset({8001, 8002}, {"10.0.0.1"}));
  auto st = in->Status();
  EXPECT_EQ(st.Mode, "native");
  EXPECT_TRUE(st.Enabled);
  EXPECT_TRUE(st.Healthy);
  EXPECT_EQ(st.ManagedPorts, (std::vector<int64_t>{8001, 8002}));
  EXPECT_EQ(st.WhitelistSize, 1);
  EXPECT_EQ(st.CheckedAtMs, 1700000000000);
  // Reserved or not, every enabled "whitelist" port is named, in stored order.
  ASSERT_EQ(st.Warnings.size(), 1u);
  EXPECT_EQ(st.Warnings[0],
            "Ở chế độ native, cổng 'whitelist' (22, 8001) CHỈ lọc theo IP — không chấp nhận "
            "user/mật khẩu như một cách thay thế. Nếu muốn yêu cầu CẢ IP lẫn thông tin đăng "
            "nhập, dùng 'whitelist_userpass'.");
  EXPECT_TRUE(Logged("[native] inbound started: 2 firewall-managed port(s), 1 whitelist "
                     "entr(y/ies), watchdog every 20s"));
  ASSERT_TRUE(in->Stop());
  // Stop must leave no rules behind, so its last load is the bare clear.
  EXPECT_EQ(Loads().back(), kClear);
  EXPECT_FALSE(in->Status().Enabled);
}

TEST_F(NativeFixture, EmptyWhitelistIsDenyAllWithWarnings) {
  ASSERT_TRUE(store.Seed(std::vector<model::Port>{P(8001, "whitelist"), P(8002, "open")}));
  // The open port 8002 counts as an open relay only on a public bind, so this must be set before
  // Start works out the warnings.
  cfg.ProxyBindHost = "0.0.0.0";
  auto in = Make();
  ASSERT_TRUE(in->Start(core::Context{}));
  EXPECT_EQ(Loads()[0].find("elements"), std::string::npos) << Loads()[0];
  auto st = in->Status();
  // Blocking everyone is the intended state for an empty whitelist, so it shows up as a warning
  // and not as bad health.
  EXPECT_TRUE(st.Healthy);
  EXPECT_TRUE(st.Enabled);
  // The warnings come in a fixed order: empty whitelist, open relay, then the ports filtered by IP
  // alone.
  ASSERT_EQ(st.Warnings.size(), 3u);
  EXPECT_EQ(st.Warnings[0],
            "Whitelist đang TRỐNG nhưng có 1 cổng lọc theo IP (8001): MỌI kết nối tới các cổng "
            "này đang bị CHẶN (deny-all). Thêm IP vào whitelist để cho phép truy cập.");
  EXPECT_EQ(st.Warnings[1],
            "Cổng MỞ không xác thực (open relay) trên giao diện công khai: 8002. Bất kỳ ai cũng "
            "có thể dùng proxy này. Cân nhắc chuyển sang chế độ whitelist hoặc user/mật khẩu.");
  EXPECT_NE(st.Warnings[2].find("cổng 'whitelist' (8001)"), std::string::npos);
  (void)in->Stop();
}

TEST_F(NativeFixture, UnreadableWhitelistDeniesAll) {
  ASSERT_TRUE(store.Seed(std::vector<model::Port>{P(8001, "whitelist")}));
  ASSERT_TRUE(store.Seed(std::vector<model::WhitelistIP>{{.CIDR = "10.0.0.1"}}));
  // An address is stored, but the read fails. Start must still succeed and load the table with
  // empty sets, because giving up would leave port 8001 without its drop rule.
  store.FailOn("ListWhitelist", core::Error("disk I/O error"));
  auto in = Make();
  ASSERT_TRUE(in->Start(core::Context{}));
  EXPECT_EQ(Loads()[0], firewall::BuildRuleset({8001}, {}));
  EXPECT_TRUE(Logged("[native] firewall: cannot read whitelist (treating as empty / deny-all): disk I/O error"));
  EXPECT_EQ(in->Status().WhitelistSize, 0);
  (void)in->Stop();
}

TEST_F(NativeFixture, PublicBind) {
  for (const char* h : {"", " ", "0.0.0.0", "::", "proxy.example", "203.0.113.7", "10.0.0.1"}) {
    EXPECT_TRUE(edge::isPublicBind(h)) << h;
  }
  for (const char* h : {"127.0.0.1", " 127.0.0.2 ", "::1"}) EXPECT_FALSE(edge::isPublicBind(h)) << h;
}

TEST_F(NativeFixture, FailsClosedAtStart) {
  ASSERT_TRUE(store.Seed(std::vector<model::Port>{P(8001, "whitelist")}));
  // The version probe is the preflight. When it fails and a port needs filtering, Start gives up
  // before any load, which the empty Loads() below confirms.
  runner.FailAlways("--version", kNftMissing);
  auto in = Make();
  auto r = in->Start(core::Context{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "native inbound: firewall preflight failed (whitelist ports would be world-open): "
            "nftables (nft) not available: " + kNftMissing);
  EXPECT_TRUE(Loads().empty());
  EXPECT_FALSE(in->Status().Healthy);
  EXPECT_NE(in->Status().LastError.find("not available"), std::string::npos);

  // Dropping the scripted failures lets the preflight pass, so the second attempt on the same
  // inbound gets as far as the load and fails there with a different prefix.
  runner.Clear();
  runner.FailAlways("-f -", "nft -f -: exit status 1: Error: Operation not permitted");
  r = in->Start(core::Context{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "native inbound: firewall apply failed (failing closed): nft apply: nft -f -: exit "
            "status 1: Error: Operation not permitted");
  EXPECT_FALSE(in->Status().Healthy);

  // Stop after a failed start still clears the table.
  runner.Clear();
  // The failed load above was recorded too. Forgetting it leaves only the clear sent by Stop for
  // the comparison.
  runner.ResetCalls();
  EXPECT_TRUE(in->Stop());
  EXPECT_EQ(Loads(), std::vector<std::string>{kClear});

  // The port list is read before nft can matter, so a store failure surfaces under its own prefix.
  store.FailOn("ListPorts", core::Error("database is locked"));
  r = in->Start(core::Context{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "native inbound: list ports: database is locked");
}

TEST_F(NativeFixture, WithoutManagedPortsNftIsNotNeeded) {
  ASSERT_TRUE(store.Seed(std::vector<model::Port>{P(8001, "open"), P(8002, "userpass")}));
  // Both nft calls fail, as on a host without it. With no port to protect there is nothing to fail
  // closed on, so Start and Reconcile only log the failed clear and succeed.
  runner.FailAlways("--version", kNftMissing);
  runner.FailAlways("-f -", "nft -f -: exec: \"nft\": executable file not found in $PATH: ");
  auto in = Make();
  EXPECT_TRUE(in->Start(core::Context{}));
  EXPECT_TRUE(Logged("[native] firewall clear failed (no managed ports, continuing): nft clear:"));
  EXPECT_TRUE(in->Reconcile({P(8001, "open")}));
  EXPECT_TRUE(Logged("[native] firewall clear failed during reconcile (no managed ports): nft clear:"));
  // Stop differs from Start and Reconcile: it logs the failed clear and also returns it.
  auto s = in->Stop();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Logged("[native] firewall clear on stop failed: nft clear:"));
}

TEST_F(NativeFixture, ReconcileFollowsThePortsAndReportsFailures) {
  ASSERT_TRUE(store.Seed(std::vector<model::WhitelistIP>{{.CIDR = "10.0.0.1"}}));
  auto in = Make();
  ASSERT_TRUE(in->Start(core::Context{}));
  EXPECT_EQ(Loads().back(), kClear);
  EXPECT_FALSE(in->Status().Enabled);

  ASSERT_TRUE(in->Reconcile({P(9001, "whitelist_userpass"), P(9002, "whitelist", false)}));
  EXPECT_EQ(Loads().back(), firewall::BuildRuleset({9001}, {"10.0.0.1"}));
  EXPECT_EQ(in->Status().ManagedPorts, (std::vector<int64_t>{9001}));

  runner.FailAlways("--version", kNftMissing);
  auto r = in->Reconcile({P(9001, "whitelist"), P(9003, "whitelist")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "native inbound reconcile: firewall unavailable: nftables (nft) not available: " + kNftMissing);
  auto st = in->Status();
  EXPECT_FALSE(st.Healthy);
  // The status names the ports that should be protected even though the load never happened;
  // Healthy and LastError tell that the firewall did not follow.
  EXPECT_EQ(st.ManagedPorts, (std::vector<int64_t>{9001, 9003}));
  EXPECT_NE(st.LastError.find("not available"), std::string::npos);

  runner.Clear();
  runner.FailAlways("-f -", "nft -f -: exit status 1: Error: syntax error");
  r = in->Reconcile({P(9001, "whitelist")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "native inbound reconcile: nft apply: nft -f -: exit status 1: Error: syntax error");

  runner.Clear();
  // One successful reconcile is enough to restore health and wipe the earlier error.
  ASSERT_TRUE(in->Reconcile({P(9001, "whitelist")}));
  EXPECT_TRUE(in->Status().Healthy);
  EXPECT_TRUE(in->Status().LastError.empty());
  (void)in->Stop();
}

TEST_F(NativeFixture, DriftIsReportedAndRepaired) {
  ASSERT_TRUE(store.Seed(std::vector<model::Port>{P(8001, "whitelist")}));
  ASSERT_TRUE(store.Seed(std::vector<model::WhitelistIP>{{.CIDR = "10.0.0.1"}}));
  auto in = Make();
  ASSERT_TRUE(in->Start(core::Context{}));
  const std::string list = "list table inet quenlar";

  // checkOnce runs one watchdog check on the test's own thread, so no clock has to move. This
  // listing has the hook, the drop rule and the port, so nothing is loaded again and the count
  // stays at the one load from Start.
  runner.Answer(list, std::string("table inet quenlar {\n hook input\n tcp dport 8001 drop\n}\n"));
  in->checkOnce();
  EXPECT_EQ(Loads().size(), 1u);
  EXPECT_TRUE(in->Status().Healthy);

  // A table deleted by hand: reported, loaded again, then healthy.
  runner.Answer(list, core::Fail(core::Error("nft list table inet quenlar: exit status 1: Error: No such file or directory")));
  in->checkOnce();
  EXPECT_TRUE(Logged("[native] firewall drift detected (nft table inet quenlar is missing); re-applying"));
  ASSERT_EQ(Loads().size(), 2u);
  // The repair builds the full ruleset again, whitelist included, instead of patching the part
  // that was reported.
  EXPECT_EQ(Loads()[1], firewall::BuildRuleset({8001}, {"10.0.0.1"}));
  EXPECT_TRUE(in->Status().Healthy);
  EXPECT_TRUE(in->Status().LastDrift.empty());

  // When the re-apply fails the drift stays visible.
  runner.Answer(list, core::Fail(core::Error("gone")));
  // The table is missing again and now the load is refused as well, so the check cannot end
  // healthy and LastDrift keeps its reason.
  runner.FailAlways("-f -", "nft -f -: exit status 1: Error: Operation not permitted");
  in->checkOnce();
  auto st = in->Status();
  EXPECT_FALSE(st.Healthy);
  EXPECT_EQ(st.LastDrift, "nft table inet quenlar is missing");
  EXPECT_TRUE(Logged("[native] firewall re-apply after drift FAILED: nft apply:"));
  // Without this the clear sent by Stop would hit the scripted failure too.
  runner.Clear();
  (void)in->Stop();
}

// A reconcile whose nft call hangs holds up only the table's other changes:
// the status (the last published one) and the listener errors answer at once.
TEST_F(NativeFixture, ReadersNeverWaitForTheFirewall) {
  ASSERT_TRUE(store.Seed(std::vector<model::Port>{P(8001, "whitelist")}));
  ASSERT_TRUE(store.Seed(std::vector<model::WhitelistIP>{{.CIDR = "10.0.0.1"}}));
  auto in = Make();
  ASSERT_TRUE(in->Start(core::Context{}));
  // Set after Start, so that only the reconcile's load is caught and not the first one.
  runner.Hold("-f -");
  std::jthread job([&] { EXPECT_TRUE(in->Reconcile({P(8001, "whitelist"), P(8002, "whitelist")})); });
  // Reading the status earlier could happen before the reconcile reached nft, and the test would
  // then prove nothing.
  ASSERT_TRUE(runner.WaitHeld());
  auto during = in->Status();
  (void)in->ListenErrors();
  // The call being still held after both reads shows that they returned without waiting for it.
  EXPECT_TRUE(runner.Blocked()) << "a reader waited for the nft call";
  EXPECT_TRUE(during.Healthy);
  // The new port set is published only once the load has ended, so readers still see 8001 alone.
  EXPECT_EQ(during.ManagedPorts, (std::vector<int64_t>{8001}));
  runner.Release();
  // Joining first makes sure the new status has been published before it is read.
  job.join();
  EXPECT_EQ(in->Status().ManagedPorts, (std::vector<int64_t>{8001, 8002}));
  EXPECT_EQ(Loads().back(), firewall::BuildRuleset({8001, 8002}, {"10.0.0.1"}));
  (void)in->Stop();
}

TEST_F(NativeFixture, WatchdogChecksOnItsIntervalAndStopEndsIt) {
  ASSERT_TRUE(store.Seed(std::vector<model::Port>{P(8001, "whitelist")}));
  auto in = Make();
  ASSERT_TRUE(in->Start(core::Context{}));
  // The watchdog thread must be asleep on the fake clock before time moves; otherwise its interval
  // would start from the later time and the 19 s and 1 s steps would not add up to 20.
  ASSERT_TRUE(clock.AwaitSleepers());
  const size_t started = Loads().size();
  clock.Advance(19s);
  EXPECT_EQ(Loads().size(), started) << "no check before the interval";
  // The scripted listing is empty: every check sees the drop rule missing and re-applies.
  clock.Advance(1s);
  // Once the watchdog sleeps again its check is complete, so the load count can be read without a
  // race.
  ASSERT_TRUE(clock.AwaitSleepers());
  EXPECT_EQ(Loads().size(), started + 1);
  clock.Advance(20s);
  ASSERT_TRUE(clock.AwaitSleepers());
  EXPECT_EQ(Loads().size(), started + 2);
  // An empty listing lacks everything, and the hook is looked for first, so that is the reason
  // logged.
  EXPECT_TRUE(Logged("[native] firewall drift detected (firewall input hook missing); re-applying"));
  ASSERT_TRUE(in->Stop());
  // All runner calls are counted here, not just loads, so even a listing made by a surviving
  // watchdog would show up during the advanced hour.
  const size_t after = runner.Calls().size();
  EXPECT_EQ(clock.Sleepers(), 0u) << "the watchdog outlived Stop";
  clock.Advance(1h);
  EXPECT_EQ(runner.Calls().size(), after);
}

}  // namespace
