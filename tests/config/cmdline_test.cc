// The command line of the real quenlar binary: help, bad options, the special
// first argument.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"

namespace {

struct Run {
  int status;
  std::string out;  // stdout and stderr, in order
};

Run RunQuenlar(const std::string& args, const std::string& cwd = "/tmp") {
  std::string cmd = "cd " + cwd + " && " + std::string(QUENLAR_BIN_DIR) + "/quenlar " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

const char* kUsage =
    "Usage of quenlar:\n"
    "  -connect-host string\n"
    "    \tpublic/advertised host shown to proxy clients (e.g. VPS public IP, LAN IP, 127.0.0.1); "
    "empty = derive from the admin browser Host header\n"
    "  -core-gid string\n"
    "    \tgroup id the core runs under while the egress guard is on (used by nothing else) "
    "(default \"47101\")\n"
    "  -data string\n"
    "    \tdata directory (db, secrets, TLS, mihomo workdir) (default \"./data\")\n"
    "  -edge-loopback-exempt\n"
    "    \tdo not count loopback clients against the edge's limit of unfinished handshakes per "
    "client address (local load tests)\n"
    "  -egress-guard string\n"
    "    \tkeep the core from dialing the server itself with an nftables table (\"auto\": "
    "wherever nft and the permissions allow; \"off\") (default \"auto\")\n"
    "  -log-level string\n"
    "    \t\"info\" logs listeners, reloads, logins and core restarts; \"warn\" only problems "
    "(default: $QUENLAR_LOG_LEVEL, else info)\n"
    "  -metrics string\n"
    "    \tserve Prometheus metrics (GET /metrics, plain HTTP) on this address, e.g. "
    "127.0.0.1:9464; empty = off. Scrapers need the token of -metrics-token-new, or an address "
    "on -panel-allow-cidr (loopback when that list is empty)\n"
    "  -metrics-token-new\n"
    "    \tmake a new bearer token for the metrics endpoint, store it sealed, print it once and "
    "exit (a running service takes it at the next scrape)\n"
    "  -mihomo string\n"
    "    \tpath to the pinned mihomo binary (default: a file named mihomo beside this program, "
    "else ./mihomo in the working directory; PATH is not searched)\n"
    "  -native-inbound\n"
    "    \tuse the core's own (native) listeners behind the nftables firewall instead of the "
    "edge listeners (Option 1)\n"
    "  -note string\n"
    "    \tnote/label used with -whitelist-add\n"
    "  -panel string\n"
    "    \tadmin panel / API listen address (TLS) (default \":8443\")\n"
    "  -panel-allow-cidr string\n"
    "    \trestrict panel/API access to these client IPs/CIDRs (comma-separated; loopback always "
    "allowed; empty = all)\n"
    "  -proxy-host string\n"
    "    \tinterface the per-port proxy listeners bind to (default \"0.0.0.0\")\n"
    "  -reset-password\n"
    "    \treset the admin password to a new random value, print it, and exit (server must be "
    "stopped)\n"
    "  -rule-guard-fallback string\n"
    "    \twhere that table cannot be had: \"resolving\" address rules (every destination name "
    "is looked up on this server) or \"none\" (default \"resolving\")\n"
    "  -set-inbound-mode string\n"
    "    \tpersist the inbound mode (\"edge\" or \"native\") and exit — panel source-of-truth "
    "recovery when the panel is unreachable\n"
    "  -tls-cert string\n"
    "    \tTLS certificate file (auto self-signed if empty)\n"
    "  -tls-key string\n"
    "    \tTLS key file (auto self-signed if empty)\n"
    "  -trusted-proxy string\n"
    "    \tfront-proxy source IPs/CIDRs whose X-Forwarded-For is trusted (comma-separated; "
    "loopback always trusted)\n"
    "  -whitelist-add string\n"
    "    \tadd an IP/CIDR to the proxy whitelist and exit (pair with -note for a label)\n"
    "  -whitelist-list\n"
    "    \tprint the proxy IP whitelist (id\\tcidr\\tnote lines) and exit\n"
    "  -whitelist-remove string\n"
    "    \tremove an IP/CIDR (or entry id) from the proxy whitelist and exit\n";

TEST(CommandLine, HelpListsEveryOptionAndExitsZero) {
  for (auto flag : {"-h", "-help", "--help"}) {
    auto r = RunQuenlar(flag);
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out, kUsage) << flag;
  }
}

TEST(CommandLine, BadOptionsExitTwoWithTheList) {
  struct Case {
    const char* args;
    const char* first_line;
  } cases[] = {
      {"-bogus", "flag provided but not defined: -bogus\n"},
      {"-native-inbound=yes", "invalid boolean value \"yes\" for -native-inbound: parse error\n"},
      {"-data", "flag needs an argument: -data\n"},
  };
  for (const auto& c : cases) {
    auto r = RunQuenlar(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_EQ(r.out, std::string(c.first_line) + kUsage) << c.args;
  }
}

// The guard's settings take only their documented values; a wrong one stops
// the service before it touches the data directory.
TEST(CommandLine, GuardSettingsRefuseOtherValues) {
  char tmpl[] = "/tmp/quenlar-cmd-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  struct Case {
    const char* args;
    const char* out;
  } cases[] = {
      {"-egress-guard on", "-egress-guard: want \"auto\" or \"off\", got \"on\""},
      {"-rule-guard-fallback literal", "-rule-guard-fallback: want \"resolving\" or \"none\", got \"literal\""},
      {"-core-gid 0", "-core-gid: want a group id 1-4294967294, got \"0\""},
      {"-core-gid 4294967295", "-core-gid: want a group id 1-4294967294, got \"4294967295\""},
      {"-core-gid 12x", "-core-gid: want a group id 1-4294967294, got \"12x\""},
  };
  for (const auto& c : cases) {
    auto r = RunQuenlar(std::string(c.args) + " -data " + dir + "/data", dir);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_NE(r.out.find(std::string("config: ") + c.out + "\n"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(dir + "/data")) << c.args;
  }
  std::filesystem::remove_all(dir);
}

TEST(CommandLine, SpecialFirstArgumentExitsOneTouchingNothing) {
  char tmpl[] = "/tmp/quenlar-cmd-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto r = RunQuenlar("--apply-windows-update -data " + dir + "/data -bogus", dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(std::filesystem::exists(dir + "/data"));
  // Anywhere but first, it is just an unknown option.
  EXPECT_EQ(RunQuenlar("-data " + dir + "/d --apply-windows-update", dir).status, 2);
  std::filesystem::remove_all(dir);
}

TEST(CommandLine, LoadFailureLogsAndExitsOne) {
  char tmpl[] = "/tmp/quenlar-cmd-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  {
    FILE* f = fopen((dir + "/blocker").c_str(), "w");
    fclose(f);
  }
  auto r = RunQuenlar("-data " + dir + "/blocker/data", dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("[quenlar] config: create data dir: "), std::string::npos) << r.out;
  std::filesystem::remove_all(dir);
}

TEST(CommandLine, ParsedOptionsFillOptionsAndMaintenance) {
  std::string err;
  auto p = config::ParseCommandLine({"-data=/d", "--panel", "127.0.0.1:1", "-native-inbound",
                                     "-whitelist-add", "10.0.0.0/8", "-note", "office"},
                                    err);
  ASSERT_TRUE(p.ok) << err;
  EXPECT_EQ(p.cmd.options.DataDir, "/d");
  EXPECT_EQ(p.cmd.options.PanelAddr, "127.0.0.1:1");
  EXPECT_FALSE(p.cmd.options.UseEdge);
  EXPECT_EQ(p.cmd.maintenance.WhitelistAdd, "10.0.0.0/8");
  EXPECT_EQ(p.cmd.maintenance.Note, "office");
  auto d = config::ParseCommandLine({}, err);
  ASSERT_TRUE(d.ok);
  EXPECT_TRUE(d.cmd.options.UseEdge);
  EXPECT_EQ(d.cmd.options.DataDir, "./data");
}

}  // namespace
