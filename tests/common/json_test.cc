/*
 * Checks JSON writing and reading, from single strings and doubles up to whole model records.
 * ToJSON output is compared as exact text, so key order and left-out keys are part of what is
 * tested. DecodeJSON writes into an object the caller already holds, and the round trip feeds one
 * into the other.
 */
#include <gtest/gtest.h>

#include "common/json.h"
#include "common/json_read.h"
#include "model/model.h"

namespace {

TEST(JsonWriter, GoEscapingAndLayout) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"quote\" back\\ nl\n tab\t cr\r", R"("quote\" back\\ nl\n tab\t cr\r")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"Việt Nam", "\"Việt Nam\""},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"bad\xff", R"("bad\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    common::AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Exponent form is expected at 1e21 and 1e-7, and the negative exponent has no padding zero: 1e-7,
// not 1e-07.
TEST(JsonWriter, Floats) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {{0, "0"}, {0.75, "0.75"}, {3, "3"}, {1e21, "1e+21"}, {1e-7, "1e-7"},
               {123456789.5, "123456789.5"}, {-2.5, "-2.5"}};
  for (const auto& c : cases) {
    std::string out;
    common::AppendJSONDouble(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonRecords, UpstreamOmitemptyAndOrder) {
  model::Upstream u;
  u.ID = "up-0123456789ab";
  u.Name = "a<b";
  u.Type = "http";
  u.Host = "1.2.3.4";
  u.Port = 8080;
  u.Status = "unknown";
  EXPECT_EQ(common::ToJSON(u),
            R"({"id":"up-0123456789ab","name":"a\u003cb","type":"http","host":"1.2.3.4","port":8080,"status":"unknown"})");
  u.LatencyMs = 0;  // known zero is written; absent is not
  // Password is set after LatencyMs but is written between port and status: the record fixes the
  // key order, not the assignments.
  u.Password = "p";
  EXPECT_EQ(common::ToJSON(u),
            R"({"id":"up-0123456789ab","name":"a\u003cb","type":"http","host":"1.2.3.4","port":8080,"password":"p","status":"unknown","latencyMs":0})");
}

TEST(JsonRecords, ListsNestedAndEmpty) {
  std::vector<model::WhitelistIP> none;
  EXPECT_EQ(common::ToJSON(none), "[]");
  model::DomainReport r;
  r.Range = "24h";
  // Zero totals are still written in full, and the empty domain list becomes [] rather than null
  // or a missing key.
  EXPECT_EQ(common::ToJSON(r),
            R"({"range":"24h","sinceMs":0,"dataSinceMs":0,"totals":{"upstream":{"up":0,"down":0},"resource":{"up":0,"down":0},"direct":{"up":0,"down":0},"reject":{"up":0,"down":0},"unknown":{"up":0,"down":0},"unattributed":{"up":0,"down":0}},"domains":[]})");
  model::FirewallStatus fw;
  fw.ManagedPorts = {8080, 8081};
  EXPECT_EQ(common::ToJSON(fw),
            R"({"mode":"","enabled":false,"managedPorts":[8080,8081],"whitelistSize":0,"healthy":false,"checkedAtMs":0,)"
            R"("egressGuard":{"state":"","healthy":false,"ruleGuard":"","gid":0,"checkedAtMs":0}})");
}

TEST(JsonDecode, DecodeOverStoredRecordIgnoresUnknownKeys) {
  model::Port p;
  p.ID = "port-aaaaaaaaaaaa";
  p.PortNumber = 8080;
  p.Password = "keep";
  p.Enabled = true;
  // Password and ID are absent from the body and must keep their values, while the unknown key is
  // skipped along with its array.
  ASSERT_TRUE(common::DecodeJSON(R"({"portNumber":9000,"bogus":[1,2],"ENABLED":false,"group":null})", p));
  EXPECT_EQ(p.PortNumber, 9000);
  EXPECT_EQ(p.Password, "keep");
  EXPECT_FALSE(p.Enabled);  // keys match case-insensitively as a fallback
  EXPECT_EQ(p.ID, "port-aaaaaaaaaaaa");
}

TEST(JsonDecode, ErrorsAreClearAndLeaveNoCrash) {
  model::Port p;
  struct Case {
    const char* body;
    const char* want_prefix;
  } cases[] = {
      {"{", "invalid JSON"},
      {"", "invalid JSON"},
      {R"({"portNumber":"80"})", "json: cannot unmarshal string into field \"portNumber\""},
      {R"({"portNumber":1.5})", "json: cannot unmarshal number into field \"portNumber\""},
      {R"({"enabled":1})", "json: cannot unmarshal number into field \"enabled\""},
      {"[]", "json: cannot unmarshal array into value"},
  };
  // Only the start of each message is compared. The first two bodies are broken syntax; the others
  // are well-formed JSON of the wrong type, such as 1.5 for an integer port.
  for (const auto& c : cases) {
    auto r = common::DecodeJSON(c.body, p);
    ASSERT_FALSE(r) << c.body;
    EXPECT_TRUE(r.error().Text().starts_with(c.want_prefix)) << c.body << " -> " << r.error().Text();
  }
}

TEST(JsonDecode, RoundTripsEveryFieldKind) {
  model::Upstream u;
  u.ID = "up-1";
  u.Port = 65535;
  u.LatencyMs = 42;
  u.Geo = "VN & <x>";
  model::Upstream back;
  ASSERT_TRUE(common::DecodeJSON(common::ToJSON(u), back));
  // Comparing text covers the written fields at once, but a field left out on both sides would go
  // unnoticed, so LatencyMs is also checked directly.
  EXPECT_EQ(common::ToJSON(back), common::ToJSON(u));
  ASSERT_TRUE(back.LatencyMs.has_value());
  EXPECT_EQ(*back.LatencyMs, 42);
  model::AutoBypassedDomain d;
  d.PeakMbps = 12.25;
  model::AutoBypassedDomain d2;
  ASSERT_TRUE(common::DecodeJSON(common::ToJSON(d), d2));
  EXPECT_DOUBLE_EQ(d2.PeakMbps, 12.25);
}

}  // namespace
