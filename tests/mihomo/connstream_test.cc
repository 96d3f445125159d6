// Telemetry driven by frames with a fake clock, plus the feed loop against a
// scripted controller (reconnect delays, frames reaching the queue).
#include "mihomo/connstream.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "reference_feed.h"
#include "script_server.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using mihomo_test::ConnRaw;
using mihomo::ConnStream;

// Stamps follow `now` (Unix milliseconds), which the tests move; waits are real.
struct Clock : core::RealClock {
  int64_t now = 1'700'000'000'000;
  WallTime Now() const override { return WallTime(std::chrono::milliseconds(now)); }
};

// One feed message through the feed's own path.
void Feed(ConnStream& cs, const std::vector<ConnRaw>& conns) {
  cs.HandleEntries(mihomo_test::ToFrame(conns, cs.Attribution()));
}

ConnRaw Conn(std::string id, int64_t up, int64_t down, std::vector<std::string> chains,
             std::string host, std::string user = "port-8080", std::string name = "") {
  ConnRaw c;
  c.ID = std::move(id);
  c.Upload = up;
  c.Download = down;
  c.Chains = std::move(chains);
  c.Metadata.Host = std::move(host);
  c.Metadata.InboundUser = std::move(user);
  c.Metadata.InboundName = std::move(name);
  return c;
}

class MihomoTelemetry : public ::testing::Test {
 protected:
  // Feeds one frame at the current time, then advances the clock by `step`.
  void Frame(std::vector<ConnRaw> conns, int64_t step = 1000) {
    Feed(cs, std::move(conns));
    clock.now += step;
  }
  Clock clock;
  ConnStream cs{nullptr, clock};
};

TEST_F(MihomoTelemetry, RatesAndTotalsFromDeltas) {
  Frame({Conn("a", 100, 200, {"DIRECT"}, "x.example")});
  Frame({Conn("a", 3100, 5200, {"DIRECT"}, "x.example")});
  auto ex = cs.LiveExtra();
  EXPECT_EQ(ex.BypassBps, 8000);
  EXPECT_EQ(ex.UpstreamBps, 0);
  auto [ports, conns] = cs.LivePorts();
  EXPECT_EQ(conns, 1);
  ASSERT_TRUE(ports.contains("port-8080"));
  EXPECT_EQ(ports["port-8080"].UpBps, 3000);
  EXPECT_EQ(ports["port-8080"].DownBps, 5000);
  EXPECT_EQ(ports["port-8080"].UpBytes, 3000);
  EXPECT_TRUE(ports["port-8080"].Active);
  EXPECT_EQ(cs.TrafficTotals().Direct.Up, 3000);
  EXPECT_EQ(cs.TrafficTotals().Direct.Down, 5000);
  EXPECT_DOUBLE_EQ(cs.SavedRatio(), 1.0);

  // Same timestamp: nothing counted, rates unchanged.
  clock.now -= 1000;
  Frame({Conn("a", 9100, 9200, {"DIRECT"}, "x.example")}, 1000);
  EXPECT_EQ(cs.LiveExtra().BypassBps, 8000);
  EXPECT_EQ(cs.TrafficTotals().Direct.Up, 3000);

  // Shrinking counters (a reused id) count as zero; upstream bytes lower the ratio.
  Frame({Conn("a", 10, 10, {"up-0001"}, "x.example")});
  EXPECT_EQ(cs.TrafficTotals().Upstream.Up, 0);
  Frame({Conn("a", 8010, 10, {"up-0001"}, "x.example")});
  EXPECT_EQ(cs.LiveExtra().UpstreamBps, 8000);
  EXPECT_DOUBLE_EQ(cs.SavedRatio(), 0.5);

  // A port seen only in earlier frames keeps its bytes with zero rates.
  Frame({});
  auto [later, n] = cs.LivePorts();
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(later["port-8080"].Active);
  EXPECT_EQ(later["port-8080"].UpBps, 0);
  EXPECT_EQ(later["port-8080"].UpBytes, 11000);
}

// The running totals per port and route (the metrics' byte counters) split
// the same bytes as the route totals: together they add up to them, bytes
// no port claimed stay apart, and resetting the domain statistics keeps them.
TEST_F(MihomoTelemetry, PortRouteTotalsSplitTheRouteTotals) {
  Frame({});
  Frame({Conn("a", 100, 1000, {"DIRECT"}, "a.example", "port-8080"),
         Conn("b", 10, 20, {"up-0001"}, "b.example", "port-8080"),
         Conn("c", 7, 70, {"up-0002"}, "c.example", "port-0443"),
         Conn("d", 5, 6, {"REJECT"}, "d.example", "")});
  Frame({Conn("a", 300, 4000, {"DIRECT"}, "a.example", "port-8080"),
         Conn("c", 9, 90, {"up-0002"}, "c.example", "port-0443")});
  auto pr = cs.PortRouteTotals();
  EXPECT_EQ(pr["port-8080"].Direct.Up, 300);
  EXPECT_EQ(pr["port-8080"].Direct.Down, 4000);
  EXPECT_EQ(pr["port-8080"].Upstream.Down, 20);
  EXPECT_EQ(pr["port-0443"].Upstream.Up, 9);
  EXPECT_EQ(pr["port-0443"].Upstream.Down, 90);
  EXPECT_EQ(pr[""].Reject.Down, 6);
  model::RouteTotals sum;
  for (const auto& [port, t] : cs.PortRouteTotals()) sum.AddTotals(t);
  const model::RouteTotals all = cs.TrafficTotals();
  for (auto route : model::AllRoutes) {
    EXPECT_EQ(sum.Of(route).Up, all.Of(route).Up) << route;
    EXPECT_EQ(sum.Of(route).Down, all.Of(route).Down) << route;
  }
  cs.ResetDomainStats();
  EXPECT_EQ(cs.PortRouteTotals()["port-8080"].Direct.Down, 4000);
}

// Counters are cumulative, so a connection first listed after the previous
// frame moved all of its bytes since then: a connection shorter than two
// frames still counts everywhere. Only the stream's first frame, with
// nothing to tell new connections from old ones, counts nothing.
TEST_F(MihomoTelemetry, NewConnectionsCountFromTheirFirstFrame) {
  Frame({Conn("long", 0, 0, {"up-0001"}, "l.example"), Conn("old", 900, 900, {"DIRECT"}, "o.example")});
  EXPECT_EQ(cs.TrafficTotals().TotalBytes(), 0);
  Frame({Conn("long", 100, 0, {"up-0001"}, "l.example"),
         Conn("short", 3000, 7000, {"DIRECT"}, "s.example")});
  EXPECT_EQ(cs.LiveExtra().BypassBps, 10000);
  EXPECT_EQ(cs.LiveExtra().UpstreamBps, 100);
  Frame({Conn("long", 150, 0, {"up-0001"}, "l.example")});  // "short" has closed
  auto t = cs.TrafficTotals();
  EXPECT_EQ(t.Direct.Up, 3000);
  EXPECT_EQ(t.Direct.Down, 7000);
  EXPECT_EQ(t.Upstream.Up, 150);
  EXPECT_DOUBLE_EQ(cs.SavedRatio(), 10000.0 / 10150.0);
  auto rep = cs.DomainStats(0);
  ASSERT_EQ(rep.Domains.size(), 2u);
  EXPECT_EQ(rep.Domains[0].Host, "s.example");
  EXPECT_EQ(rep.Domains[0].DownBytes, 7000);
  EXPECT_EQ(rep.Domains[0].Route, "direct");
  EXPECT_EQ(cs.LivePorts().first["port-8080"].UpBytes, 3150);

  // A frame with no time since the previous one counts nothing, not even
  // for a connection that is new in it; it is counted on from there.
  clock.now -= 1000;
  Frame({Conn("long", 150, 0, {"up-0001"}, "l.example"), Conn("same", 50, 0, {"DIRECT"}, "s.example")});
  Frame({Conn("long", 150, 0, {"up-0001"}, "l.example"), Conn("same", 80, 0, {"DIRECT"}, "s.example")});
  EXPECT_EQ(cs.TrafficTotals().Direct.Up, 3030);
}

TEST_F(MihomoTelemetry, SavedRatioWindowIsTenFrames) {
  Frame({Conn("d", 0, 0, {"DIRECT"}, "d.example"), Conn("u", 0, 0, {"up-0001"}, "u.example")});
  Frame({Conn("d", 1000, 0, {"DIRECT"}, "d.example"), Conn("u", 0, 0, {"up-0001"}, "u.example")});
  for (int i = 1; i <= 10; ++i) {
    Frame({Conn("d", 1000, 0, {"DIRECT"}, "d.example"),
           Conn("u", 1000 * i, 0, {"up-0001"}, "u.example")});
  }
  // The frame with the direct bytes has left the window.
  EXPECT_DOUBLE_EQ(cs.SavedRatio(), 0.0);
}

TEST_F(MihomoTelemetry, RejectCountedOncePerConnection) {
  for (int i = 0; i < 5; ++i) {
    Frame({Conn("r", 0, 0, {"REJECT"}, "bad.example")});
    EXPECT_EQ(cs.LiveExtra().RejectConns, 1);
  }
  EXPECT_EQ(cs.LiveExtra().RejectTotal, 1);
  Frame({Conn("r2", 0, 0, {"REJECT"}, "bad.example"), Conn("r", 0, 0, {"REJECT"}, "bad.example")});
  EXPECT_EQ(cs.LiveExtra().RejectTotal, 2);
  EXPECT_EQ(cs.LiveExtra().RejectConns, 2);
}

TEST_F(MihomoTelemetry, PortAttribution) {
  struct Case {
    std::string user, name, want;
  };
  std::vector<Case> cases = {{"alice", "port-0001", "port-0001"},
                             {"port-8080", "port-0001", "port-8080"},
                             {"port-", "go-edge-inbound", "port-"},
                             {"alice", "go-edge-inbound", ""},
                             {"", "", ""}};
  for (const auto& c : cases) {
    std::vector<ConnRaw> m = {Conn("a", 1, 1, {"DIRECT"}, "h", c.user, c.name)};
    auto f = mihomo_test::ToFrame(m, cs.Attribution());
    EXPECT_EQ(f.Entries[0].PortID, c.want) << c.user << "/" << c.name;
  }
  Frame({Conn("a", 0, 0, {"DIRECT"}, "h", "alice", "go-edge-inbound")});
  Frame({Conn("a", 10, 10, {"DIRECT"}, "h", "alice", "go-edge-inbound")});
  EXPECT_TRUE(cs.LivePorts().first.empty());
  EXPECT_EQ(cs.TrafficTotals().Direct.Up, 10);
}

// Native listeners without users report whatever user name a client sent
// (unverified), so there only the listener's name may attribute traffic.
TEST(MihomoTelemetryNative, AttributesByListenerNameOnly) {
  Clock clock;
  ConnStream cs{nullptr, clock, {}, mihomo::PortAttribution::kListenerName};
  struct Case {
    std::string user, name, want;
  };
  std::vector<Case> cases = {{"port-9999", "port-8001", "port-8001"},
                             {"port-9999", "", ""},
                             {"", "port-8001", "port-8001"}};
  for (const auto& c : cases) {
    auto f = mihomo_test::ToFrame({Conn("a", 1, 1, {"DIRECT"}, "h", c.user, c.name)},
                                 cs.Attribution());
    EXPECT_EQ(f.Entries[0].PortID, c.want) << c.user << "/" << c.name;
  }
  Feed(cs, {Conn("a", 0, 0, {"DIRECT"}, "h", "port-9999", "port-8001")});
  clock.now += 1000;
  Feed(cs, {Conn("a", 10, 10, {"DIRECT"}, "h", "port-9999", "port-8001")});
  auto ports = cs.LivePorts().first;
  EXPECT_TRUE(ports.contains("port-8001"));
  EXPECT_FALSE(ports.contains("port-9999"));
}

// Native mode: the plan keeper closes a port's connections by the IDs its
// listener's connections had in the latest frame, on one route or on all;
// connections gone from the feed are not named again.
TEST(MihomoTelemetryNative, PortConnectionIDsFromTheLatestFrame) {
  Clock clock;
  ConnStream cs{nullptr, clock, {}, mihomo::PortAttribution::kListenerName};
  auto ids = [&](std::string_view port, std::string_view route) {
    auto v = cs.PortConnectionIDs(port, route);
    std::sort(v.begin(), v.end());
    return v;
  };
  using V = std::vector<std::string>;
  Feed(cs, {Conn("a", 1, 1, {"up-0001"}, "h", "", "port-8001"),
                    Conn("b", 1, 1, {"DIRECT"}, "h", "", "port-8001"),
                    Conn("c", 1, 1, {"up-0001"}, "h", "", "port-8002"),
                    Conn("d", 1, 1, {"up-0001"}, "h", "port-8001", "")});
  EXPECT_EQ(ids("port-8001", "upstream"), (V{"a"}));
  EXPECT_EQ(ids("port-8001", ""), (V{"a", "b"}));
  EXPECT_EQ(ids("port-8002", "direct"), V{});
  clock.now += 1000;
  Feed(cs, {Conn("b", 2, 2, {"DIRECT"}, "h", "", "port-8001")});
  EXPECT_EQ(ids("port-8001", ""), (V{"b"}));
  EXPECT_EQ(ids("port-8002", ""), V{});
}

TEST_F(MihomoTelemetry, HostCapDropsLeastRecentlySeen) {
  auto frame = [](int64_t bytes, int64_t last_bytes, int skip) {
    std::vector<ConnRaw> f;
    for (int i = 0; i <= 2000; ++i) {
      if (i == skip) continue;
      f.push_back(Conn("c" + std::to_string(i), i == 2000 ? last_bytes : bytes, 0, {"DIRECT"},
                       "h" + std::to_string(i)));
    }
    return f;
  };
  Frame(frame(0, 0, -1));
  Frame(frame(10, 0, -1));  // 2000 hosts get bytes and are created
  Frame(frame(10, 5, 1));   // h1 is not seen again; h2000 is the 2001st host
  auto rep = cs.DomainStats(0);
  EXPECT_EQ(rep.Domains.size(), 2000u);
  bool has0 = false, has1 = false, has2000 = false;
  for (const auto& d : rep.Domains) {
    has0 |= d.Host == "h0";
    has1 |= d.Host == "h1";
    has2000 |= d.Host == "h2000";
  }
  EXPECT_TRUE(has0);
  EXPECT_TRUE(has2000);
  EXPECT_FALSE(has1);
}

TEST_F(MihomoTelemetry, DomainReport) {
  Frame({Conn("a", 0, 0, {"up-0001"}, "tie.example"), Conn("b", 0, 0, {"DIRECT"}, "tie.example"),
         Conn("c", 0, 0, {"res-1", "resource-pool"}, "big.example")});
  Frame({Conn("a", 10, 0, {"up-0001"}, "tie.example"), Conn("b", 0, 10, {"DIRECT"}, "tie.example"),
         Conn("c", 500, 500, {"res-1", "resource-pool"}, "big.example")});
  auto rep = cs.DomainStats(0);
  ASSERT_EQ(rep.Domains.size(), 2u);
  EXPECT_EQ(rep.Domains[0].Host, "big.example");
  EXPECT_EQ(rep.Domains[0].Route, "resource");
  EXPECT_EQ(rep.Domains[1].Host, "tie.example");
  EXPECT_EQ(rep.Domains[1].Route, "upstream");  // 10 upstream vs 10 direct
  EXPECT_EQ(rep.Totals.Resource.Up, 500);
  EXPECT_EQ(rep.Totals.Upstream.Up, 10);

  // A window starting after every byte holds nothing; one covering them all.
  EXPECT_TRUE(cs.DomainStats(clock.now + 120'000).Domains.empty());
  EXPECT_EQ(cs.DomainStats(clock.now - 60'000).Domains.size(), 2u);
  EXPECT_EQ(cs.DomainStats(clock.now - 60'000).Totals.Resource.Down, 500);

  int64_t resetAt = clock.now;
  cs.ResetDomainStats();
  rep = cs.DomainStats(0);
  EXPECT_TRUE(rep.Domains.empty());
  EXPECT_EQ(rep.Totals.TotalBytes(), 0);
  EXPECT_EQ(rep.DataSinceMs, resetAt);
  EXPECT_EQ(cs.TrafficTotals().Resource.Up, 500);  // never reset
}

TEST_F(MihomoTelemetry, WatchedPortsLiveAndClosedHosts) {
  cs.WatchPort("port-8080");
  cs.WatchPort("port-8080");
  cs.UnwatchPort("port-8080");  // still watched once
  Frame({Conn("a", 0, 0, {"DIRECT"}, "a.example"), Conn("b", 0, 0, {"up-0001"}, "b.example"),
         Conn("o", 0, 0, {"DIRECT"}, "other.example", "port-9000")});
  Frame({Conn("a", 100, 300, {"DIRECT"}, "a.example"), Conn("b", 50, 50, {"up-0001"}, "b.example"),
         Conn("o", 1, 1, {"DIRECT"}, "other.example", "port-9000")});
  auto [live, pl] = cs.PortDomains("port-8080", 0);
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].Host, "a.example");
  EXPECT_EQ(live[0].UpBps, 100);
  EXPECT_EQ(live[0].DownBps, 300);
  EXPECT_EQ(live[0].Route, "direct");
  EXPECT_EQ(live[1].Route, "upstream");
  EXPECT_EQ(pl.Connections, 2);
  EXPECT_EQ(pl.UpBytes, 150);
  EXPECT_EQ(cs.PortDomains("port-8080", 1).first.size(), 1u);
  EXPECT_TRUE(cs.PortDomains("port-9000", 0).first.empty());  // not watched

  int64_t closedAt = clock.now;
  Frame({Conn("b", 60, 50, {"up-0001"}, "b.example")});
  auto closed = cs.PortClosed("port-8080", 0);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].Host, "a.example");
  EXPECT_EQ(closed[0].UpBytes, 100);
  EXPECT_EQ(closed[0].DownBytes, 300);
  EXPECT_EQ(closed[0].Conns, 1);
  EXPECT_EQ(closed[0].Route, "direct");
  EXPECT_EQ(closed[0].LastClosedMs, closedAt);

  cs.UnwatchPort("port-8080");
  cs.UnwatchPort("port-8080");
  EXPECT_TRUE(cs.PortClosed("port-8080", 0).empty());
  Frame({});
  EXPECT_TRUE(cs.PortDomains("port-8080", 0).first.empty());
}

// Native mode: the core's own byte counters show what its snapshots missed
// (a connection that opened and closed between two of them, the last bytes
// of one that closed) as unattributed, never negative, and start again when
// the core restarts.
TEST_F(MihomoTelemetry, BytesTheSnapshotsMissedShowAsUnattributed) {
  auto frame = [&](std::vector<ConnRaw> conns, int64_t up, int64_t down) {
    model::ConnSnapshot f = mihomo_test::ToFrame(conns, cs.Attribution());
    f.UploadTotal = up;
    f.DownloadTotal = down;
    cs.HandleEntries(std::move(f));
    clock.now += 1000;
  };
  frame({Conn("a", 100, 1000, {"DIRECT"}, "x.example")}, 100, 1000);
  // "a" moves 50/500 while an 8 MB download opens and closes unseen.
  frame({Conn("a", 150, 1500, {"DIRECT"}, "x.example")}, 450, 8'001'500);
  // The connections' counters run ahead of the totals sent with them...
  frame({Conn("a", 250, 2500, {"DIRECT"}, "x.example")}, 450, 8'002'400);
  // ...and the next difference makes up for it, once.
  frame({Conn("a", 260, 2510, {"DIRECT"}, "x.example")}, 560, 8'002'610);
  // A frame without the totals changes nothing.
  frame({Conn("a", 270, 2520, {"DIRECT"}, "x.example")}, -1, -1);
  // The core restarted: its counters begin again below the last ones.
  frame({Conn("b", 40, 300, {"up-0001"}, "y.example")}, 40, 400);
  const auto t = cs.TrafficTotals();
  EXPECT_EQ(t.Direct.Up, 50 + 100 + 10 + 10);
  EXPECT_EQ(t.Direct.Down, 500 + 1000 + 10 + 10);
  EXPECT_EQ(t.Upstream.Up, 40);
  EXPECT_EQ(t.Unattributed.Up, 300);
  EXPECT_EQ(t.Unattributed.Down, 8'000'000 + 100 + 100);
  EXPECT_EQ(cs.DomainStats(0).Totals.Unattributed.Total(), 300 + 8'000'200);
  // No port claims them: the port's own figures hold only its connections.
  auto by_port = cs.PortRouteTotals();
  EXPECT_EQ(by_port[""].Unattributed.Total(), 300 + 8'000'200);
  EXPECT_EQ(by_port["port-8080"].Unattributed.Total(), 0);
}

ConnRaw Relayed(std::string id, int64_t up, int64_t down, std::vector<std::string> chains,
                std::string host, uint16_t source_port, std::string ip = "") {
  ConnRaw c = Conn(std::move(id), up, down, std::move(chains), std::move(host));
  c.Metadata.SourcePort = source_port;
  c.Metadata.DestinationIP = std::move(ip);
  return c;
}

mihomo::RelayedBytes Report(uint64_t id, std::string host, uint16_t core_port, int64_t up,
                            int64_t down, bool closed, std::string port = "port-8080") {
  mihomo::RelayedBytes r;
  r.port_id = std::move(port);
  r.host = std::move(host);
  r.conn_id = id;
  r.core_port = core_port;
  r.up = up;
  r.down = down;
  r.closed = closed;
  r.total_up = up;
  r.total_down = down;
  return r;
}

// In edge mode the bytes come from the edge's reports only, each under the
// route the core gave that very connection, or "unattributed".
class EdgeAccounting : public MihomoTelemetry {
 protected:
  void SetUp() override { cs.SetEdgeAccounting(true); }
  std::vector<std::string> Account(std::vector<mihomo::RelayedBytes> batch) {
    return cs.AccountRelayed(batch);
  }
  int64_t HostBytes(const std::string& host) {
    for (const auto& d : cs.DomainStats(0).Domains) {
      if (d.Host == host) return d.UpBytes + d.DownBytes;
    }
    return -1;
  }
};

TEST_F(EdgeAccounting, EveryReportCountsOnceUnderItsOwnConnectionsRoute) {
  Frame({});
  // A long download the core lists twice: the frames' own bytes are not
  // counted; the edge's progress and closing reports are, under the route
  // the core listed for that source port.
  Frame({Relayed("a", 10, 1000, {"DIRECT"}, "big.example", 40001)});
  EXPECT_EQ(Account({Report(1, "big.example", 40001, 10, 3000, false)}),
            (std::vector<std::string>{"direct"}));
  Frame({Relayed("a", 10, 9000, {"DIRECT"}, "big.example", 40001)});
  EXPECT_EQ(Account({Report(1, "big.example", 40001, 0, 7000, true)}),
            (std::vector<std::string>{"direct"}));
  // A connection that opened and closed between two frames: unattributed,
  // counted in full. One to an address the client gave is counted under it.
  // One through a chain naming no class stays "unknown".
  Frame({Relayed("b", 0, 0, {"up-0001"}, "", 40003, "192.0.2.8"),
         Relayed("c", 0, 0, {"mystery"}, "odd.example", 40004)});
  EXPECT_EQ(Account({Report(2, "short.example", 40002, 100, 8'000'000, true),
                     Report(3, "192.0.2.8", 40003, 5, 50, true),
                     Report(4, "odd.example", 40004, 1, 1, true)}),
            (std::vector<std::string>{"unattributed", "upstream", "unknown"}));

  const auto t = cs.TrafficTotals();
  EXPECT_EQ(t.Direct.Up, 10);
  EXPECT_EQ(t.Direct.Down, 10000);
  EXPECT_EQ(t.Unattributed.Total(), 8'000'100);
  EXPECT_EQ(t.Upstream.Total(), 55);
  EXPECT_EQ(t.Unknown.Total(), 2);
  auto [ports, n] = cs.LivePorts();
  EXPECT_EQ(ports["port-8080"].UpBytes, 10 + 100 + 5 + 1);
  EXPECT_EQ(ports["port-8080"].DownBytes, 10000 + 8'000'000 + 50 + 1);
  EXPECT_EQ(HostBytes("big.example"), 10010);
  EXPECT_EQ(HostBytes("short.example"), 8'000'100);
  EXPECT_EQ(HostBytes("192.0.2.8"), 55);
  const auto rep = cs.DomainStats(0);
  EXPECT_EQ(rep.Totals.Unattributed.Total(), 8'000'100);
  for (const auto& d : rep.Domains) {
    if (d.Host == "192.0.2.8") {
      EXPECT_EQ(d.Route, "upstream");
    }
    if (d.Host == "short.example") {
      EXPECT_EQ(d.Route, "unattributed");
    }
  }
}

TEST_F(EdgeAccounting, ProgressWaitsForTheCoresListingAndAMismatchIsNotAJoin) {
  Frame({});
  // Progress before the core listed the connection waits for it, then goes
  // under the route the core gives.
  EXPECT_EQ(Account({Report(1, "slow.example", 40010, 50, 500, false)}),
            (std::vector<std::string>{"unattributed"}));
  EXPECT_EQ(cs.TrafficTotals().TotalBytes(), 0);
  Frame({Relayed("a", 0, 0, {"up-0001"}, "slow.example", 40010)});
  Account({Report(1, "slow.example", 40010, 0, 100, true)});
  EXPECT_EQ(cs.TrafficTotals().Upstream.Total(), 650);

  // The same source port listed for another host (a reused port) is not
  // this connection; nor is another port's connection.
  Frame({Relayed("b", 0, 0, {"DIRECT"}, "other.example", 40020),
         Conn("c", 0, 0, {"DIRECT"}, "x.example", "port-9090")});
  EXPECT_EQ(Account({Report(2, "mine.example", 40020, 1, 1, true)}),
            (std::vector<std::string>{"unattributed"}));
  // A closing report with bytes still waiting and no listing: unattributed.
  Account({Report(3, "never.example", 40030, 7, 7, false)});
  Account({Report(3, "never.example", 40030, 1, 1, true)});
  EXPECT_EQ(cs.TrafficTotals().Unattributed.Total(), 2 + 16);
  EXPECT_EQ(cs.TrafficTotals().Direct.Total(), 0);
}

// A connection the core never listed takes the route the configured rules
// give it; the core's own listing still wins where there is one, and what
// the rules cannot tell stays unattributed.
TEST_F(EdgeAccounting, UnlistedConnectionsTakeTheRouteTheirPortsRulesGive) {
  mihomo::RoutePlan plan;
  plan.subRules["p-8080"] = {"DOMAIN,blocked.example,REJECT", "DOMAIN-SUFFIX,near.example,DIRECT",
                             "IP-CIDR,198.51.100.0/24,res-a,no-resolve",
                             "GEOIP,CN,DIRECT", "MATCH,up-0001"};
  plan.subRules["p-9090"] = {"MATCH,DIRECT"};
  plan.rules = {"SUB-RULE,(IN-USER,port-8080),p-8080", "SUB-RULE,(IN-USER,port-9090),p-9090",
                "MATCH,REJECT"};
  cs.SetRoutes(mihomo::RouteDecider::Compile(plan));
  Frame({});
  Frame({Relayed("a", 0, 0, {"up-0001"}, "www.near.example", 40200)});
  auto closing = [](mihomo::RelayedBytes r, uint16_t dst) {
    r.dst_port = dst;
    return r;
  };
  // Progress that waited for a listing that never came goes, with the rest,
  // under the rules' route when the connection closes.
  Account({closing(Report(1, "a.near.example", 40201, 10, 90, false), 443)});
  EXPECT_EQ(Account({closing(Report(1, "a.near.example", 40201, 0, 900, true), 443),
                     closing(Report(2, "198.51.100.7", 40202, 5, 5, true), 443),
                     closing(Report(3, "blocked.example", 40203, 20, 0, true), 80),
                     closing(Report(4, "x.example", 40204, 1, 1, true), 80),
                     closing(Report(5, "x.example", 40205, 3, 3, true, "port-9090"), 80),
                     // listed by the core: its route, whatever the rules say
                     closing(Report(6, "www.near.example", 40200, 7, 7, true), 443)}),
            (std::vector<std::string>{"direct", "resource", "reject", "unattributed", "direct",
                                      "upstream"}));
  const auto t = cs.TrafficTotals();
  EXPECT_EQ(t.Direct.Total(), 1000 + 6);
  EXPECT_EQ(t.Resource.Total(), 10);
  EXPECT_EQ(t.Reject.Total(), 20);
  EXPECT_EQ(t.Unattributed.Total(), 2);
  EXPECT_EQ(t.Upstream.Total(), 14);
  EXPECT_EQ(HostBytes("a.near.example"), 1000);
}

TEST_F(EdgeAccounting, ClosedHostsOfAWatchedPortComeFromTheReports) {
  cs.WatchPort("port-8080");
  Frame({});
  Frame({Relayed("a", 10, 10, {"DIRECT"}, "w.example", 40100)});
  Account({Report(1, "w.example", 40100, 30, 40, true)});
  Frame({});  // the core drops it; no second count from the frames
  auto closed = cs.PortClosed("port-8080", 10);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].Host, "w.example");
  EXPECT_EQ(closed[0].UpBytes, 30);
  EXPECT_EQ(closed[0].DownBytes, 40);
  EXPECT_EQ(closed[0].Conns, 1);
  EXPECT_EQ(closed[0].Route, "direct");
}

TEST_F(EdgeAccounting, PortTotalsByRouteOverTheBillingWindowsAndSinceAReset) {
  Frame({});
  Frame({Relayed("a", 0, 0, {"up-0001"}, "paid.example", 41000)});
  Account({Report(1, "paid.example", 41000, 100, 1000, false)});
  Account({Report(2, "quick.example", 41001, 1, 9, true)});
  auto t = cs.PortTotals().at("port-8080");
  EXPECT_EQ(t.Today.Upstream.Total(), 1100);
  EXPECT_EQ(t.Last24h.Unattributed.Total(), 10);
  EXPECT_EQ(t.SinceReset.TotalBytes(), 1110);

  // Two days later: out of today and the last 24 hours, still in the week.
  clock.now += 48 * 3600 * 1000;
  Frame({Relayed("a", 0, 0, {"up-0001"}, "paid.example", 41000)});
  Account({Report(1, "paid.example", 41000, 0, 500, true)});
  t = cs.PortTotals().at("port-8080");
  EXPECT_EQ(t.Today.TotalBytes(), 500);
  EXPECT_EQ(t.Last24h.TotalBytes(), 500);
  EXPECT_EQ(t.Last7d.TotalBytes(), 1610);
  EXPECT_EQ(t.Last7d.Upstream.Total(), 1600);

  cs.ResetPortTotals("port-8080");
  Account({Report(3, "quick.example", 41002, 2, 3, true)});
  t = cs.PortTotals().at("port-8080");
  EXPECT_EQ(t.SinceReset.TotalBytes(), 5);
  EXPECT_EQ(t.ResetAtMs, clock.now);
  EXPECT_EQ(t.Last7d.TotalBytes(), 1615) << "a reset leaves the windows alone";

  // A week on, the first day has left the week.
  clock.now += 6 * 24 * 3600 * 1000;
  EXPECT_EQ(cs.PortTotals().at("port-8080").Last7d.TotalBytes(), 505);
}

TEST(MihomoDominantRoute, Table) {
  using A = mihomo::RouteCounts;
  EXPECT_EQ(mihomo::dominantRoute(A{}, A{}), "unknown");
  EXPECT_EQ(mihomo::dominantRoute(A{0, 0, 5, 5, 0}, A{}), "direct");
  EXPECT_EQ(mihomo::dominantRoute(A{0, 0, 0, 0, 0}, A{0, 1, 1, 0, 0}), "resource");
  EXPECT_EQ(mihomo::dominantRoute(A{0, 0, 0, 0, 1}, A{9, 0, 0, 0, 0}), "unknown");
  EXPECT_EQ(mihomo::dominantRoute(A{0, 0, 1, 0, 0, 2}, A{}), "unattributed");
}

TEST_F(MihomoTelemetry, SnapshotQueueDropsOldest) {
  for (int i = 0; i < 20; ++i) Frame({Conn("c" + std::to_string(i), 0, 0, {"DIRECT"}, "h")});
  EXPECT_EQ(cs.Snapshots().Size(), 16u);
  auto first = cs.Snapshots().TryPop();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Entries[0].ID, "c4");
}

TEST(MihomoTelemetryFeed, FramesAndReconnectDelays) {
  mihomo_test::ScriptServer srv;
  srv.SetFeed("/connections",
              mihomo_test::WsScript{
                  .messages = {R"({"connections":[{"id":"a","upload":1,"download":2,"chains":)"
                               R"(["DIRECT"],"metadata":{"host":"h","inboundUser":"port-0001",)"
                               R"("sourcePort":"5000","destinationPort":443}}]})",
                               R"({"connections":null})"},
                  .interval = 5ms,
                  .close_after = true});
  mihomo::ApiClient api("http://" + srv.addr(), "");
  mihomo_test::LogCapture logs;
  ConnStream cs(&api, core::SystemClock(), {.reconnect_first = 10ms, .reconnect_cap = 60ms});
  std::stop_source ss;
  std::thread run([&] { cs.Run(ss.get_token()); });
  ASSERT_TRUE(test_support::Eventually(
      [&] { return logs.Matching("[mihomo/connstream] disconnected:").size() >= 5; }));
  ss.request_stop();
  run.join();
  auto lines = logs.Matching("[mihomo/connstream] disconnected:");
  // Each reconnect delivered frames, so the delay restarts at 10ms every time.
  for (const auto& l : lines) EXPECT_TRUE(l.ends_with("— retry in 10ms")) << l;
  EXPECT_GT(cs.LastFrameAt(), 0);
  EXPECT_GE(cs.Snapshots().Size(), 2u);

  // A controller that refuses the feed: the delays grow and stop doubling at the cap.
  srv.SetFeed("/connections", mihomo_test::WsScript{.reject_status = 401});
  mihomo_test::LogCapture logs2;
  ConnStream cs2(&api, core::SystemClock(), {.reconnect_first = 10ms, .reconnect_cap = 60ms});
  std::stop_source ss2;
  std::thread run2([&] { cs2.Run(ss2.get_token()); });
  ASSERT_TRUE(test_support::Eventually(
      [&] { return logs2.Matching("[mihomo/connstream] disconnected:").size() >= 6; }));
  ss2.request_stop();
  run2.join();
  auto l2 = logs2.Matching("[mihomo/connstream] disconnected:");
  std::vector<std::string> want = {"10ms", "20ms", "40ms", "80ms", "80ms"};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(l2[i].ends_with("retry in " + want[i])) << l2[i];
  }
  EXPECT_NE(l2[0].find("bad handshake"), std::string::npos) << l2[0];
}

}  // namespace

namespace {

TEST(MihomoFeedMessages, ConnectionsDecoding) {
  constexpr auto kUser = mihomo::PortAttribution::kUserThenName;
  auto ok = mihomo::ParseConnectionEntries(
      R"J({"connections":[{"id":"a\"b","chains":["x","y"],"upload":1e3,"download":18446744073709551615,)J"
      R"J("metadata":{"host":"h\u00e9","sourcePort":"5000","destinationPort":443,)J"
      R"J("extra":{"host":"nested","list":[{"inboundUser":"no"}]},"inboundUser":"port-0001"},)J"
      R"J("rule":"Match","rulePayload":""},{"id":"c2"}],"memory":0})J",
      0, kUser);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  ASSERT_EQ(ok->Entries.size(), 2u);
  const auto& a = ok->Entries[0];
  EXPECT_EQ(a.ID, "a\"b");
  EXPECT_EQ(std::vector<std::string>(a.Chains.begin(), a.Chains.end()),
            (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(a.Upload, 1000);
  EXPECT_EQ(a.Download, INT64_MAX);
  EXPECT_EQ(a.Host, "h\xc3\xa9");
  EXPECT_EQ(a.SourcePort, 5000);
  EXPECT_EQ(a.PortID, "port-0001");
  EXPECT_EQ(a.Rule, "Match");
  EXPECT_EQ(ok->Entries[1].ID, "c2");

  for (const char* empty : {R"({"connections":null})", "{}", R"({"connections":[]})"}) {
    auto r = mihomo::ParseConnectionEntries(empty, 0, kUser);
    ASSERT_TRUE(r.has_value()) << empty;
    EXPECT_TRUE(r->Entries.empty());
  }
  // The windowed reader (window 1) must refuse what a whole parse refuses,
  // a list in a second value glued after the root among them.
  for (const char* bad : {R"({"connections":{}})", R"({"connections":[1]})",
                          R"({"connections":[[]]})", "[]", "5", "", R"({"connections":[)",
                          R"({"connections":8}{"connections":[{"id":"x"}]})",
                          R"({"connections":[]} {"connections":[{"id":"x"}]})"}) {
    for (size_t window : {mihomo::kConnListWindow, size_t{1}}) {
      auto r = mihomo::ParseConnectionEntries(bad, 0, kUser, window);
      ASSERT_FALSE(r.has_value()) << bad << " window " << window;
      EXPECT_TRUE(r.error().Text().starts_with("decode feed message: ")) << r.error().Text();
    }
  }
}

// The core's own counters come with the frame, whichever way the list is
// read; a message without them says so.
TEST(MihomoFeedMessages, CoreTotalsComeWithTheFrame) {
  const std::string msg =
      R"({"downloadTotal":9120,"uploadTotal":1830,"connections":[{"id":"a","upload":1},)"
      R"({"id":"b","upload":2}],"memory":0})";
  for (size_t window : {mihomo::kConnListWindow, size_t{1}}) {
    auto f = mihomo::ParseConnectionEntries(msg, 0, mihomo::PortAttribution::kListenerName, window);
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    EXPECT_EQ(f->Entries.size(), 2u);
    EXPECT_EQ(f->UploadTotal, 1830) << window;
    EXPECT_EQ(f->DownloadTotal, 9120) << window;
  }
  auto none = mihomo::ParseConnectionEntries(R"({"connections":null,"downloadTotal":"x"})", 0,
                                             mihomo::PortAttribution::kListenerName);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->UploadTotal, -1);
  EXPECT_EQ(none->DownloadTotal, -1);
}

}  // namespace
