/*
 * Checks the address helpers: parsing and classifying IPs, matching them against CIDR ranges, and
 * splitting or joining host and port. Tables pair accepted spellings with rejected ones, and the
 * range tests feed ParseIP results into Contains, so both rely on the same handling of IPv4-mapped
 * addresses.
 */
#include <gtest/gtest.h>

#include "common/net.h"

namespace {

TEST(Net, ParseIPAndClasses) {
  struct Case {
    const char* in;
    bool ok, v4, loopback, unspecified, priv;
    const char* str;
  } cases[] = {
      {"127.0.0.1", true, true, true, false, false, "127.0.0.1"},
      {"::1", true, false, true, false, false, "::1"},
      {"::ffff:127.0.0.1", true, true, true, false, false, "127.0.0.1"},
      {"0.0.0.0", true, true, false, true, false, "0.0.0.0"},
      {"::", true, false, false, true, false, "::"},
      {"10.1.2.3", true, true, false, false, true, "10.1.2.3"},
      {"172.31.0.1", true, true, false, false, true, "172.31.0.1"},
      {"172.32.0.1", true, true, false, false, false, "172.32.0.1"},
      {"192.168.1.1", true, true, false, false, true, "192.168.1.1"},
      {"fd00::1", true, false, false, false, true, "fd00::1"},
      {"2001:db8::1", true, false, false, false, false, "2001:db8::1"},
      {"010.0.0.1", false}, {"1.2.3", false}, {"256.1.1.1", false}, {"[::1]", false},
      {"fe80::1%eth0", false}, {"", false}, {"example.com", false},
  };
  for (const auto& c : cases) {
    auto ip = common::ParseIP(c.in);
    ASSERT_EQ(ip.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(ip->Is4(), c.v4) << c.in;
    EXPECT_EQ(ip->IsLoopback(), c.loopback) << c.in;
    EXPECT_EQ(ip->IsUnspecified(), c.unspecified) << c.in;
    EXPECT_EQ(ip->IsPrivate(), c.priv) << c.in;
    EXPECT_EQ(ip->String(), c.str) << c.in;
  }
}

TEST(Net, CIDRContains) {
  auto n = common::ParseCIDR("10.1.2.3/8");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->String(), "10.0.0.0/8");
  EXPECT_TRUE(n->Contains(*common::ParseIP("10.255.0.1")));
  EXPECT_TRUE(n->Contains(*common::ParseIP("::ffff:10.0.0.9")));
  EXPECT_FALSE(n->Contains(*common::ParseIP("11.0.0.1")));
  EXPECT_FALSE(n->Contains(*common::ParseIP("::1")));
  auto v6 = common::ParseCIDR("2001:db8::/32");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->Contains(*common::ParseIP("2001:db8:ffff::1")));
  EXPECT_FALSE(v6->Contains(*common::ParseIP("10.0.0.1")));
  auto all = common::ParseCIDR("0.0.0.0/0");
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->Contains(*common::ParseIP("8.8.8.8")));
  // In turn: no prefix, one above 32, an empty one, a leading zero, a bad address, and an IPv6
  // prefix above 128.
  for (auto bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/08", "x/8", "::/129"}) {
    EXPECT_FALSE(common::ParseCIDR(bad)) << bad;
  }
  // A bare address becomes a range holding just itself, so .5 matches and .6 does not.
  auto host = common::ParseIPOrCIDR("192.168.1.5");
  ASSERT_TRUE(host);
  EXPECT_TRUE(host->Contains(*common::ParseIP("192.168.1.5")));
  EXPECT_FALSE(host->Contains(*common::ParseIP("192.168.1.6")));
}

TEST(Net, SplitHostPort) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"1.2.3.4:80", true, "1.2.3.4", "80"},  {":8443", true, "", "8443"},
      {"[::1]:9090", true, "::1", "9090"},    {"example.com:0", true, "example.com", "0"},
      {"8443", false},                        {"::1:80", false},
      {"[::1]", false},                       {"[::1]80", false},
  };
  // Brackets are stripped from the host, an empty host is allowed, and IPv6 without brackets is
  // refused because its colons hide where the port starts.
  for (const auto& c : cases) {
    auto r = common::SplitHostPort(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
  }
  // Joining puts back the brackets that splitting removes, but only for a host containing colons.
  EXPECT_EQ(common::JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(common::JoinHostPort("a.b", "80"), "a.b:80");
}

}  // namespace
