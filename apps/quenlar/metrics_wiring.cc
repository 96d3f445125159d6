/*
 * Gathers the state of the core and the store into one view for each scrape and starts the
 * endpoint that serves it. startMetrics hands the endpoint callbacks for the token, the access
 * rule and the rendering. The token is read anew on each call, while the allow list is parsed
 * once, so a changed list needs a new endpoint. The label helpers fold several identities or
 * routes into one label, and their values are summed so that no series appears twice.
 */
#include "metrics_wiring.h"

#include <charconv>

#include "common/net.h"
#include "maintenance.h"
#include "server/util.h"

namespace quenlar {

// The whole rest of the name must be a number from 0 to 65535. "port-80x" gives "other" because
// parsing stops at the x, "port--1" because it parses as -1, and "port-70000" because it is too
// large. The fixed fallback keeps odd names from creating new label values.
std::string portLabel(const std::string& identity) {
  if (identity.empty()) return "none";
  constexpr std::string_view kPrefix = "port-";
  if (identity.rfind(kPrefix, 0) != 0) return "other";
  int n = -1;
  const char* b = identity.data() + kPrefix.size();
  const char* e = identity.data() + identity.size();
  auto [p, ec] = std::from_chars(b, e, n);
  if (ec != std::errc() || p != e || n < 0 || n > 65535) return "other";
  return std::to_string(n);
}

std::string routeLabel(std::string_view route) {
  if (route == model::kRouteUnknown) return "unattributed";
  return std::string(route);
}

void addPortRouteBytes(const std::map<std::string, model::RouteTotals>& totals,
                       metrics::ScrapeView& view) {
  // Two identities could give one label ("other"): their bytes are added.
  std::map<std::string, model::RouteTotals> by_label;
  // Leading zeros are dropped as well, so "port-80" and "port-0080" both land under "80".
  for (const auto& [identity, t] : totals) by_label[portLabel(identity)].AddTotals(t);
  // An upper bound: the loop below leaves out kRouteUnknown for each label.
  view.bytes.reserve(view.bytes.size() + by_label.size() * std::size(model::AllRoutes));
  for (const auto& [port, t] : by_label) {
    for (std::string_view route : model::AllRoutes) {
      // Bytes whose chain named no known class and bytes of connections the
      // core never listed are both "unattributed" to a scraper: one series.
      if (route == model::kRouteUnknown) continue;
      // A separate value, so the sum does not change the totals. With 100 bytes up unattributed
      // and 40 unknown, the series shows 140. Routes with no bytes still get a row.
      model::RouteBytes b = t.Of(route);
      if (route == model::kRouteUnattributed) {
        b.Up += t.Of(model::kRouteUnknown).Up;
        b.Down += t.Of(model::kRouteUnknown).Down;
      }
      view.bytes.push_back(metrics::RouteBytes{port, routeLabel(route), b.Up, b.Down});
    }
  }
}

core::Result<std::unique_ptr<metrics::Endpoint>> startMetrics(const config::Config& cfg,
                                                              MetricsSources src) {
  // Shared by the two address callbacks and const, so the endpoint's thread can read it without a
  // lock after this function has returned.
  auto allow = std::make_shared<const std::vector<common::IPNet>>(
      server::parseCIDRList(cfg.PanelAllowCIDR));
  metrics::EndpointOptions o;
  o.listen = cfg.MetricsAddr;
  // Captures a copy of the configuration but only a pointer to the store. Reading the setting on
  // each call lets a newly made token take effect without a restart.
  o.token = [st = src.store, cfg] { return ReadMetricsToken(*st, cfg); };
  // The panel's rule: an empty list lets everybody in; loopback always.
  o.allowed = [allow](std::string_view ip) {
    // Tested before parsing, so an empty list admits even text that is not an address; with a list
    // set, such text is refused.
    if (allow->empty()) return true;
    auto a = common::ParseIP(ip);
    return a && (a->IsLoopback() || server::cidrListContains(*allow, *a));
  };
  o.listed = [allow](std::string_view ip) {
    auto a = common::ParseIP(ip);
    return a && !allow->empty() && server::cidrListContains(*allow, *a);
  };
  o.render = [src](std::string buf) {
    metrics::ScrapeView v;
    v.edge_mode = src.edge_mode;
    v.version = src.version;
    v.commit = src.commit;
    // The function may be unset; the scrape then carries no byte series.
    if (src.port_route_totals) addPortRouteBytes(src.port_route_totals(), v);
    std::map<std::string, int64_t> conns;
    for (const auto& [identity, pl] : src.mihomo->Live().PerPort) {
      // Summed for the same reason as the bytes: several identities can share one label.
      conns[portLabel(identity)] += pl.Connections;
    }
    v.port_connections.assign(conns.begin(), conns.end());
    const model::MihomoStatus status = src.mihomo->Status();
    v.core_up = status.Running;
    v.core_uptime_seconds = status.UptimeSec;
    if (auto err = src.mihomo->LastApplyError()) {
      // Every action that begins with "provider" is reported as plain "provider", which keeps the
      // label's values few. The time goes from milliseconds to seconds, 1500 to 1.5.
      std::string cls = err->action.rfind("provider", 0) == 0 ? "provider" : err->action;
      v.apply_error.emplace(std::move(cls), static_cast<double>(err->atMs) / 1000.0);
    }
    v.telemetry_stalled = src.mihomo->ReportHealth().Stalled;
    // A store read that fails only leaves its own part of the view unfilled; the rest of the
    // scrape is still served. The two proxy lists below work the same way.
    if (auto list = src.store->ListAutoBypassed()) {
      v.autobypassed_hosts = static_cast<int64_t>(list->size());
    }
    // The statuses the health monitor records; "checking" and "unknown"
    // have no answer to report yet.
    auto addHealth = [&v](std::string_view kind, const std::string& id, const std::string& status,
                          std::optional<int64_t> latency_ms) {
      if (status != model::kStatusOnline && status != model::kStatusOffline) return;
      metrics::ScrapeView::ProxyHealth h{std::string(kind), id, status == model::kStatusOnline, {}};
      // Latency is given only for a proxy that is online and has been measured: 250 ms becomes
      // 0.25.
      if (h.up && latency_ms) h.latency_seconds = static_cast<double>(*latency_ms) / 1000.0;
      v.proxies.push_back(std::move(h));
    };
    if (auto ups = src.store->ListUpstreams()) {
      for (const auto& u : *ups) addHealth("upstream", u.ID, u.Status, u.LatencyMs);
    }
    if (auto res = src.store->ListResourceProxies()) {
      for (const auto& r : *res) addHealth("resource", r.ID, r.Status, r.LatencyMs);
    }
    return metrics::Render(v, metrics::Global(), metrics::ReadProcessStats(), std::move(buf));
  };
  return metrics::Endpoint::Start(std::move(o));
}

}  // namespace quenlar
