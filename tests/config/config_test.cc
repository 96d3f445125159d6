#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/log.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

using test_support::TempDir;

std::string Read(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Write(const std::string& p, const std::string& s) { std::ofstream(p) << s; }

mode_t Mode(const std::string& p) {
  struct stat st;
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Load, DefaultsDirectoriesAndSecrets) {
  TempDir t;
  config::Options o;
  o.DataDir = (t / "a/b/data");
  o.ConnectHost = "  1.2.3.4 \n";
  o.PanelAllowCIDR = " 10.0.0.0/8 ";
  auto c = config::Load(o);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->DataDir, (t / "a/b/data"));
  EXPECT_EQ(c->DBPath, (t / "a/b/data/quenlar.db"));
  EXPECT_EQ(c->MihomoWorkDir, (t / "a/b/data/mihomo"));
  EXPECT_EQ(c->PanelAddr, ":8443");
  EXPECT_EQ(c->ProxyBindHost, "0.0.0.0");
  EXPECT_EQ(c->ConnectHost, "1.2.3.4");
  EXPECT_EQ(c->PanelAllowCIDR, "10.0.0.0/8");
  EXPECT_EQ(c->MihomoController, "127.0.0.1:9090");
  EXPECT_EQ(c->MihomoSocksAddr, "127.0.0.1:7890");
  EXPECT_EQ(c->MihomoVersion, "1.19.3");
  EXPECT_EQ(c->BandwidthRetentionDays, 7);
  EXPECT_TRUE(c->AutoTLS);
  EXPECT_TRUE(c->UseEdge);
  EXPECT_EQ(Mode(c->DataDir), 0700u);
  EXPECT_EQ(Mode(c->MihomoWorkDir), 0700u);
  EXPECT_EQ(Mode(c->MihomoWorkDir + "/rules"), 0700u);
  EXPECT_EQ(c->MihomoSecret.size(), 48u);
  EXPECT_EQ(c->EdgeInternalSecret.size(), 48u);
  EXPECT_NE(c->MihomoSecret, c->EdgeInternalSecret);
  EXPECT_EQ(c->AESKey.size(), 32u);
  for (auto f : {"mihomo-secret", "edge-secret", "aes-key"}) {
    EXPECT_EQ(Mode(c->DataDir + "/" + f), 0600u) << f;
  }
  EXPECT_EQ(Read(c->DataDir + "/mihomo-secret"), c->MihomoSecret);  // no newline written

  // A second start reuses every secret.
  auto again = config::Load(o);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->MihomoSecret, c->MihomoSecret);
  EXPECT_EQ(again->EdgeInternalSecret, c->EdgeInternalSecret);
  EXPECT_EQ(again->AESKey, c->AESKey);
}

TEST(Load, SecretFileRules) {
  TempDir t;
  std::string secret48(48, 'a');
  Write((t / "mihomo-secret"), secret48 + "\n");  // trailing newline ignored
  Write((t / "edge-secret"), std::string(47, 'b'));  // too short: replaced
  config::Options o;
  o.DataDir = t.path();
  auto c = config::Load(o);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->MihomoSecret, secret48);
  EXPECT_EQ(c->EdgeInternalSecret.size(), 48u);
  EXPECT_NE(c->EdgeInternalSecret, std::string(47, 'b') + "b");
  EXPECT_EQ(Read((t / "edge-secret")), c->EdgeInternalSecret);
}

// A present key file is never replaced: a new key would make every sealed
// password unreadable. Only a missing one is generated.
TEST(Load, BadAESKeyFailsAndIsKept) {
  struct Case {
    std::string content, want;
  };
  std::vector<Case> cases = {
      {std::string(63, 'a') + "z", "invalid at-rest AES key"},
      {std::string(40, 'a'), "holds 40 characters, want 64; it was left as it is"},
      {"", "holds 0 characters, want 64"},
  };
  for (const auto& c : cases) {
    TempDir t;
    Write((t / "aes-key"), c.content);
    config::Options o;
    o.DataDir = t.path();
    auto r = config::Load(o);
    ASSERT_FALSE(r) << c.content;
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
    EXPECT_EQ(Read((t / "aes-key")), c.content);
  }
}

TEST(Load, UnwritableDataDirIsAWrappedError) {
  // A file in the way fails for root too, where directory modes would not.
  TempDir t;
  Write((t / "blocker"), "x");
  config::Options o;
  o.DataDir = (t / "blocker/data");
  auto c = config::Load(o);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Text().starts_with("create data dir: ")) << c.error().Text();
}

TEST(Load, TLSFilesDecideAutoTLS) {
  TempDir t;
  config::Options o;
  o.DataDir = t.path();
  o.TLSCertFile = "/etc/cert.pem";
  auto c = config::Load(o);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->AutoTLS);
}

TEST(Load, RelativeDataDirIsMadeAbsolute) {
  TempDir t;
  auto old = fs::current_path();
  fs::current_path(t.path());
  config::Options o;  // empty -data: "./data"
  auto c = config::Load(o);
  fs::current_path(old);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->DataDir, (t / "data"));
}

TEST(PortOf, Table) {
  struct Case {
    const char* in;
    int want;
  } cases[] = {{":8443", 8443},     {"0.0.0.0:8443", 8443}, {"8443", 8443}, {" 8443 ", 8443},
               {"[::1]:9090", 9090}, {"", 0},               {"abc", 0},     {":0", 0},
               {":70000", 0},        {"host:", 0},          {"-1", 0}};
  for (const auto& c : cases) EXPECT_EQ(config::portOf(c.in), c.want) << c.in;
}

TEST(ReservedProxyPorts, LaterWritesWin) {
  config::Config c;
  c.PanelAddr = ":8443";
  c.MihomoController = "127.0.0.1:9090";
  c.MihomoSocksAddr = "127.0.0.1:7890";
  auto m = c.ReservedProxyPorts();
  EXPECT_EQ(m, (std::map<int, std::string>{{22, "SSH"},
                                           {7890, "mihomo shared inbound"},
                                           {8443, "admin panel"},
                                           {9090, "mihomo controller"}}));
  c.PanelAddr = "127.0.0.1:22";
  EXPECT_EQ(c.ReservedProxyPorts()[22], "admin panel");
  c.PanelAddr = ":9090";
  EXPECT_EQ(c.ReservedProxyPorts()[9090], "mihomo controller");
  // The metrics endpoint's port, once it is on; the panel wins a clash.
  c.MetricsAddr = "127.0.0.1:9464";
  EXPECT_EQ(c.ReservedProxyPorts()[9464], "metrics");
  c.MetricsAddr = ":9090";
  EXPECT_EQ(c.ReservedProxyPorts()[9090], "mihomo controller");
}

TEST(Load, CoreAddressesFromTheEnvironment) {
  TempDir t;
  config::Options o;
  o.DataDir = t / "data";
  struct Case {
    const char* controller;  // nullptr: unset
    const char* inbound;
    std::string want_controller, want_inbound, error;
  } cases[] = {
      {nullptr, nullptr, "127.0.0.1:9090", "127.0.0.1:7890", ""},
      {"", "", "127.0.0.1:9090", "127.0.0.1:7890", ""},
      {"127.0.0.1:19090", "127.0.0.2:17890", "127.0.0.1:19090", "127.0.0.2:17890", ""},
      {"[::1]:19090", nullptr, "[::1]:19090", "127.0.0.1:7890", ""},
      {"localhost:19090", nullptr, "", "",
       "QUENLAR_MIHOMO_CONTROLLER: want an IP address and port such as 127.0.0.1:9090, got "
       "\"localhost:19090\""},
      {nullptr, "127.0.0.1", "", "",
       "QUENLAR_MIHOMO_INBOUND: want an IP address and port such as 127.0.0.1:7890, got "
       "\"127.0.0.1\""},
      {nullptr, "127.0.0.1:0", "", "", "QUENLAR_MIHOMO_INBOUND: want an IP address and port "
                                       "such as 127.0.0.1:7890, got \"127.0.0.1:0\""},
  };
  auto set = [](const char* name, const char* v) {
    if (v) setenv(name, v, 1); else unsetenv(name);
  };
  for (const auto& c : cases) {
    set(config::kEnvMihomoController, c.controller);
    set(config::kEnvMihomoInbound, c.inbound);
    auto got = config::Load(o);
    unsetenv(config::kEnvMihomoController);
    unsetenv(config::kEnvMihomoInbound);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->MihomoController, c.want_controller);
    EXPECT_EQ(got->MihomoSocksAddr, c.want_inbound);
    auto reserved = got->ReservedProxyPorts();
    EXPECT_TRUE(reserved.contains(config::portOf(c.want_controller)));
    EXPECT_TRUE(reserved.contains(config::portOf(c.want_inbound)));
  }
}

TEST(ResolveMihomoBinary, Cases) {
  TempDir t;
  fs::create_directories((t / "bin"));
  fs::create_directories((t / "exe"));
  Write((t / "bin/mihomo"), "");
  auto old = fs::current_path();
  fs::current_path(t.path());
  std::vector<std::string> logs;
  common::SetLogSink([&](std::string_view l) { logs.emplace_back(l); });

  EXPECT_EQ(config::resolveMihomoBinaryIn("./bin/mihomo", (t / "exe")), (t / "bin/mihomo"));
  // Missing path, nothing beside the executable: the absolute form of the value.
  EXPECT_EQ(config::resolveMihomoBinaryIn("./nope/mihomo", (t / "exe")), (t / "nope/mihomo"));
  EXPECT_EQ(config::resolveMihomoBinaryIn("mihomo-custom", (t / "exe")), "mihomo-custom");
  EXPECT_EQ(config::resolveMihomoBinaryIn("", (t / "exe")), "mihomo");
  Write((t / "mihomo-custom"), "");
  EXPECT_EQ(config::resolveMihomoBinaryIn("mihomo-custom", (t / "exe")), (t / "mihomo-custom"));

  // With a "mihomo" beside the executable: the empty option and a missing path fall back to it.
  Write((t / "exe/mihomo"), "");
  EXPECT_EQ(config::resolveMihomoBinaryIn("  ", (t / "exe")), (t / "exe/mihomo"));
  logs.clear();
  EXPECT_EQ(config::resolveMihomoBinaryIn("./nope/mihomo", (t / "exe")), (t / "exe/mihomo"));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("[config] -mihomo \"./nope/mihomo\" not found; falling back to \"" +
                         (t / "exe/mihomo") + "\""),
            std::string::npos)
      << logs[0];

  common::SetLogSink(nullptr);
  fs::current_path(old);
}

}  // namespace
