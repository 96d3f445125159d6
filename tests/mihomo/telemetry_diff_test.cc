// The connection-list decoder against the one it replaced: recorded feed
// messages from the stand-in core and generated feeds with churn go through
// both, each into its own telemetry, and every query must agree after every
// frame. The entries themselves must agree too, field by field, however the
// list is windowed.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/json.h"
#include "core/fake_clock.h"
#include "feed_frames.h"
#include "mihomo/connstream.h"
#include "mihomo/feedmsg.h"
#include "metrics/instruments.h"
#include "reference_feed.h"

namespace {

using mihomo::ConnStream;

std::vector<std::string> ReadGzipLines(const std::string& path) {
  std::vector<std::string> out;
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  std::string cur;
  char buf[1 << 16];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) {
    for (int i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        out.push_back(std::move(cur));
        cur.clear();
      } else {
        cur.push_back(buf[i]);
      }
    }
  }
  gzclose(f);
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The fields the reference decoder reads, entry by entry.
void ExpectSameEntries(const model::ConnSnapshot& want, const model::ConnSnapshot& got) {
  ASSERT_EQ(want.Entries.size(), got.Entries.size());
  for (size_t i = 0; i < want.Entries.size(); ++i) {
    const model::ConnEntry& a = want.Entries[i];
    const model::ConnEntry& b = got.Entries[i];
    SCOPED_TRACE(fmt::format("connection {} ({})", i, a.ID));
    EXPECT_EQ(a.ID, b.ID);
    EXPECT_EQ(a.PortID, b.PortID);
    EXPECT_EQ(a.Upload, b.Upload);
    EXPECT_EQ(a.Download, b.Download);
    EXPECT_EQ(std::vector(a.Chains.begin(), a.Chains.end()),
              std::vector(b.Chains.begin(), b.Chains.end()));
    EXPECT_EQ(a.Rule, b.Rule);
    EXPECT_EQ(a.RulePayload, b.RulePayload);
    EXPECT_EQ(a.Host, b.Host);
    EXPECT_EQ(a.SniffHost, b.SniffHost);
  }
}

// Everything the telemetry answers, as one text.
std::string Answers(ConnStream& cs, int64_t now, const std::vector<std::string>& watched) {
  std::string s;
  auto [ports, conns] = cs.LivePorts();
  for (const auto& [p, l] : ports) {
    s += fmt::format("port {} {} {} {} {} {} {}\n", p, l.UpBps, l.DownBps, l.UpBytes, l.DownBytes,
                     l.Connections, l.Active);
  }
  const auto ex = cs.LiveExtra();
  s += fmt::format("conns {} reject {} {} bps {} {} saved {:.17g}\n", conns, ex.RejectConns,
                   ex.RejectTotal, ex.BypassBps, ex.UpstreamBps, cs.SavedRatio());
  s += "totals " + common::ToJSON(cs.TrafficTotals()) + "\n";
  s += "domains " + common::ToJSON(cs.DomainStats(0)) + "\n";
  s += "window " + common::ToJSON(cs.DomainStats(now - 60'000)) + "\n";
  for (const auto& p : watched) {
    auto [live, pl] = cs.PortDomains(p, 0);
    s += fmt::format("watched {} {} {} {}\n", p, common::ToJSON(live), pl.UpBytes, pl.Connections);
    s += "closed " + common::ToJSON(cs.PortClosed(p, 0)) + "\n";
  }
  return s;
}

// Feeds `messages` through both decoders into two telemetries, one frame a
// second, and compares records, published frames and answers throughout.
void Differential(const std::vector<std::string>& messages, const std::vector<std::string>& watch) {
  ASSERT_FALSE(messages.empty());
  int64_t now = 1'750'000'000'000;
  const core::WallFromMs clock(now);
  ConnStream oldCs(nullptr, clock);
  ConnStream newCs(nullptr, clock);
  for (const auto& p : watch) {
    oldCs.WatchPort(p);
    newCs.WatchPort(p);
  }
  size_t total = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(fmt::format("message {}", i));
    auto want = mihomo_test::ReferenceParseConnectionsMsg(messages[i]);
    ASSERT_TRUE(want.has_value()) << want.error().Text();
    model::ConnSnapshot oldFrame = mihomo_test::ToFrame(*want, oldCs.Attribution());
    // The feed's own path: decoded straight into entries, whole...
    auto entries = mihomo::ParseConnectionEntries(messages[i], 0, newCs.Attribution());
    ASSERT_TRUE(entries.has_value()) << entries.error().Text();
    ExpectSameEntries(oldFrame, *entries);
    total += entries->Entries.size();
    // ...and a window per connection, and a few connections per window.
    for (size_t window : {size_t{1}, size_t{1500}}) {
      SCOPED_TRACE(fmt::format("window {}", window));
      auto part = mihomo::ParseConnectionEntries(messages[i], 0, newCs.Attribution(), window);
      ASSERT_TRUE(part.has_value()) << part.error().Text();
      ExpectSameEntries(oldFrame, *part);
    }
    // The reference decoder reads no core totals: both streams get the
    // feed's own.
    oldFrame.UploadTotal = entries->UploadTotal;
    oldFrame.DownloadTotal = entries->DownloadTotal;
    oldCs.HandleEntries(std::move(oldFrame));
    newCs.HandleEntries(std::move(*entries));
    auto a = oldCs.Snapshots().TryPop();
    auto b = newCs.Snapshots().TryPop();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->At, b->At);
    ASSERT_EQ(a->Entries.size(), b->Entries.size());
    for (size_t k = 0; k < a->Entries.size(); ++k) {
      const model::ConnEntry& x = a->Entries[k];
      const model::ConnEntry& y = b->Entries[k];
      SCOPED_TRACE(fmt::format("entry {} ({})", k, x.ID));
      EXPECT_EQ(x.ID, y.ID);
      EXPECT_EQ(x.PortID, y.PortID);
      EXPECT_EQ(x.Host, y.Host);
      EXPECT_EQ(x.SniffHost, y.SniffHost);
      EXPECT_EQ(x.Upload, y.Upload);
      EXPECT_EQ(x.Download, y.Download);
      EXPECT_EQ(std::vector(x.Chains.begin(), x.Chains.end()),
                std::vector(y.Chains.begin(), y.Chains.end()));
      EXPECT_EQ(x.Rule, y.Rule);
      EXPECT_EQ(x.RulePayload, y.RulePayload);
    }
    ASSERT_EQ(Answers(oldCs, now, watch), Answers(newCs, now, watch));
    now += 1000;
  }
  // The feed must have exercised the accounting, not only empty frames.
  EXPECT_GT(total, messages.size());
  EXPECT_GT(newCs.TrafficTotals().TotalBytes(), 0);
}

// Messages read a window at a time give what one parse of the whole gives,
// records or error, for every way the windows may fall: the separator
// between connections inside texts and nested values, lists and keys that
// look like the connection list, and broken or trailing text.
TEST(MihomoTelemetryDifferential, WindowsAgreeWithWholeParse) {
  const std::string deep = std::string(1030, '[') + std::string(1030, ']');
  const std::vector<std::string> cases = {
      R"({"downloadTotal":5,"uploadTotal":6,"connections":[{"id":"a","metadata":{"host":"h1"}},{"id":"b","upload":7}],"memory":1})",
      R"({"connections":[{"id":"a","metadata":{"x":[{"k":1},{"id":"inner"}],"host":"h1"}},{"id":"b","metadata":{"host":"h2"}}]})",
      R"({"connections":[{"id":"a","rule":"},{\"id\":\"x"},{"id":"b"}]})",
      R"({"connections":[{"id":"a","chains":["},{\"id\":","y"]},{"id":"b","chains":["z"]}]})",
      R"({"other":{"connections":[{"id":"nested"},{"id":"n2"}]},"connections":[{"id":"a"},{"id":"b"}]})",
      R"({"x":{"connections":[{"id":"n1"},{"id":"n2"}]},"connections":null})",
      R"({"x":{"connections":[{"id":"n1"},{"id":"n2"}]}})",
      R"({"connections":[{"id":"a"},{"id":"b"}],"connections":[{"id":"c"},{"id":"d"}]})",
      R"({"connections":null,"connections":[{"id":"a"},{"id":"b"}]})",
      R"({"connections":[{"id":"a"},{"id":"b"}],"note":"x]y"})",
      R"({"connections":[{"id":"a"},{"id":"b"}],"x":[{"id":"c"},{"id":"d"}]})",
      R"({"connections":[{"id":"a"}]{"id":"b"}]})",
      R"({"connections":[{"id":"a"} , {"id":"b"}]})",
      R"({"connections":[ ]})",
      R"({"connections":[{"id":"a"},{"id":"b"}]} ,)",
      R"({"connections":[{"id":"a"},{"id":"b"},]})",
      R"({"connections":[{"id":"a"},{"id":"b"})",
      R"({"connections":[{"id":"a"},1,{"id":"b"}]})",
      R"({"connections":[{"id":"a"},{"id":"b","x":"\u00"}]})",
      R"({"connections":[{"id":"a"},{"id":"b)" "\xff" R"("}]})",
      R"(["connections":[{"id":"a"},{"id":"b"}]])",
      R"({"x":"\"connections\":[{\"id\":1},{\"id\":2}]","connections":[{"id":"a"},{"id":"b"}]})",
      R"({"connections":[{"id":"a"},{"id":"b","x":)" + deep + "}]}",
  };
  for (const auto& m : cases) {
    SCOPED_TRACE(m.substr(0, 160));
    constexpr auto kUser = mihomo::PortAttribution::kUserThenName;
    auto whole = mihomo::ParseConnectionEntries(m, 0, kUser, SIZE_MAX);
    for (size_t window : {size_t{1}, size_t{12}, size_t{40}}) {
      SCOPED_TRACE(fmt::format("window {}", window));
      auto part = mihomo::ParseConnectionEntries(m, 0, kUser, window);
      ASSERT_EQ(whole.has_value(), part.has_value())
          << (whole ? part.error().Text() : whole.error().Text());
      if (whole) {
        ExpectSameEntries(*whole, *part);
      } else {
        EXPECT_EQ(whole.error().Text(), part.error().Text());
      }
    }
  }
}

// Every message the feed decodes is timed once, whether it decodes or not.
TEST(MihomoTelemetryDifferential, EveryDecodedMessageIsTimedOnce) {
  auto count = [] { return metrics::Global().core_frame_decode.Read().cumulative.back(); };
  const uint64_t before = count();
  for (std::string_view m : {R"({"connections":[{"id":"a"},{"id":"b"}]})",
                             R"({"connections":[{"id":"a"})", R"({"connections":null})"}) {
    (void)mihomo::ParseConnectionEntries(m, 0, mihomo::PortAttribution::kUserThenName);
  }
  EXPECT_EQ(count(), before + 3);
}

TEST(MihomoTelemetryDifferential, RecordedStandInCoreFeed) {
  auto msgs = ReadGzipLines(QUENLAR_SOURCE_DIR "/tests/mihomo/testdata/minicore_feed.jsonl.gz");
  ASSERT_GE(msgs.size(), 8u) << "recorded feed missing";
  // The recording's ports are random; watch every port the feed names.
  std::vector<std::string> ports;
  constexpr std::string_view kUser = "\"inboundUser\":\"";
  for (const auto& m : msgs) {
    for (size_t at = m.find(kUser); at != std::string::npos; at = m.find(kUser, at + 1)) {
      if (m.compare(at + kUser.size(), 5, "port-") == 0) {
        ports.push_back(m.substr(at + kUser.size(), 9));
      }
    }
  }
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  Differential(msgs, ports);
}

TEST(MihomoTelemetryDifferential, GeneratedFeedWithChurn) {
  Differential(mihomo_test::ChurnFeed(3000, 12, 20), {"port-8003", "port-8017"});
}

TEST(MihomoTelemetryDifferential, BenchmarkFrames) {
  std::vector<std::string> msgs;
  for (int64_t b : {1000, 5000, 5000, 9000}) msgs.push_back(mihomo_test::SteadyMessage(5000, 1500, b));
  Differential(msgs, {"port-8000"});
}

}  // namespace
