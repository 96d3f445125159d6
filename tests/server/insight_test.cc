// The dashboard routes (overview, statistics, audit, live feeds) and the
// auto-bypass routes through the real TLS server over the fakes.
#include <boost/json.hpp>

#include "common/json_read.h"
#include "common/log.h"
#include "common/text.h"
#include "harness.h"
#include "metrics/instruments.h"
#include "server/insight.h"
#include "support/test_support.h"

namespace {

using testing_server::Client;
using testing_server::Harness;
using testing_server::RawTLS;
namespace json = boost::json;
using namespace std::chrono_literals;

// Bad JSON marks the test as failed and yields a null value. EXPECT is needed here because a fatal
// ASSERT cannot be used in a function that returns a value.
json::value J(const std::string& s) {
  auto v = common::ParseJSON(s);
  EXPECT_TRUE(v) << s;
  return v ? *v : json::value();
}

constexpr int64_t kNow = 1893585600000;  // 2030-01-02T12:00:00Z
// Milliseconds in a minute, so 1440 * kMin is one day.
constexpr int64_t kMin = 60000;

// The window functions share a signature, so one table drives them all. The two stats windows fall
// back to 24h, but their lists differ: 1h is valid for the route series and becomes 24h in
// statsWindow.
TEST(InsightHelpers, WindowsFallBackOutsideTheirLists) {
  struct Case {
    server::Window (*fn)(std::string_view, int64_t);
    const char* in;
    const char* range;
    int64_t ago;
  } cases[] = {
      {server::statsWindow, "7d", "7d", 7 * 1440 * kMin},
      {server::statsWindow, "30d", "24h", 1440 * kMin},
      {server::statsWindow, "1h", "24h", 1440 * kMin},
      {server::statsWindow, "", "24h", 1440 * kMin},
      {server::routeSeriesWindow, "1h", "1h", 60 * kMin},
      {server::routeSeriesWindow, "7d", "7d", 7 * 1440 * kMin},
      {server::routeSeriesWindow, "10m", "24h", 1440 * kMin},
      {server::domainWindow, "1m", "1m", kMin},
      {server::domainWindow, "10m", "10m", 10 * kMin},
      {server::domainWindow, "1h", "1h", 60 * kMin},
      {server::domainWindow, "24h", "24h", 1440 * kMin},
  };
  for (const auto& c : cases) {
    auto w = c.fn(c.in, kNow);
    EXPECT_EQ(w.range, c.range) << c.in;
    EXPECT_EQ(w.since, kNow - c.ago) << c.in;
  }
  // The domain window falls back to everything since 0, not to 24h. Even 7d, which the other two
  // accept, lands here.
  for (const char* in : {"7d", "", "forever"}) {
    auto w = server::domainWindow(in, kNow);
    EXPECT_EQ(w.range, "cumulative");
    EXPECT_EQ(w.since, 0);
  }
}

// One leading v is dropped and the rest must match 1.19.3 exactly, so a second v or a suffix such
// as -minicore fails. A core that is not running does not count as pinned, whatever its version.
TEST(InsightHelpers, PinnedVersionIgnoresTheLeadingV) {
  struct Case {
    bool running;
    const char* version;
    bool want;
  } cases[] = {{true, "v1.19.3", true},   {true, "1.19.3", true},  {false, "v1.19.3", false},
               {true, "v1.19.2", false},  {true, "v1.19.3-minicore", false},
               {true, "vv1.19.3", false}, {true, "", false}};
  for (const auto& c : cases) {
    model::MihomoStatus st;
    st.Running = c.running;
    st.Version = c.version;
    EXPECT_EQ(server::mihomoPinned(st), c.want) << c.version << " running=" << c.running;
  }
}

class InsightTest : public ::testing::Test {
 protected:
  // The login runs first, while the API still has its own clock; afterwards the API's time is
  // fixed at kNow. Sessions use the harness's separate clock, so the cookie is not affected by the
  // jump to 2030.
  InsightTest() : c_(h_.LoggedIn()) {
    h_.api->mutable_env().clock = &clock_;
  }
  std::vector<std::string> audit() {
    std::vector<std::string> out;
    for (const auto& e : h_.store.Audit()) {
      // The fixture's own login leaves an entry, which is skipped so that tests can compare the
      // whole list.
      if (e.Action != "login") out.push_back(e.Action + " " + e.Detail);
    }
    return out;
  }
  std::vector<std::string> calls() {
    // Provider reloads run as background jobs. Without the wait a reload could be missed here and
    // show up in the next list instead. Clearing the log afterwards makes each call return what
    // happened since the one before.
    h_.WaitJobs();
    auto c = h_.log.Calls();
    h_.log.Clear();
    return c;
  }
  model::Port SeedPort(int number) {
    model::Port p;
    p.PortNumber = number;
    p.UpstreamID = "up-1";
    p.ProfileID = "prof-1";
    p.AuthMode = "open";
    p.Enabled = true;
    // Writing straight to the store skips the API, so seeding adds no audit entry. The returned
    // record carries the ID the store assigned, which the tests need for their URLs.
    return *h_.store.UpsertPort(p);
  }

  // Declared before the harness, and so destroyed after it, because the API keeps a pointer to
  // this clock. The client comes last since it needs a running server.
  core::FakeClock clock_{core::Clock::WallTime(std::chrono::milliseconds(kNow))};
  Harness h_;
  std::unique_ptr<Client> c_;
};

TEST_F(InsightTest, SeriesAverageEachMinutePerSecondAndHonourTheirWindows) {
  // The rows are placed to separate the windows: those at m and m + kMin are inside the last hour,
  // the one 120 minutes back is only inside 24h and 7d, and the one three days back only inside
  // 7d.
  const int64_t m = kNow - 10 * kMin;
  ASSERT_TRUE(h_.store.InsertRouteBandwidth({{m, "direct", 600, 0},
                                             {m, "upstream", 0, 1200},
                                             {m + kMin, "bogus", 29, 31},
                                             {m + kMin, "unattributed", 60, 60},
                                             {kNow - 120 * kMin, "resource", 60, 60},
                                             {kNow - 3 * 1440 * kMin, "reject", 60, 0}}));
  auto bw = c_->Do("GET", "/api/stats/bw?range=1h");  // not a bandwidth range: 24 hours
  ASSERT_EQ(bw.status, 200) << bw.body;
  // Routes are summed per minute, divided by 60 and rounded to the nearest whole number. At m +
  // kMin, up is 29 + 60 = 89 bytes, which gives 1, and down is 31 + 60 = 91, which gives 2.
  EXPECT_EQ(bw.body, "[{\"ts\":" + std::to_string(kNow - 120 * kMin) +
                         ",\"up\":1,\"down\":1},{\"ts\":" + std::to_string(m) +
                         ",\"up\":10,\"down\":20},{\"ts\":" + std::to_string(m + kMin) +
                         ",\"up\":1,\"down\":2}]\n");
  EXPECT_EQ(J(c_->Do("GET", "/api/stats/bw?range=7d").body).as_array().size(), 4u);

  // Here 1h is a valid range, so the row from 120 minutes ago drops out and two points remain.
  auto rs = J(c_->Do("GET", "/api/stats/route-series?range=1h").body).as_array();
  ASSERT_EQ(rs.size(), 2u);
  // Up and down are added together per route: direct is 600 / 60 = 10 and upstream 1200 / 60 = 20.
  // Routes without traffic in that minute are still listed, at zero.
  EXPECT_EQ(rs[0], J(R"({"ts":)" + std::to_string(m) +
                     R"(,"direct":10,"resource":0,"upstream":20,"reject":0,"unknown":0,)"
                     R"("unattributed":0})"));
  // A route name the server does not know is counted under "unknown" rather than dropped.
  EXPECT_EQ(rs[1].at("unknown"), 1);  // (29 + 31 + 30) / 60
  EXPECT_EQ(rs[1].at("unattributed"), 2);  // bytes the core never routed stay apart
  EXPECT_EQ(J(c_->Do("GET", "/api/stats/route-series?range=bogus").body).as_array().size(), 3u);
  EXPECT_EQ(J(c_->Do("GET", "/api/stats/route-series?range=7d").body).as_array().size(), 4u);
}

TEST_F(InsightTest, SummaryCountsSavedBytesAgainstMeteredOnes) {
  h_.mihomo.SetSavedRatio(0.25);
  // Rejected bytes belong to the total but are neither saved nor metered. With nothing else
  // stored, the ratio has no bytes to divide by and must come out as 0.
  ASSERT_TRUE(h_.store.InsertRouteBandwidth({{kNow - kMin, "reject", 500, 500}}));
  auto only_reject = J(c_->Do("GET", "/api/stats/summary?range=30d").body);
  EXPECT_EQ(only_reject.at("range"), "24h");
  EXPECT_EQ(only_reject.at("sinceMs"), kNow - 1440 * kMin);
  EXPECT_EQ(only_reject.at("savedRatio"), 0);
  EXPECT_EQ(only_reject.at("totalBytes"), 1000);
  // This figure comes from the core's live value, not from the stored rows, so it stays 0.25 while
  // the stored ratio is 0.
  EXPECT_EQ(only_reject.at("liveSavedRatio"), 0.25);

  ASSERT_TRUE(h_.store.InsertRouteBandwidth({{kNow - kMin, "direct", 100, 200},
                                             {kNow - 2 * kMin, "resource", 0, 300},
                                             {kNow - 3 * kMin, "upstream", 150, 50},
                                             {kNow - 2 * 1440 * kMin, "upstream", 0, 999}}));
  auto s = J(c_->Do("GET", "/api/stats/summary").body);
  // Saved is direct plus resource, 300 + 300 = 600, and metered is upstream, 150 + 50 = 200, so
  // the ratio is 600 / 800 = 0.75. The total adds the 1000 rejected bytes: 1800. The 999 bytes
  // from two days ago are outside 24h.
  EXPECT_EQ(s.at("savedBytes"), 600);
  EXPECT_EQ(s.at("upstreamBytes"), 200);
  EXPECT_EQ(s.at("totalBytes"), 1800);
  EXPECT_EQ(s.at("savedRatio"), 0.75);
  EXPECT_EQ(s.at("routes").at("direct"), J(R"({"up":100,"down":200})"));
  // Reports the accounting dropped are shown, not hidden in the totals.
  metrics::Global().accounting_reports_lost.Add(3);
  metrics::Global().accounting_bytes_lost.Add(4096);
  auto lossy = J(c_->Do("GET", "/api/stats/summary").body);
  // These counters are global to the process and other tests may have raised them, so the check is
  // on the growth since the earlier answer, not on absolute values.
  EXPECT_EQ(lossy.at("lostReports").as_int64(), s.at("lostReports").as_int64() + 3);
  EXPECT_EQ(lossy.at("lostBytes").as_int64(), s.at("lostBytes").as_int64() + 4096);
  auto week = J(c_->Do("GET", "/api/stats/summary?range=7d").body);
  EXPECT_EQ(week.at("range"), "7d");
  // The week takes in the older row as well: 200 + 999.
  EXPECT_EQ(week.at("upstreamBytes"), 1199);
}

TEST_F(InsightTest, StoreFailuresAnswerTheGeneric500) {
  // These three faults are enough to make all four routes fail. The store's own text, "disk I/O
  // error", must not reach the client.
  for (const char* op : {"QueryRouteSeries", "QueryRouteSummary", "ListAudit"}) {
    h_.store.FailOn(op, core::Error("disk I/O error"));
  }
  for (const char* path :
       {"/api/stats/bw", "/api/stats/route-series", "/api/stats/summary", "/api/audit"}) {
    auto r = c_->Do("GET", path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body, "{\"error\":\"internal server error\",\"code\":\"internal\"}\n") << path;
  }
}

TEST_F(InsightTest, OverviewFillsEveryKeyAndSurvivesListFailures) {
  h_.mihomo.SetStatus(model::MihomoStatus{});  // no core yet
  auto empty = J(c_->Do("GET", "/api/overview").body);
  EXPECT_EQ(empty.at("system").at("mihomoStatus"), "stopped");
  EXPECT_EQ(empty.at("system").at("appVersion"), "dev");
  // The descriptor figures come from the real process and differ between machines, so they are
  // only required to be above zero.
  EXPECT_GT(empty.at("system").at("fdLimit").as_int64(), 0);
  EXPECT_GT(empty.at("system").at("fdInUse").as_int64(), 0);
  EXPECT_EQ(empty.at("system").at("shards"), 1);

  SeedPort(3001);
  SeedPort(3002);
  // The same struct is saved four times without an ID, and each save adds a new record. That gives
  // four upstreams: one online, one offline and two that count as checking.
  model::Upstream u;
  u.Name = "a";
  u.Host = "h";
  u.Port = 1;
  u.Status = "online";
  ASSERT_TRUE(h_.store.UpsertUpstream(u));
  u.Status = "offline";
  ASSERT_TRUE(h_.store.UpsertUpstream(u));
  // Just added (the API's "unknown") or between its first check and the
  // answer: neither counts as online, both as checking.
  u.Status = "unknown";
  ASSERT_TRUE(h_.store.UpsertUpstream(u));
  u.Status = "checking";
  ASSERT_TRUE(h_.store.UpsertUpstream(u));
  ASSERT_TRUE(h_.store.SetSetting("direct-all-config", R"({"enable":true})"));
  model::LiveStats live;
  live.UpBps = 11;
  live.DownBps = 22;
  live.Connections = 3;
  live.RejectTotal = 7;
  // Live figures are keyed by port number, not by stored ID. The last field marks the port active,
  // so one of the two seeded ports counts in activePorts, although the second has bytes on record.
  live.PerPort["port-3001"] = {1, 2, 3, 4, 1, true};
  live.PerPort["port-3002"] = {0, 0, 9, 9, 0, false};
  h_.mihomo.SetLive(live);
  // The fields are filled by position. The differing values 42, 4, 300 and 8000 make a mix-up
  // between uptime, restarts, window and delay show in the checks below.
  h_.mihomo.SetStatus({true, "running", "v1.19.3", 42, 1234, true, 4, 300, true, 8000});
  h_.mihomo.SetSavedRatio(0.5);
  model::ReportHealth rh;
  rh.Stalled = true;
  rh.Reason = "x";
  h_.mihomo.SetReportHealth(rh);

  auto o = J(c_->Do("GET", "/api/overview").body);
  const auto& s = o.at("system");
  EXPECT_EQ(s.at("mihomoVersion"), "v1.19.3");
  EXPECT_EQ(s.at("mihomoPinned"), true);
  EXPECT_EQ(s.at("mihomoStatus"), "running");
  EXPECT_EQ(s.at("uptimeSec"), 42);
  EXPECT_EQ(s.at("mihomoRestarts"), 4);
  EXPECT_EQ(s.at("mihomoRestartWindowSec"), 300);
  EXPECT_EQ(s.at("mihomoCrashLoop"), true);
  EXPECT_EQ(s.at("mihomoRestartDelayMs"), 8000);
  EXPECT_EQ(s.at("totalPorts"), 2);
  EXPECT_EQ(s.at("activePorts"), 1);
  EXPECT_EQ(s.at("totalUpstreams"), 4);
  EXPECT_EQ(s.at("onlineUpstreams"), 1);
  EXPECT_EQ(s.at("checkingUpstreams"), 2);
  EXPECT_EQ(s.at("remoteAccess"), true);  // the default config has no panel address
  EXPECT_EQ(s.at("directAll"), true);
  EXPECT_EQ(o.at("totalUpBps"), 11);
  EXPECT_EQ(o.at("totalDownBps"), 22);
  EXPECT_EQ(o.at("totalConnections"), 3);
  EXPECT_EQ(o.at("savedBypassRatio"), 0.5);
  EXPECT_EQ(o.at("rejectConnections"), 7);
  EXPECT_EQ(o.at("report").at("stalled"), true);

  // The data is still in the store, so the zeros and the false below come from the failed reads:
  // the overview answers 200 with defaults instead of failing as a whole.
  h_.store.FailOn("ListPorts", core::Error("boom"));
  h_.store.FailOn("ListUpstreams", core::Error("boom"));
  h_.store.FailOn("GetSetting", core::Error("boom"));
  auto degraded = c_->Do("GET", "/api/overview");
  ASSERT_EQ(degraded.status, 200);
  EXPECT_EQ(J(degraded.body).at("system").at("totalPorts"), 0);
  EXPECT_EQ(J(degraded.body).at("system").at("directAll"), false);
}

TEST_F(InsightTest, DomainsReportTheAppliedRangeAndResetWritesNoAudit) {
  auto r = c_->Do("GET", "/api/stats/domains?range=1y");
  ASSERT_EQ(r.status, 200);
  auto rep = J(r.body);
  // The answer names the range that was applied, not the "1y" that was asked for, so a client can
  // tell that its choice was not honoured.
  EXPECT_EQ(rep.at("range"), "cumulative");
  EXPECT_EQ(rep.at("domains"), json::array());
  EXPECT_EQ(J(c_->Do("GET", "/api/stats/domains?range=10m").body).at("range"), "10m");
  // The number after the colon is the start of the window handed to the core: 0 for cumulative,
  // and ten minutes before the fixed clock for 10m.
  EXPECT_EQ(calls(), (std::vector<std::string>{"DomainStats:0",
                                               "DomainStats:" + std::to_string(kNow - 10 * kMin)}));
  auto reset = c_->Do("POST", "/api/stats/domains/reset");
  EXPECT_EQ(reset.status, 204);
  EXPECT_EQ(calls(), std::vector<std::string>{"ResetDomainStats"});
  // Unlike the reset of a port's totals, this one leaves no trace in the audit list.
  EXPECT_TRUE(audit().empty());
}

TEST_F(InsightTest, PortsCarryTheirTotalsByRouteAndTheOperatorResetsOne) {
  const model::Port p = SeedPort(3001);
  SeedPort(3002);
  model::PortTotals t;
  t.Today.Direct = {10, 20};
  t.Last24h.Direct = {10, 20};
  t.Last24h.Unattributed = {1, 2};
  t.Last7d.Upstream = {300, 400};
  t.SinceReset.Upstream = {5, 6};
  t.ResetAtMs = 1234;
  // The core keys totals by "port-" and the port number, while the API's URLs use the stored ID.
  // The server has to translate between the two, both when listing and when resetting.
  h_.mihomo.SetPortTotals({{"port-3001", t}});
  auto ports = J(c_->Do("GET", "/api/ports").body).as_array();
  ASSERT_EQ(ports.size(), 2u);
  const auto& tot = ports[0].at("totals");
  EXPECT_EQ(tot.at("today").at("direct").at("down"), 20);
  EXPECT_EQ(tot.at("last24h").at("unattributed").at("up"), 1);
  EXPECT_EQ(tot.at("last7d").at("upstream").at("down"), 400);
  EXPECT_EQ(tot.at("sinceReset").at("upstream").at("up"), 5);
  EXPECT_EQ(tot.at("resetAtMs"), 1234);
  // A port that moved nothing still lists every window, at zero.
  EXPECT_EQ(ports[1].at("totals").at("last7d").at("direct").at("up"), 0);

  auto reset = c_->Do("POST", "/api/ports/" + p.ID + "/totals/reset");
  EXPECT_EQ(reset.status, 204) << reset.body;
  auto called = calls();
  // The log has not been cleared since the listing above, so the entry is searched for instead of
  // comparing the whole list.
  EXPECT_NE(std::find(called.begin(), called.end(), "ResetPortTotals:port-3001"), called.end());
  EXPECT_EQ(audit(), std::vector<std::string>{"port.totals.reset id=" + p.ID});
  EXPECT_EQ(c_->Do("POST", "/api/ports/nope/totals/reset").status, 404);
}

TEST_F(InsightTest, AuditListsNewestFirstCappedAt200) {
  for (int i = 0; i < 205; i++) {
    // All 205 entries carry the same timestamp, so it cannot order them among themselves; the last
    // one written, detail 204, must still come out first.
    ASSERT_TRUE(h_.store.AppendAudit({"", "2030-01-01T00:00:00Z", "admin", "x", std::to_string(i)}));
  }
  auto list = J(c_->Do("GET", "/api/audit").body).as_array();
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list[0].at("detail"), "204");
}

// ---- WebSocket feeds, spoken by hand over a raw TLS connection ----

std::string Upgrade(const std::string& path, const std::string& cookie, uint16_t port,
                    const std::string& origin = "") {
  std::string host = "127.0.0.1:" + std::to_string(port);
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                    "Cookie: ql_session=" + cookie + "\r\n";
  // The live and port feeds below connect without an Origin and are accepted, so its absence is no
  // reason to refuse. A test passes one to have it checked.
  if (!origin.empty()) req += "Origin: " + origin + "\r\n";
  return req + "\r\n";
}

// One server frame (unmasked): opcode and payload; opcode -1 when none came.
std::pair<int, std::string> ReadFrame(RawTLS& t, int timeout_ms = 5000) {
  std::string h = t.Read(2, timeout_ms);
  // A short read means that the time ran out or the peer closed.
  if (h.size() < 2) return {-1, ""};
  // The mask drops the top bit of the second byte. Values up to 125 are the length itself; 126 and
  // 127 announce a longer field, with the high byte first.
  size_t len = static_cast<unsigned char>(h[1]) & 0x7F;
  if (len == 126) {
    std::string l = t.Read(2);
    // For example, bytes 0x01 and 0x2C give 256 + 44 = 300. The casts keep a byte above 0x7F from
    // turning negative. A live message with one port is longer than 125 bytes and takes this
    // branch.
    len = (static_cast<unsigned char>(l[0]) << 8) | static_cast<unsigned char>(l[1]);
  } else if (len == 127) {
    std::string l = t.Read(8);
    len = 0;
    for (char c : l) len = (len << 8) | static_cast<unsigned char>(c);
  }
  // The low four bits are the opcode, 1 for text. The final-fragment bit is ignored, so a message
  // split over several frames would not be joined.
  return {static_cast<unsigned char>(h[0]) & 0x0F, t.Read(len)};
}

TEST_F(InsightTest, LiveFeedSendsPortsWithLiveDataKeyedByIdEverySecond) {
  auto p1 = SeedPort(3001);
  SeedPort(3002);
  model::LiveStats live;
  live.UpBps = 5;
  live.BypassBps = 4;
  live.RejectTotal = 2;
  live.PerPort["port-3001"] = {100, 200, 300, 400, 2, true};
  live.PerPort["port-9999"] = {1, 1, 1, 1, 1, true};  // no stored port: left out
  h_.mihomo.SetLive(live);
  h_.mihomo.SetSavedRatio(0.5);

  RawTLS t(h_.port());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.Write(Upgrade("/api/ws/live", c_->cookie, h_.port())));
  std::string head = t.ReadUntil("\r\n\r\n");
  ASSERT_NE(head.find("101 Switching Protocols"), std::string::npos) << head;
  // Timing starts once the client has read the upgrade answer, which is later than the server's
  // own start, so the measured wait may fall a little short of a second. The 800ms bound allows
  // for that.
  auto t0 = std::chrono::steady_clock::now();
  auto [op, msg] = ReadFrame(t, 3000);
  ASSERT_EQ(op, 1) << "a text message";
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 800ms) << "the first message waits a second";
  auto m = J(msg);
  // Parsed values are compared, so key order does not matter. The port appears under its stored
  // ID, not as port-3001.
  EXPECT_EQ(m, J(R"({"totalUpBps":5,"totalDownBps":0,"totalConnections":0,"perPort":{")" + p1.ID +
                 R"(":{"upBps":100,"downBps":200,"upBytes":300,"downBytes":400,"connections":2,)"
                 R"("active":true}},"savedRatio":0.5,"stalled":false,"bypassBps":4,)"
                 R"("upstreamBps":0,"rejectConns":0,"rejectTotal":2})"));
  EXPECT_EQ(ReadFrame(t, 3000).first, 1) << "and again a second later";
}

// The live message reads only the ports' IDs and numbers (never the full
// records, whose passwords would be opened every second for every panel).
// When even those cannot be read, the totals still go out, and the failure is
// logged once for the feed, and its end once.
TEST_F(InsightTest, LiveMessageReadsNoPasswordsAndSaysWhenPortsAreUnreadable) {
  auto p1 = SeedPort(3001);
  model::LiveStats live;
  live.UpBps = 5;
  live.PerPort["port-3001"] = {100, 200, 300, 400, 2, true};
  h_.mihomo.SetLive(live);
  std::vector<std::string> logged;
  std::mutex mu;
  // The sink is global and refers to local variables, so it has to be removed before they go out
  // of scope. The lock is there because server threads may log at the same time.
  common::SetLogSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    logged.emplace_back(l);
  });
  // The notes carry the failure state from one message to the next, which is how a lasting failure
  // is logged once. They must be the same object for all the calls of one feed.
  server::LiveFeedNotes notes;
  const server::Env& env = h_.api->env();
  auto perPort = [&] { return J(server::liveMessage(env, notes)).at("perPort").as_object().size(); };

  // With the full listing failing, the port still appears, which shows that the message does not
  // depend on it.
  h_.store.FailOn("ListPorts", core::Error("full records must not be read"));
  EXPECT_EQ(perPort(), 1u);
  h_.store.ClearFaults();

  h_.store.FailOn("ListPortRefs", core::Error("disk I/O error"));
  // Three failing messages in a row must add a single log line.
  for (int i = 0; i < 3; ++i) {
    auto m = J(server::liveMessage(env, notes));
    EXPECT_EQ(m.at("totalUpBps").as_int64(), 5);
    EXPECT_TRUE(m.at("perPort").as_object().empty());
  }
  h_.store.ClearFaults();
  // The first good message logs the recovery and the second logs nothing, which makes two lines in
  // all.
  EXPECT_EQ(perPort(), 1u);
  EXPECT_EQ(perPort(), 1u);
  common::SetLogSink(nullptr);
  std::lock_guard lk(mu);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find("server: live feed: cannot read the ports (sending totals without "
                           "per-port figures): disk I/O error"),
            std::string::npos) << logged[0];
  EXPECT_NE(logged[1].find("server: live feed: the ports can be read again"), std::string::npos)
      << logged[1];
  (void)p1;
}

TEST_F(InsightTest, LiveFeedRefusesAForeignOrigin) {
  RawTLS t(h_.port());
  // The cookie is valid, so the refusal comes from the origin and not from a missing login.
  ASSERT_TRUE(t.Write(Upgrade("/api/ws/live", c_->cookie, h_.port(), "https://evil.example")));
  EXPECT_NE(t.ReadUntil("\r\n\r\n").find(" 403 "), std::string::npos);
}

TEST_F(InsightTest, PortFeedChecksThePortBeforeUpgradingAndReleasesItsWatch) {
  RawTLS a(h_.port());
  ASSERT_TRUE(a.Write(Upgrade("/api/ws/port-traffic", c_->cookie, h_.port())));
  // Waiting for the body text also collects the status line before it, so one read serves both
  // checks. A refused feed answers with plain HTTP, as no upgrade has taken place.
  std::string head = a.ReadUntil("missing port");
  EXPECT_NE(head.find(" 400 "), std::string::npos) << head;
  RawTLS b(h_.port());
  ASSERT_TRUE(b.Write(Upgrade("/api/ws/port-traffic?port=port-nope", c_->cookie, h_.port())));
  head = b.ReadUntil("unknown port");
  EXPECT_NE(head.find(" 404 "), std::string::npos) << head;
  EXPECT_TRUE(calls().empty()) << "no watch for refused feeds";

  auto p = SeedPort(3001);
  h_.mihomo.SetPortTraffic({{"a.example", 10, 20, 1, "direct"}}, {1, 2, 3, 4, 5, true}, {});
  {
    // The inner scope closes the connection when it ends, with no WebSocket close frame, as when a
    // browser vanishes.
    RawTLS t(h_.port());
    ASSERT_TRUE(t.Write(Upgrade("/api/ws/port-traffic?port=" + p.ID, c_->cookie, h_.port())));
    ASSERT_NE(t.ReadUntil("\r\n\r\n").find("101"), std::string::npos);
    auto [op, msg] = ReadFrame(t, 3000);
    ASSERT_EQ(op, 1);
    EXPECT_EQ(J(msg), J(R"({"port":")" + p.ID + R"(","upBps":1,"downBps":2,"upBytes":3,)"
                        R"("downBytes":4,"connections":5,"domains":[{"host":"a.example",)"
                        R"("upBps":10,"downBps":20,"connections":1,"route":"direct"}],"closed":[]})"));
    // The client goes away without a close frame.
  }
  // The server notices the lost client in its own time, so the log is polled. It is read directly
  // because calls() would clear it. Exactly one watch and one matching release must be there.
  ASSERT_TRUE(test_support::Eventually(
      [&] { return h_.log.Calls().size() >= 2; }, 10s));
  EXPECT_EQ(h_.log.Calls(), (std::vector<std::string>{"WatchPort:port-3001", "UnwatchPort:port-3001"}));
}

// ---- auto-bypass routes ----

TEST_F(InsightTest, AutoBypassSettingsAreReplacedWhole) {
  // The body names one field and the others come back as zero: a PUT replaces the settings and
  // does not merge with the stored ones.
  auto r = c_->Do("PUT", "/api/autobypass/config", R"({"enabled":false})");
  ASSERT_EQ(r.status, 200) << r.body;
  const char* zero = R"({"enabled":false,"thresholdMbps":0,"windowSec":0,)"
                     R"("includeRootWildcard":false,"pinTtlHours":0})";
  EXPECT_EQ(J(r.body), J(zero));
  EXPECT_EQ(J(c_->Do("GET", "/api/autobypass/config").body), J(zero));
  ASSERT_EQ(c_->Do("PUT", "/api/autobypass/config", R"({"enabled":true,"thresholdMbps":5})").status, 200);
  EXPECT_EQ(audit(), (std::vector<std::string>{"autobypass.config enabled=false",
                                               "autobypass.config enabled=true"}));
  // A number sent as a string, an array and an empty body get the same answer as text that is not
  // JSON.
  for (const char* bad : {"nope", R"({"thresholdMbps":"5"})", "[1]", ""}) {
    auto b = c_->Do("PUT", "/api/autobypass/config", bad);
    EXPECT_EQ(b.status, 400) << bad;
    EXPECT_EQ(b.body, "{\"error\":\"invalid request body\",\"code\":\"invalid_body\"}\n") << bad;
  }
  EXPECT_EQ(h_.store.Calls("SaveAutoBypassConfig"), 2) << "bad bodies never reach the store";
}

TEST_F(InsightTest, BypassedHostsArePinnedAndDeletedById) {
  EXPECT_EQ(c_->Do("GET", "/api/autobypass/domains").body, "[]\n");
  // The empty string is the expiry, which is why expiresAt is missing from the answer below.
  ASSERT_TRUE(h_.store.Seed(std::vector<model::AutoBypassedDomain>{
      {"ab-000000000001", "a.example", "global", 3.5, "2030-01-01T00:00:00Z", "", false}}));
  auto list = J(c_->Do("GET", "/api/autobypass/domains").body).as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].as_object().contains("expiresAt")) << "left out when empty";

  // An unknown ID with a good body is a 404, a known ID with a broken body a 400, and neither may
  // leave an audit entry.
  EXPECT_EQ(c_->Do("POST", "/api/autobypass/domains/ab-missing/pin", R"({"pinned":true})").status, 404);
  EXPECT_EQ(c_->Do("POST", "/api/autobypass/domains/ab-000000000001/pin", "{").status, 400);
  EXPECT_TRUE(audit().empty());
  EXPECT_EQ(c_->Do("POST", "/api/autobypass/domains/ab-000000000001/pin", R"({"pinned":true})").status,
            204);
  EXPECT_TRUE(h_.store.ListAutoBypassed()->at(0).Pinned);
  EXPECT_TRUE(calls().empty()) << "pinning reloads nothing";

  EXPECT_EQ(c_->Do("DELETE", "/api/autobypass/domains/ab-missing").status, 404);
  EXPECT_EQ(c_->Do("DELETE", "/api/autobypass/domains/ab-000000000001").status, 204);
  EXPECT_TRUE(h_.store.ListAutoBypassed()->empty());
  // Deleting changes what the provider serves, so it reloads, while pinning did not. The failed
  // delete just before added neither a reload nor an audit entry, or these lists would be longer.
  EXPECT_EQ(calls(), std::vector<std::string>{"ReloadProvider:auto-bypass"});
  EXPECT_EQ(audit(), (std::vector<std::string>{"autobypass.pin id=ab-000000000001 pinned=true",
                                               "autobypass.delete-domain id=ab-000000000001"}));
}

TEST_F(InsightTest, NeverBypassRulesAreValidatedAndReloadTheirProvider) {
  EXPECT_EQ(c_->Do("GET", "/api/autobypass/never").body, "[]\n");
  auto created = c_->Do("POST", "/api/autobypass/never",
                        R"({"id":"nb-forced","pattern":"*.bank.example","kind":"suffix"})");
  ASSERT_EQ(created.status, 200) << created.body;
  auto rule = J(created.body);
  const std::string id(rule.at("id").as_string());
  // The ID sent by the client is ignored and the server makes its own, so the rest of the test
  // uses the one from the answer.
  EXPECT_NE(id, "nb-forced");
  EXPECT_FALSE(rule.as_object().contains("note"));
  EXPECT_EQ(calls(), std::vector<std::string>{"ReloadProvider:never-bypass"});

  // This PUT merges, unlike the one for the settings: pattern and kind keep their stored values
  // when only the note is sent.
  auto updated = c_->Do("PUT", "/api/autobypass/never/" + id, R"({"note":"x"})");
  ASSERT_EQ(updated.status, 200);
  EXPECT_EQ(J(updated.body), J(R"({"id":")" + id +
                               R"(","pattern":"*.bank.example","kind":"suffix","note":"x"})"));
  // Each change reloads the provider; changes queued behind a running reload
  // share one, so every change is awaited before the next.
  const std::vector<std::string> one_reload{"ReloadProvider:never-bypass"};
  EXPECT_EQ(calls(), one_reload);

  // An update is checked after merging: kind ipcidr alone is refused because the stored
  // *.bank.example is no address range. The /33 is beyond IPv4's 32 bits, and [z-a] is a regex
  // range that runs backwards.
  struct Bad {
    const char* method;
    std::string path;
    const char* body;
    int status;
  } bads[] = {
      {"POST", "/api/autobypass/never", R"({"pattern":"","kind":"domain"})", 400},
      {"POST", "/api/autobypass/never", R"({"pattern":"10.0.0.0/33","kind":"ipcidr"})", 400},
      {"POST", "/api/autobypass/never", R"({"pattern":"a\nb","kind":"domain"})", 400},
      {"POST", "/api/autobypass/never", "not json", 400},
      {"PUT", "/api/autobypass/never/" + id, R"({"kind":"ipcidr"})", 400},
      {"POST", "/api/autobypass/never", R"({"pattern":"(","kind":"regex"})", 400},
      {"PUT", "/api/autobypass/never/" + id, R"({"pattern":"[z-a]","kind":"regex"})", 400},
      {"PUT", "/api/autobypass/never/nb-missing", R"({"note":"y"})", 404},
      {"DELETE", "/api/autobypass/never/nb-missing", "", 404},
  };
  for (const auto& b : bads) {
    EXPECT_EQ(c_->Do(b.method, b.path, b.body).status, b.status) << b.method << " " << b.body;
  }
  EXPECT_EQ(h_.store.ListNeverBypass()->size(), 1u);
  EXPECT_EQ(c_->Do("POST", "/api/autobypass/never", R"({"pattern":"x","kind":"geosite"})").status,
            200) << "the kind itself is not checked";
  // The single reload belongs to the geosite rule, the one request accepted since the log was last
  // cleared.
  EXPECT_EQ(calls(), one_reload) << "refused changes reload nothing";
  EXPECT_EQ(c_->Do("DELETE", "/api/autobypass/never/" + id).status, 204);
  EXPECT_EQ(calls(), one_reload);
  auto a = audit();
  // The third entry, a[2], is the creation of the geosite rule, whose ID the test did not keep.
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0], "never-bypass.create id=" + id);
  EXPECT_EQ(a[1], "never-bypass.update id=" + id);
  EXPECT_EQ(a[3], "never-bypass.delete id=" + id);
}

}  // namespace
