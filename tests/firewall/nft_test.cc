// Real nft in a network namespace of each test's own: the loaded table admits
// whitelisted sources only, leaves other ports alone, is verified from nft's
// real listing, and the native inbound's watchdog repairs a deleted table.
#include <gtest/gtest.h>

#include "common/log.h"
#include "edge/native.h"
#include "fakes/fake_store.h"
#include "firewall/firewall.h"
#include "netns.h"

namespace {

using namespace std::chrono_literals;

// Loads real rules with nft and probes them with real TCP connections from two source addresses.
// Each test first moves its thread into a fresh network namespace, and the nft processes and
// watchdog thread it starts later inherit that namespace, so no rules carry over between tests.
// The manager and its process runner are the real ones, so these tests also show that nft's own
// listing is understood by Verify. Without root or nft the tests are skipped.
class NftTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = fwtest::EnterFreshNetns();
    if (!why.empty()) GTEST_SKIP() << "needs root and nft: " << why;
  }
  // A new context for each call gives every nft command its own 15 seconds instead of one budget
  // for the whole test.
  core::Context ctx() { return core::Context::WithTimeout(15s); }
  // Asks nft directly, past the manager, so the answer does not rest on the code under test.
  bool TablePresent() { return test_support::Run("nft list table inet quenlar >/dev/null 2>&1").status == 0; }

  firewall::ExecRunner runner;
  firewall::Manager fw{runner};
};

TEST_F(NftTest, WhitelistedSourceOnlyAndOpenPortsUntouched) {
  fwtest::Listener l1, l2;
  ASSERT_TRUE(l1.ok() && l2.ok());
  const int managed = l1.port(), open = l2.port();
  // Without this baseline, a refused connection later could be blamed on the rules when the
  // address setup was at fault.
  ASSERT_TRUE(fwtest::Connects(fwtest::kSourceB, managed)) << "sources must work before any rule";

  auto r = fw.Apply(ctx(), {managed}, {"10.99.0.1", "2001:db8::/32"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(fwtest::Connects(fwtest::kSourceA, managed));
  EXPECT_FALSE(fwtest::Connects(fwtest::kSourceB, managed));
  EXPECT_TRUE(fwtest::Connects(fwtest::kSourceB, open));
  // The whitelist passed here is empty while the loaded one is not, and the verdict is still
  // healthy.
  auto v = fw.Verify(ctx(), {managed}, {});
  EXPECT_TRUE(v.healthy) << v.drift;

  // A second load replaces the table: now only 10.99.0.2 is admitted.
  ASSERT_TRUE(fw.Apply(ctx(), {managed}, {"10.99.0.2/32"}));
  EXPECT_FALSE(fwtest::Connects(fwtest::kSourceA, managed));
  EXPECT_TRUE(fwtest::Connects(fwtest::kSourceB, managed));

  // Overlapping entries (a network and an address inside it) still load.
  ASSERT_TRUE(fw.Apply(ctx(), {managed}, {"10.99.0.2", "10.99.0.0/30", "10.99.0.2/32", "::1", "::/0"}))
      << "overlapping whitelist refused";
  EXPECT_TRUE(fwtest::Connects(fwtest::kSourceA, managed));
  EXPECT_TRUE(fwtest::Connects(fwtest::kSourceB, managed));

  // An empty whitelist drops everyone but the server itself.
  ASSERT_TRUE(fw.Apply(ctx(), {managed}, {}));
  EXPECT_FALSE(fwtest::Connects(fwtest::kSourceA, managed));
  EXPECT_TRUE(fwtest::Connects("127.0.0.1", managed)) << "a loopback source is always admitted";
  EXPECT_TRUE(fwtest::Connects("127.0.0.2", managed)) << "a loopback source is always admitted";

  ASSERT_TRUE(fw.Clear(ctx()));
  EXPECT_FALSE(TablePresent());
  EXPECT_TRUE(fwtest::Connects(fwtest::kSourceB, managed));
  ASSERT_TRUE(fw.Clear(ctx())) << "clearing an absent table succeeds";
}

TEST_F(NftTest, VerifyReadsTheRealListing) {
  // Nothing listens on these ports; only the listing matters, so fixed numbers will do.
  ASSERT_TRUE(fw.Apply(ctx(), {8001, 8002}, {"10.0.0.0/8"}));
  EXPECT_TRUE(fw.Verify(ctx(), {8002, 8001}, {}).healthy);
  auto v = fw.Verify(ctx(), {8001, 8002, 8003}, {});
  EXPECT_FALSE(v.healthy);
  EXPECT_EQ(v.drift, "firewall no longer covers port 8003");
  // The table is still loaded, so asking with no ports must report it as stale; after the clear
  // below the same question is healthy.
  EXPECT_EQ(fw.Verify(ctx(), {}, {}).drift, "stale firewall table present with no managed ports");
  ASSERT_TRUE(fw.Clear(ctx()));
  EXPECT_EQ(fw.Verify(ctx(), {8001}, {}).drift, "nft table inet quenlar is missing");
  EXPECT_TRUE(fw.Verify(ctx(), {}, {}).healthy);
}

TEST_F(NftTest, RefusedRulesetErrorEndsWithNftsOwnOutput) {
  // The first line is valid on its own and would create the table. nft takes the whole input or
  // nothing, so the bad second line must undo it too.
  auto r = runner.Run(ctx(), "add table inet quenlar\nbogus statement here\n", {"-f", "-"});
  ASSERT_FALSE(r);
  const std::string& t = r.error().Text();
  EXPECT_TRUE(t.starts_with("nft -f -: exit status 1: ")) << t;
  EXPECT_NE(t.find("Error:"), std::string::npos) << t;
  EXPECT_FALSE(TablePresent()) << "a refused load applies nothing";
}

TEST_F(NftTest, WatchdogRestoresADeletedTable) {
  std::mutex mu;
  std::vector<std::string> logged;
  common::SetLogSink([&](std::string_view l) {
    // The watchdog logs from its own thread while the test may be reading the lines.
    std::lock_guard lk(mu);
    logged.emplace_back(l);
  });
  fakes::FakeStore store;
  fwtest::Listener listener;
  ASSERT_TRUE(listener.ok());
  const int port = listener.port();
  model::Port p;
  p.PortNumber = port;
  p.AuthMode = "whitelist";
  p.Enabled = true;
  ASSERT_TRUE(store.UpsertPort(p));
  ASSERT_TRUE(store.UpsertWhitelist(model::WhitelistIP{.CIDR = "10.99.0.1"}));
  config::Config cfg;
  cfg.ProxyBindHost = "127.0.0.1";
  // No clock is passed, so the interval runs in real time; 300 ms lets many checks fit into the
  // five-second waits below.
  edge::MihomoNativeInbound in(store, cfg, fw, {.watch_interval = 300ms});
  ASSERT_TRUE(in.Start(core::Context{}));
  EXPECT_FALSE(fwtest::Connects(fwtest::kSourceB, port));

  ASSERT_EQ(test_support::Run("nft delete table inet quenlar").status, 0);
  EXPECT_TRUE(fwtest::Connects(fwtest::kSourceB, port)) << "the table really was gone";
  EXPECT_TRUE(test_support::Eventually([&] { return TablePresent(); }, 5s, 50ms));
  // The table shows up in nft before the inbound publishes its new status, so health is waited for
  // separately.
  EXPECT_TRUE(test_support::Eventually([&] { return in.Status().Healthy; }, 5s, 50ms));
  EXPECT_FALSE(fwtest::Connects(fwtest::kSourceB, port));
  EXPECT_TRUE(fwtest::Connects(fwtest::kSourceA, port));
  EXPECT_TRUE(in.Status().LastDrift.empty());
  {
    std::lock_guard lk(mu);
    bool seen = false;
    for (const auto& l : logged) {
      seen |= l.find("[native] firewall drift detected (nft table inet quenlar is missing); re-applying") !=
              std::string::npos;
    }
    EXPECT_TRUE(seen);
  }
  // A rule edited by hand (the drop removed) is drift too.
  ASSERT_EQ(test_support::Run("nft flush chain inet quenlar input").status, 0);
  EXPECT_TRUE(fwtest::Connects(fwtest::kSourceB, port));
  // Success here means the connection fails. The shorter 200 ms limit keeps each dropped attempt
  // brief, so more tries fit into the five seconds.
  EXPECT_TRUE(test_support::Eventually([&] { return !fwtest::Connects(fwtest::kSourceB, port, 200); }, 5s, 50ms));

  ASSERT_TRUE(in.Stop());
  // Had the watchdog outlived Stop it could load the table again; the port must now be open to the
  // unlisted source.
  EXPECT_FALSE(TablePresent());
  EXPECT_TRUE(fwtest::Connects(fwtest::kSourceB, port));
  common::SetLogSink(nullptr);
}

}  // namespace
