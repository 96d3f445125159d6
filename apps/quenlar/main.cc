// The service's entry point: command line, configuration, store, maintenance
// commands, then the start sequence, the wait for a signal or a restart
// request, and the stop sequence. Runs on the main thread and owns every
// component it creates for the life of the process.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "autobypass/engine.h"
#include "common/log.h"
#include "common/net.h"
#include "common/text.h"
#include "config/config.h"
#include "core/clock.h"
#include "edge/inbound.h"
#include "edge/native.h"
#include "firewall/firewall.h"
#include "access_log.h"
#include "plan_webhook.h"
#include "lifecycle.h"
#include "maintenance.h"
#include "metrics_wiring.h"
#include "mihomo/addr_watch.h"
#include "mihomo/controller.h"
#include "mihomo/health.h"
#include "server/api.h"
#include "server/https.h"
#include "server/jobs.h"
#include "stats/collector.h"
#include "stats/plans.h"
#include "store/settings.h"
#include "store/store.h"
#include "test_hooks.h"
#include "tls_cert.h"
#include "update/build_info.h"

namespace {

// Blocks SIGINT and SIGTERM in every thread (threads inherit the mask) so the
// main thread alone receives them through sigtimedwait; SIGPIPE is ignored so
// a peer that goes away only fails the write. Children reset both.
sigset_t blockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return set;
}

enum class WakeReason { kSignal, kRestart };

WakeReason waitForSignalOrRestart(const sigset_t& set, const quenlar::RestartQueue& restart) {
  while (true) {
    if (restart.Pending()) return WakeReason::kRestart;
    timespec tick{0, 200 * 1000 * 1000};
    if (sigtimedwait(&set, nullptr, &tick) > 0) return WakeReason::kSignal;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // An old installer's hand-over argument: leave at once, touching nothing.
  if (argc > 1 && std::string(argv[1]) == "--apply-windows-update") return 1;

  common::SetLogPrefix("[quenlar] ");
  // Every component reads and waits on this one clock.
  const core::Clock& clock = core::SystemClock();

  std::vector<std::string> args(argv + 1, argv + argc);
  std::string usage;
  auto parsed = config::ParseCommandLine(args, usage);
  if (!parsed.ok) {
    std::fputs(usage.c_str(), stderr);
    return parsed.exit_code;
  }

  // The flag wins over the environment; a bad flag is refused like any other
  // bad option, a bad environment value only warned about, so a typo in the
  // service manager's file cannot keep the service down.
  if (const auto& flag = parsed.cmd.options.LogLevel; !flag.empty()) {
    auto level = common::ParseLogLevel(flag);
    if (!level) {
      std::fprintf(stderr, "invalid value %s for flag -log-level: want info or warn\n",
                   common::Quote(flag).c_str());
      return 2;
    }
    common::SetLogLevel(*level);
  } else if (const char* env = std::getenv("QUENLAR_LOG_LEVEL"); env && *env) {
    if (auto level = common::ParseLogLevel(env)) {
      common::SetLogLevel(*level);
    } else {
      common::Logf("QUENLAR_LOG_LEVEL={} is neither info nor warn; logging at info",
                   common::Quote(env));
    }
  }

  // Loading the configuration creates the data directory; a maintenance
  // command pointed at a wrong path must not leave a fresh installation there.
  if (auto cmd = quenlar::maintenanceCommand(parsed.cmd.maintenance); !cmd.empty()) {
    if (auto why = quenlar::missingDataDir(cmd, parsed.cmd.options.DataDir); !why.empty()) {
      common::Logf("{}", why);
      return 1;
    }
  }

  auto loaded = config::Load(parsed.cmd.options);
  if (!loaded) {
    common::Logf("config: {}", loaded.error().Text());
    return 1;
  }
  config::Config cfg = *loaded;
  common::Logf("data dir: {}", cfg.DataDir);

  auto opened = store::Store::Open(cfg, {.clock = &clock});
  if (!opened) {
    common::Logf("store: {}", opened.error().Text());
    return 1;
  }
  std::unique_ptr<store::Store> st = std::move(*opened);

  if (auto code = quenlar::RunMaintenance(*st, cfg, parsed.cmd.maintenance, stdout)) {
    st->Close();
    return *code;
  }

  if (auto lock = quenlar::lockDataDir(cfg); !lock) {
    common::Logf("instance: {}", lock.error().Text());
    st->Close();
    return 1;
  }
  const sigset_t term_signals = blockTerminationSignals();
  quenlar::raiseFileLimit();

  quenlar::resolveInboundMode(*st, cfg);

  auth::Auth auth(*st, cfg, {}, clock);
  // The firewalls run the real nft found on PATH.
  firewall::ExecRunner nft_runner;
  firewall::Manager fw(nft_runner);
  // The kernel guard that keeps the core from dialing the server itself.
  mihomo::EgressKeeper egress(cfg, nft_runner, quenlar::egressOptions(), clock);
  mihomo::ControllerOptions copts = quenlar::controllerOptions();
  copts.egress = &egress;
  mihomo::Controller controller(*st, cfg, copts, clock);
  // Configuration changes go through the panel's reload job, set once the
  // panel exists.
  std::atomic<const server::Env*> reload_env{nullptr};
  // Background checks of every upstream and resource proxy; a port whose
  // carrier changes is written into the next configuration by the panel's
  // reload job. Declared before the edge's reports, which hint at failing
  // upstreams, so it outlives them.
  mihomo::HealthOptions hopts;
  hopts.on_route_change = [&reload_env] {
    if (const server::Env* env = reload_env.load()) server::asyncReload(*env);
  };
  mihomo::HealthMonitor health(*st, std::move(hopts), clock);

  // The access log: one line per relayed connection while its setting is on.
  // Declared before the inbound, whose threads report to it, so it outlives them.
  std::atomic<bool> access_log{
      store::ReadJSONSetting(*st, store::kSettingAccessLog, model::AccessLogConfig{})
          .value_or(model::AccessLogConfig{})
          .Enable};
  // In edge mode every relayed connection is accounted from the edge's own
  // reports (and written to the access log while it is on).
  std::unique_ptr<quenlar::ConnReports> conn_reports;
  std::unique_ptr<contracts::Inbound> inbound;
  if (cfg.UseEdge) {
    controller.stream().SetEdgeAccounting(true);
    conn_reports = std::make_unique<quenlar::ConnReports>(
        [&controller, &health](std::span<const edge::ClosedConn> batch) {
          auto routes = controller.stream().AccountRelayed(quenlar::RelayedOf(batch));
          // Failed dials through a port's upstream get that upstream checked
          // at once rather than at the next round.
          for (const auto& port : quenlar::FailedDialPorts(batch, routes)) health.Hint(port);
          return routes;
        },
        &access_log);
    edge::Options eo;
    eo.exempt_loopback_handshakes = cfg.EdgeLoopbackExempt;
    eo.on_conn_closed = [w = conn_reports.get()](const edge::ClosedConn& c) { w->Report(c); };
    inbound = std::make_unique<edge::EdgeInbound>(*st, cfg, std::move(eo), clock);
  } else {
    inbound = std::make_unique<edge::MihomoNativeInbound>(*st, cfg, fw, edge::NativeOptions{}, clock);
  }

  // Port plans: in edge mode the edge refuses the ports whose quota is
  // spent or that expired; in native mode the core does, its configuration
  // leaving their listeners out. A "bypass only" port's spent quota sends
  // its paid route to REJECT in both modes.
  quenlar::PlanWebhook plan_hook(*st, {}, clock);
  stats::PlanKeeperOptions plan_opts;
  plan_opts.notify = [&plan_hook](const std::string& json) { plan_hook.Enqueue(json); };
  plan_opts.reload = [&reload_env] {
    const server::Env* env = reload_env.load();
    if (env == nullptr) return false;
    server::asyncReload(*env);
    return true;
  };
  if (cfg.UseEdge) {
    plan_opts.publish_refused = [edge_in = static_cast<edge::EdgeInbound*>(inbound.get())](
                                    std::set<std::string> ids) {
      edge_in->SetQuotaRefused(std::move(ids));
    };
  } else {
    // The core's feed reports once a second and the keeper reads it once a
    // second; a reload takes well under a second more. Without an edge no
    // one counts a port's connections or client addresses.
    plan_opts.enforcement = "core";
    plan_opts.enforcement_lag = std::chrono::milliseconds(3000);
    plan_opts.hold_listeners = true;
    plan_opts.not_enforced = {"maxConnections", "maxClients"};
  }
  stats::PlanKeeper plans(*st, controller, std::move(plan_opts), clock);

  autobypass::Engine engine(*st, controller, cfg, {}, clock);
  stats::Collector collector(*st, controller, cfg, quenlar::collectorOptions(), clock);

  // The guard's list of the server's own addresses is written at every
  // generation; this follows the addresses between generations. Its first
  // reading comes before the core's first configuration.
  mihomo::AddrWatch addr_watch(
      quenlar::addrCheckPeriod(),
      [&reload_env] {
        if (const server::Env* env = reload_env.load()) server::asyncReload(*env);
      },
      {}, clock);

  std::stop_source root;
  core::Context root_ctx;
  root_ctx.stop = root.get_token();

  // Settled before the core's first configuration, which it then guards.
  egress.Start(root_ctx);
  if (cfg.UseEdge) {
    if (auto r = controller.Start(root_ctx); !r) {
      common::Logf("mihomo start (continuing without data-plane): {}", r.error().Text());
    }
    if (auto r = inbound->Start(root_ctx); !r) {
      common::Logf("inbound start: {}", r.error().Text());
    }
  } else if (auto r = inbound->Start(root_ctx); !r) {
    common::Logf(
        "NATIVE FAIL-CLOSED: firewall could not be applied — NOT starting the mihomo data plane "
        "so whitelist ports stay closed. Panel remains available; fix nftables (install nft + "
        "grant CAP_NET_ADMIN to the service) and restart. cause: {}",
        r.error().Text());
  } else if (auto s = controller.Start(root_ctx); !s) {
    common::Logf("mihomo start (continuing without data-plane): {}", s.error().Text());
  }

  // The workers run in both modes, whatever the data plane did; they end
  // with the root context (the collector after writing its current minute).
  std::thread engine_task([&engine, tok = root.get_token()] { engine.Run(tok); });
  std::thread collector_task([&collector, tok = root.get_token()] { collector.Run(tok); });
  std::thread plans_task([&plans, tok = root.get_token()] { plans.Run(tok); });

  quenlar::RestartQueue restart;
  server::Deps deps;
  deps.Store = st.get();
  deps.Mihomo = &controller;
  deps.Inbound = inbound.get();
  deps.Auth = &auth;
  deps.Plans = &plans;
  deps.Cfg = cfg;
  deps.Version = update::BuildVersion();
  deps.Commit = update::BuildCommit();
  deps.BuildDate = update::BuildDate();
  deps.RequestRestart = [&restart] { restart.Request(); };
  deps.SetAccessLog = [&access_log](bool on) {
    access_log.store(on);
    common::Infof("access log {}", on ? "on" : "off");
  };
  deps.AutoRestart = quenlar::autoRestartFromEnv();
  deps.EgressStatus = [&egress] { return egress.Status(); };
  deps.Health = [&health] { return health.Report(); };
  deps.HealthWake = [&health] { health.Wake(); };
  server::Jobs jobs(2);
  auto api = server::New(deps, &jobs);
  api->mutable_env().clock = &clock;
  reload_env.store(&api->env());
  std::thread addr_task([&addr_watch, tok = root.get_token()] { addr_watch.Run(tok); });
  std::thread health_task([&health, tok = root.get_token()] { health.Run(tok); });

  // Stops the front end and the core in the reverse order of their start.
  auto stop_data_plane = [&] {
    root.request_stop();
    if (engine_task.joinable()) engine_task.join();
    if (collector_task.joinable()) collector_task.join();
    if (plans_task.joinable()) plans_task.join();
    if (addr_task.joinable()) addr_task.join();
    if (health_task.joinable()) health_task.join();
    jobs.Stop();
    if (cfg.UseEdge) {
      (void)inbound->Stop();
      (void)controller.Stop();
    } else {
      (void)controller.Stop();
      (void)inbound->Stop();
    }
    egress.Stop();
  };

  std::string cert_file = cfg.TLSCertFile, key_file = cfg.TLSKeyFile;
  if (cfg.AutoTLS) {
    auto paths = quenlar::ensureSelfSigned(cfg.DataDir, cfg.ConnectHost);
    if (!paths) {
      common::Logf("tls: {}", paths.error().Text());
      stop_data_plane();
      st->Close();
      return 1;
    }
    cert_file = paths->cert;
    key_file = paths->key;
    common::Logf("using self-signed TLS cert at {}", cert_file);
    quenlar::warnSelfSignedExposure(cfg);
  }
  quenlar::warnUnreachableProxies(cfg);

  // The metrics endpoint, when asked for; a failure to listen is logged and
  // the service runs on without it.
  std::unique_ptr<metrics::Endpoint> metrics_ep;
  if (!cfg.MetricsAddr.empty()) {
    quenlar::MetricsSources ms;
    ms.mihomo = &controller;
    ms.store = st.get();
    ms.port_route_totals = [&controller] { return controller.PortRouteTotals(); };
    ms.edge_mode = cfg.UseEdge;
    ms.version = deps.Version;
    ms.commit = deps.Commit;
    if (auto ep = quenlar::startMetrics(cfg, std::move(ms)); !ep) {
      common::Logf("metrics: {}", ep.error().Text());
    } else {
      metrics_ep = std::move(*ep);
      common::Logf("metrics listening on http://{}/metrics", cfg.MetricsAddr);
    }
  }

  common::Logf("panel listening on https://{}", cfg.PanelAddr);
  server::ServerOptions sopts;
  sopts.listen = cfg.PanelAddr;
  sopts.cert_file = cert_file;
  sopts.key_file = key_file;
  sopts.header_timeout = std::chrono::seconds(10);
  auto panel = server::HttpsServer::Start(*api, sopts);
  if (!panel) {
    common::Logf("panel: {}", panel.error().Text());
    if (metrics_ep) metrics_ep->Stop();
    stop_data_plane();
    st->Close();
    return 1;
  }

  WakeReason why = waitForSignalOrRestart(term_signals, restart);
  if (why == WakeReason::kSignal) {
    common::Logf("signal received, shutting down...");
  } else {
    common::Logf("inbound mode change requested — restarting to apply (supervisor will relaunch)...");
  }
  (*panel)->Shutdown(std::chrono::seconds(10));
  if (metrics_ep) metrics_ep->Stop();
  stop_data_plane();
  common::Logf("bye");
  st->Close();
  if (why == WakeReason::kRestart) std::_Exit(0);
  return 0;
}
