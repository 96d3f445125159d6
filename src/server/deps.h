// What the panel's handlers share: the components they drive (`Deps`, as the
// entry point hands them over) and the server-wide values derived from them
// (`Env`). Built once by New; read-only afterwards, so any thread may use it.
// The pointed-to components live for the whole process.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/fd_budget.h"
#include "common/net.h"
#include "config/config.h"
#include "contracts/contracts.h"
#include "core/clock.h"

namespace server {

struct Deps {
  contracts::Store* Store = nullptr;
  contracts::Mihomo* Mihomo = nullptr;
  contracts::Inbound* Inbound = nullptr;  // may also be a contracts::FirewallStatusProvider
  contracts::Auth* Auth = nullptr;
  contracts::Plans* Plans = nullptr;  // may be null: no plan figures
  config::Config Cfg;
  std::string Version;
  std::string Commit;
  std::string BuildDate;
  std::function<void()> RequestRestart;
  // Switches the edge's access log when its setting changes (may be empty).
  std::function<void(bool)> SetAccessLog;
  bool AutoRestart = false;
  // The kernel guard against the core dialing the server (may be empty).
  std::function<model::EgressGuardStatus()> EgressStatus;
  // The background health checks and the ports' carriers (may be empty).
  std::function<model::HealthReport()> Health;
  // Asks the health checks for a round now (may be empty): proxies, ports or
  // the checks' settings changed.
  std::function<void()> HealthWake;
};

class Jobs;

struct Env {
  Deps deps;
  std::vector<common::IPNet> allow;    // PanelAllowCIDR; empty = everyone
  std::vector<common::IPNet> trusted;  // TrustedProxyCIDR
  std::map<int, std::string> reserved;  // Cfg.ReservedProxyPorts()
  Jobs* jobs = nullptr;
  // How many ports may be enabled (the open-file limit less a reserve);
  // the process's own limit when empty (tests set a small one).
  std::function<common::ListenerBudget()> listenerBudget;
  // The wall clock of audit and record times; must outlive the Env.
  const core::Clock* clock = &core::SystemClock();
};

}  // namespace server
