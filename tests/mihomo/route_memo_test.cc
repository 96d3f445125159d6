// The route each (port, host) last took, as the access log looks it up after
// the connection is gone: fed through the telemetry's frame observer.
#include "mihomo/route_memo.h"

#include <gtest/gtest.h>

#include "mihomo/connstream.h"

namespace {

mihomo::ConnRaw Conn(std::string id, std::vector<std::string> chains, std::string host,
                     std::string user) {
  mihomo::ConnRaw c;
  c.ID = std::move(id);
  c.Chains = std::move(chains);
  c.Metadata.Host = std::move(host);
  c.Metadata.InboundUser = std::move(user);
  return c;
}

TEST(RouteMemo, LearnsFromFramesAndForgetsTheOldest) {
  mihomo::RouteMemo memo(2);
  mihomo::ConnStream cs(nullptr, [] { return int64_t{1'700'000'000'000}; });
  cs.SetFrameObserver([&](const model::ConnSnapshot& f) { memo.Observe(f); });

  cs.HandleMessage({Conn("c1", {"up-0001"}, "a.example", "port-8080"),
                    Conn("c2", {"DIRECT"}, "a.example", "port-8081"),
                    Conn("c3", {"REJECT"}, "", "port-8080")});  // an IP target: no host
  EXPECT_EQ(memo.Lookup("port-8080", "a.example"), "upstream");
  EXPECT_EQ(memo.Lookup("port-8081", "a.example"), "direct");
  EXPECT_EQ(memo.Lookup("port-8080", ""), "unknown");
  EXPECT_EQ(memo.Lookup("port-8082", "a.example"), "unknown");

  // A later frame updates a pair in place; a third pair pushes out the oldest.
  cs.HandleMessage({Conn("c4", {"res-r1", "resource-pool"}, "a.example", "port-8080")});
  EXPECT_EQ(memo.Lookup("port-8080", "a.example"), "resource");
  cs.HandleMessage({Conn("c5", {"DIRECT"}, "b.example", "port-8080")});
  EXPECT_EQ(memo.Lookup("port-8080", "a.example"), "unknown");
  EXPECT_EQ(memo.Lookup("port-8081", "a.example"), "direct");
  EXPECT_EQ(memo.Lookup("port-8080", "b.example"), "direct");

  // Switched off (the access log is off) it forgets and learns nothing;
  // switched on again it learns from the next frame.
  memo.SetEnabled(false);
  EXPECT_EQ(memo.Lookup("port-8080", "b.example"), "unknown");
  cs.HandleMessage({Conn("c6", {"DIRECT"}, "c.example", "port-8080")});
  EXPECT_EQ(memo.Lookup("port-8080", "c.example"), "unknown");
  memo.SetEnabled(true);
  cs.HandleMessage({Conn("c6", {"DIRECT"}, "c.example", "port-8080")});
  EXPECT_EQ(memo.Lookup("port-8080", "c.example"), "direct");
}

}  // namespace
