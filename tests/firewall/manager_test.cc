// The ruleset manager through a scripted runner: exact ruleset bytes, the
// whitelist's classification, Verify's drift messages, error texts.
#include <gtest/gtest.h>

#include <tuple>

#include "firewall/firewall.h"
#include "scripted_runner.h"

namespace {

using firewall::Manager;
using fwtest::ScriptedRunner;

// Drives the manager with a scripted runner in place of nft, so what is checked is the text sent
// to it and the way its answers are read. Ports and whitelist entries are first normalized by the
// helpers and then built into one ruleset. Apply and Clear send such text on the runner's stdin,
// while Verify only reads a listing back. The last test runs the real process runner against
// /bin/sh, because its error texts are what the manager prefixes and passes on.
const core::Context kCtx = core::Context::WithTimeout(std::chrono::seconds(5));

TEST(FirewallRuleset, ExactBytesWithBothFamilies) {
  // Adding a table that already exists is no error in nft, so the add line lets the delete after
  // it succeed whether or not the table was there. One input is one transaction, so the old rules
  // are swapped for the new ones without a gap. Inside the chain the order matters: the accept
  // rules must come before the final drop on the same ports.
  std::string want =
      "add table inet quenlar\n"
      "delete table inet quenlar\n"
      "table inet quenlar {\n"
      "\tset wl4 {\n"
      "\t\ttype ipv4_addr\n"
      "\t\tflags interval\n"
      "\t\telements = { 1.2.3.4, 10.0.0.0/8, 5.6.7.8 }\n"
      "\t}\n"
      "\tset wl6 {\n"
      "\t\ttype ipv6_addr\n"
      "\t\tflags interval\n"
      "\t\telements = { 2001:db8::1 }\n"
      "\t}\n"
      "\tchain input {\n"
      "\t\ttype filter hook input priority -10; policy accept;\n"
      "\t\tct state established,related accept\n"
      "\t\ttcp dport { 8001, 8002 } ip saddr 127.0.0.0/8 accept\n"
      "\t\ttcp dport { 8001, 8002 } ip6 saddr ::1 accept\n"
      "\t\ttcp dport { 8001, 8002 } ip saddr @wl4 accept\n"
      "\t\ttcp dport { 8001, 8002 } ip6 saddr @wl6 accept\n"
      "\t\ttcp dport { 8001, 8002 } drop\n"
      "\t}\n"
      "}\n";
  EXPECT_EQ(firewall::BuildRuleset({8002, 8001, 8002, 0, 70000},
                                   {" 1.2.3.4 ", "10.1.2.3/8", "2001:db8::1", "::ffff:5.6.7.8",
                                    "not-an-address", "", "1.2.3.4"}),
            want);
}

TEST(FirewallRuleset, EmptyWhitelistLeavesSetsWithoutElements) {
  std::string rs = firewall::BuildRuleset({9000}, {});
  EXPECT_EQ(rs.find("elements"), std::string::npos) << rs;
  // The drop rule does not depend on the whitelist, so an empty one closes the port to everyone
  // but loopback.
  EXPECT_NE(rs.find("\t\ttcp dport { 9000 } drop\n"), std::string::npos) << rs;
}

TEST(FirewallHelpers, PortsWhitelistAndDigitRuns) {
  // 65535 is the highest port kept; -1, 0 and 70000 are left out without an error.
  EXPECT_EQ(firewall::dedupePorts({8002, 8001, 8002, 0, 70000, -1, 65535}),
            (std::vector<int64_t>{8001, 8002, 65535}));
  EXPECT_EQ(firewall::portSetLiteral({8001}), "{ 8001 }");
  EXPECT_EQ(firewall::portSetLiteral({8001, 8002}), "{ 8001, 8002 }");

  auto [v4, v6] = firewall::classifyWhitelist(
      {"9.9.9.9", "10.0.0.2", "2001:DB8:0:0::5/64", "::ffff:10.9.8.7/104", "fe80::1%eth0", "1.2.3.4/33"});
  // Plain text order, not numeric order.
  EXPECT_EQ(v4, (std::vector<std::string>{"10.0.0.0/8", "9.9.9.9"}));  // 10.0.0.2 is inside the /8
  EXPECT_EQ(v6, (std::vector<std::string>{"2001:db8::/64"}));

  // Overlapping elements would make nft refuse the whole load: covered ones go.
  std::tie(v4, v6) = firewall::classifyWhitelist(
      {"10.99.0.1", "10.99.0.0/24", "10.100.0.1/32", "10.100.0.1", "2001:db8::1", "2001:db8::/32"});
  EXPECT_EQ(v4, (std::vector<std::string>{"10.100.0.1/32", "10.99.0.0/24"}));
  EXPECT_EQ(v6, (std::vector<std::string>{"2001:db8::/32"}));

  // The é is two bytes in UTF-8 and neither is a digit, so it splits 3 from 4 like a space would.
  EXPECT_EQ(firewall::splitNonDigits("a12b 3é4\n"), (std::vector<std::string>{"12", "3", "4"}));
  EXPECT_TRUE(firewall::splitNonDigits("none").empty());
  // Every number after "tcp dport" on its line counts, the set names' digits too.
  auto ports = firewall::extractDportPorts(
      "\t\ttcp dport { 8001, 8002 } ip saddr @wl4 accept\n\t\tpriority 10\n\t\ttcp dport 99999 drop\n"
      "\t\ttcp dport 000080");
  // The 4 comes from the name @wl4, and 000080 is read as 80. The 10 is on a line without "tcp
  // dport", and 99999 is out of range, so neither is returned.
  EXPECT_EQ(ports, (std::set<int64_t>{4, 80, 8001, 8002}));
}

TEST(FirewallManager, ApplyLoadsTheRulesetAndClearsWithoutPorts) {
  ScriptedRunner r;
  Manager m(r);
  ASSERT_TRUE(m.Apply(kCtx, {8001}, {"127.0.0.1"}));
  // No port survives the range filter here, so Apply must remove the table instead of loading one
  // without ports.
  ASSERT_TRUE(m.Apply(kCtx, {0, 70000}, {"127.0.0.1"}));
  ASSERT_TRUE(m.Clear(kCtx));
  auto calls = r.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args, "-f -");
  EXPECT_EQ(calls[0].stdin_text, firewall::BuildRuleset({8001}, {"127.0.0.1"}));
  // Call 1 is the Apply without usable ports and call 2 the Clear; both must send the same bytes.
  for (int i : {1, 2}) {
    EXPECT_EQ(calls[i].args, "-f -");
    EXPECT_EQ(calls[i].stdin_text, "add table inet quenlar\ndelete table inet quenlar\n");
  }
}

TEST(FirewallManager, ErrorsCarryNftsOwnOutput) {
  ScriptedRunner r;
  Manager m(r);
  const std::string nft_err = "nft -f -: exit status 1: Error: Could not process rule: Operation not permitted";
  // The version probe fails as well, yet Apply and Clear report the load's own error, so neither
  // of them asks Available first.
  r.FailAlways("-f -", nft_err);
  r.FailAlways("--version", "nft --version: exec: \"nft\": executable file not found in $PATH: ");
  auto a = m.Apply(kCtx, {8001}, {});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "nft apply: " + nft_err);
  auto c = m.Clear(kCtx);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "nft clear: " + nft_err);
  auto v = m.Available(kCtx);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(),
            "nftables (nft) not available: nft --version: exec: \"nft\": executable file not "
            "found in $PATH: ");
}

TEST(FirewallManager, VerifyDrifts) {
  // This imitates how nft prints a table, which differs from what was loaded: the priority reads
  // "filter - 10" instead of -10, and a single port loses its braces, as in only8001. Verify
  // therefore has to look for features of the listing and cannot compare it with the ruleset text.
  const std::string good =
      "table inet quenlar {\n\tchain input {\n\t\ttype filter hook input priority filter - 10; "
      "policy accept;\n\t\ttcp dport { 8001, 8002 } drop\n\t}\n}\n";
  const std::string only8001 =
      "table inet quenlar {\n\tchain input {\n\t\ttype filter hook input priority filter - 10; "
      "policy accept;\n\t\ttcp dport 8001 drop\n\t}\n}\n";
  const std::string list = "list table inet quenlar";
  struct Case {
    const char* name;
    std::vector<int64_t> ports;
    core::Result<std::string> listing;
    bool healthy;
    std::string drift;
  };
  // A failed listing counts as a missing table, which is drift only while there are ports to
  // protect. With no ports the verdict turns round, and a table that is still present is the
  // problem.
  std::vector<Case> cases = {
      {"healthy", {8002, 8001}, good, true, ""},
      {"missing table", {8001}, core::Fail(core::Error("exit status 1")), false,
       "nft table inet quenlar is missing"},
      {"no ports, no table", {}, core::Fail(core::Error("exit status 1")), true, ""},
      {"no ports, leftover table", {}, good, false,
       "stale firewall table present with no managed ports"},
      {"no hook", {8001}, std::string("table inet quenlar { tcp dport 8001 drop }"), false,
       "firewall input hook missing"},
      {"no drop", {8001}, std::string("hook input\ntcp dport 8001 accept\n"), false,
       "firewall drop rule missing"},
      {"port not covered", {8001, 8002}, only8001, false, "firewall no longer covers port 8002"},
  };
  for (auto& c : cases) {
    ScriptedRunner r;
    r.Answer(list, c.listing);
    Manager m(r);
    auto v = m.Verify(kCtx, c.ports, {"1.2.3.4"});
    EXPECT_EQ(v.healthy, c.healthy) << c.name;
    EXPECT_EQ(v.drift, c.drift) << c.name;
    // One listing call with empty stdin is all Verify may make; repairing is left to the caller.
    ASSERT_EQ(r.Calls().size(), 1u);
    EXPECT_EQ(r.Calls()[0].stdin_text, "");
  }
}

TEST(FirewallExecRunner, RunsTheProgramAndEmbedsItsOutputInErrors) {
  firewall::ExecRunner sh("/bin/sh");
  // With -s the shell reads its script from stdin, so this covers the input path and the joining
  // of stdout and stderr into one result.
  auto ok = sh.Run(kCtx, "echo from-stdin; echo to-stderr >&2\n", {"-s"});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, "from-stdin\nto-stderr\n");

  auto bad = sh.Run(kCtx, "", {"-c", "echo '  nope  '; exit 3"});
  ASSERT_FALSE(bad);
  // The text is the program and its arguments joined by spaces, then the exit status, then the
  // output with its surrounding blanks trimmed.
  EXPECT_EQ(bad.error().Text(), "/bin/sh -c echo '  nope  '; exit 3: exit status 3: nope");

  // A large input that the child never reads does not hang or kill the caller.
  auto ignored = sh.Run(kCtx, std::string(1 << 20, 'x'), {"-c", "exit 0"});
  EXPECT_TRUE(ignored) << ignored.error().Text();

  // The 200 ms deadline has to end the ten-second child, and the error must name the deadline.
  auto slow = sh.Run(core::Context::WithTimeout(std::chrono::milliseconds(200)), "", {"-c", "sleep 10"});
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().Text().find("context deadline exceeded"), std::string::npos)
      << slow.error().Text();

  firewall::ExecRunner missing("quenlar-no-such-program");
  auto m = missing.Run(kCtx, "", {"--version"});
  ASSERT_FALSE(m);
  // The program never started, so nothing follows the last colon; that trailing ": " is part of
  // the exact text.
  EXPECT_EQ(m.error().Text(),
            "quenlar-no-such-program --version: exec: \"quenlar-no-such-program\": executable "
            "file not found in $PATH: ");
}

}  // namespace
