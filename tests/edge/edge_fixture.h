// A EdgeInbound over the shared in-memory store, pointed at a fake core, with
// helpers to open ports and speak SOCKS5/HTTP to them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>

#include "edge/inbound.h"
#include "fakes/fake_store.h"
#include "net_util.h"

namespace edge_test {

inline model::Port MakePort(std::string id, int number, std::string mode, std::string user = "",
                            std::string pass = "") {
  model::Port p;
  p.ID = std::move(id);
  p.PortNumber = number;
  p.AuthMode = std::move(mode);
  p.Username = std::move(user);
  p.Password = std::move(pass);
  p.Enabled = true;
  return p;
}

// Whitelist records for the addresses or networks given.
inline std::vector<model::WhitelistIP> Whitelist(std::vector<std::string> cidrs) {
  std::vector<model::WhitelistIP> out;
  for (auto& c : cidrs) out.push_back(model::WhitelistIP{.CIDR = std::move(c)});
  return out;
}

class EdgeFixture : public testing::Test {
 protected:
  static constexpr const char* kSecret = "edge-secret-0123456789";

  // Starts the edge against `core_addr` with the store's ports.
  void StartEdge(const std::string& core_addr, edge::Options o = {},
                 const core::Clock& clock = core::SystemClock()) {
    config::Config cfg;
    cfg.ProxyBindHost = "127.0.0.1";
    cfg.MihomoSocksAddr = core_addr;
    cfg.EdgeInternalSecret = kSecret;
    o.on_core_error = [this](const core::Error& e) {
      std::lock_guard lk(mu_);
      core_errors_.push_back(e.Text());
    };
    edge_ = std::make_unique<edge::EdgeInbound>(store_, cfg, std::move(o), clock);
    ASSERT_TRUE(edge_->Start(core::Context{}));
  }

  int PortOf(const std::string& id) {
    auto l = edge_->Listener(id);
    return l ? l->port : -1;
  }

  std::vector<std::string> CoreErrors() {
    std::lock_guard lk(mu_);
    return core_errors_;
  }

  // Waits (bounded) until the edge handles no connection.
  bool WaitIdle(int ms = 5000) {
    return test_support::Eventually([&] { return edge_->ActiveConnections() == 0; },
                                    std::chrono::milliseconds(ms));
  }

  fakes::FakeStore store_;
  std::unique_ptr<edge::EdgeInbound> edge_;
  std::mutex mu_;
  std::vector<std::string> core_errors_;
};

// SOCKS5 CONNECT request bytes for a domain target.
inline std::string Socks5ConnectDomain(const std::string& host, uint16_t port) {
  std::string r = {0x05, 0x01, 0x00, 0x03, static_cast<char>(host.size())};
  r += host;
  r += static_cast<char>(port >> 8);
  r += static_cast<char>(port & 0xFF);
  return r;
}

inline std::string Socks5Reply(uint8_t rep) {
  return std::string{0x05, static_cast<char>(rep), 0, 0x01, 0, 0, 0, 0, 0, 0};
}

inline std::string UserPassMsg(const std::string& u, const std::string& p) {
  std::string m = {0x01, static_cast<char>(u.size())};
  m += u;
  m += static_cast<char>(p.size());
  m += p;
  return m;
}

}  // namespace edge_test
