#include "lifecycle.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "store/store.h"

#include <filesystem>

namespace {

struct LogCapture {
  LogCapture() {
    common::SetLogSink([this](std::string_view l) { text += std::string(l); });
  }
  ~LogCapture() { common::SetLogSink(nullptr); }
  std::string text;
};

TEST(Lifecycle, IsUnspecifiedHost) {
  struct Case {
    const char* in;
    bool want;
  } cases[] = {{"", true},          {"  ", true},        {"0.0.0.0", true}, {"::", true},
               {" 0.0.0.0 ", true}, {"127.0.0.1", false}, {"::1", false},  {"example.org", false},
               {"203.0.113.7", false}};
  for (const auto& c : cases) EXPECT_EQ(quenlar::isUnspecifiedHost(c.in), c.want) << c.in;
}

TEST(Lifecycle, SelfSignedWarnings) {
  struct Case {
    const char* panel;
    const char* connect;
    bool warn;
  } cases[] = {{":8443", "", true},
               {"0.0.0.0:8443", "0.0.0.0", true},
               {"127.0.0.1:8443", "", false},
               {"localhost:8443", "", false},
               {"[::1]:8443", "", false},
               {":8443", "203.0.113.7", false}};
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.PanelAddr = c.panel;
    cfg.ConnectHost = c.connect;
    LogCapture log;
    quenlar::warnSelfSignedExposure(cfg);
    if (!c.warn) {
      EXPECT_EQ(log.text, "") << c.panel;
      continue;
    }
    EXPECT_NE(log.text.find(std::string("WARNING: panel is bound to a non-loopback address (") + c.panel +
                            ") with a self-signed cert that only covers localhost/127.0.0.1.\n"),
              std::string::npos);
    EXPECT_NE(log.text.find("WARNING: browsers will HARD-BLOCK this cert."), std::string::npos);
    EXPECT_NE(log.text.find("WARNING: set -connect-host <public-ip> so the cert covers it"), std::string::npos);
  }
}

TEST(Lifecycle, ReachabilityWarning) {
  struct Case {
    const char* connect;
    const char* bind;
    bool warn;
  } cases[] = {{"203.0.113.7", "127.0.0.1", true}, {"example.org", "127.0.0.1", false},
               {"203.0.113.7", "0.0.0.0", false},  {"127.0.0.1", "127.0.0.1", false},
               {"", "127.0.0.1", false}};
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.ConnectHost = c.connect;
    cfg.ProxyBindHost = c.bind;
    LogCapture log;
    quenlar::warnUnreachableProxies(cfg);
    if (c.warn) {
      EXPECT_NE(log.text.find(std::string("WARNING: -connect-host ") + c.connect +
                              " advertises a routable address but -proxy-host " + c.bind +
                              " only binds loopback; external clients will not be able to connect."),
                std::string::npos);
    } else {
      EXPECT_EQ(log.text, "") << c.connect;
    }
  }
}

TEST(Lifecycle, RestartRequestsCollapse) {
  quenlar::RestartQueue q;
  EXPECT_FALSE(q.Pending());
  q.Request();
  q.Request();
  EXPECT_TRUE(q.Pending());
}

}  // namespace

namespace {

class InboundModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/quenlar-mode-XXXXXX";
    dir_ = mkdtemp(t);
    config::Options o;
    o.DataDir = dir_;
    cfg_ = *config::Load(o);
    store::OpenOptions opts;
    opts.bcrypt_cost = 4;
    st_ = std::move(*store::Store::Open(cfg_, opts));
  }
  void TearDown() override {
    st_->Close();
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  config::Config cfg_;
  std::unique_ptr<store::Store> st_;
};

TEST_F(InboundModeTest, FlagSeedsThenStoredValueWins) {
  // First start with -native-inbound stores "native".
  cfg_.UseEdge = false;
  {
    LogCapture log;
    quenlar::resolveInboundMode(*st_, cfg_);
    EXPECT_NE(log.text.find("inbound mode: native (seeded from -native-inbound flag; the panel now owns this setting)"),
              std::string::npos);
  }
  EXPECT_EQ(**st_->GetSetting("inbound.mode"), "native");
  // A later start without the flag: the stored value overrides it.
  cfg_.UseEdge = true;
  LogCapture log;
  quenlar::resolveInboundMode(*st_, cfg_);
  EXPECT_FALSE(cfg_.UseEdge);
  EXPECT_NE(log.text.find("inbound mode: persisted panel setting \"native\" overrides \"edge\" (the default, no -native-inbound flag)"),
            std::string::npos);
  EXPECT_NE(log.text.find("inbound mode: native (from persisted panel setting)"), std::string::npos);
}

// Without the flag the first start says the mode is the default, not the flag's.
TEST_F(InboundModeTest, DefaultSeedIsNotCreditedToTheFlag) {
  LogCapture log;
  quenlar::resolveInboundMode(*st_, cfg_);
  EXPECT_TRUE(cfg_.UseEdge);
  EXPECT_NE(log.text.find("inbound mode: edge (seeded from the default, no -native-inbound flag; the panel now owns this setting)"),
            std::string::npos)
      << log.text;
}

TEST_F(InboundModeTest, UnrecognisedValueIsOverwritten) {
  ASSERT_TRUE(st_->SetSetting("inbound.mode", "EDGE"));
  cfg_.UseEdge = false;
  quenlar::resolveInboundMode(*st_, cfg_);
  EXPECT_FALSE(cfg_.UseEdge);
  EXPECT_EQ(**st_->GetSetting("inbound.mode"), "native");
}

TEST_F(InboundModeTest, ReadFailureKeepsTheFlag) {
  st_->Close();  // every call now fails
  cfg_.UseEdge = false;
  LogCapture log;
  quenlar::resolveInboundMode(*st_, cfg_);
  EXPECT_FALSE(cfg_.UseEdge);
  EXPECT_NE(log.text.find("inbound mode: reading persisted setting failed ("), std::string::npos);
  EXPECT_NE(log.text.find("); using flag default \"native\""), std::string::npos);
}

}  // namespace
