#include "lifecycle.h"

#include <gtest/gtest.h>

#include "common/log.h"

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
  for (const auto& c : cases) EXPECT_EQ(app::isUnspecifiedHost(c.in), c.want) << c.in;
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
    app::warnSelfSignedExposure(cfg);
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
    app::warnUnreachableProxies(cfg);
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
  app::RestartQueue q;
  EXPECT_FALSE(q.Pending());
  q.Request();
  q.Request();
  EXPECT_TRUE(q.Pending());
}

}  // namespace
