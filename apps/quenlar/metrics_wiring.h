// The service's metrics endpoint wiring: what a scrape reads from the core
// controller and the store, and the access rule's inputs (the sealed token,
// the panel's allow list). Called by main on the main thread; the gather
// runs on the endpoint's thread and only calls thread-safe component reads.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "config/config.h"
#include "contracts/contracts.h"
#include "metrics/endpoint.h"
#include "metrics/exposition.h"
#include "model/model.h"

namespace quenlar {

// The "port" label of a port identity ("port-0080" gives "80"); "none" for
// bytes no port claimed, "other" for a name of another form.
std::string portLabel(const std::string& identity);
// The "route" label of a route class: the class itself, "unattributed" for
// bytes whose route is not known.
std::string routeLabel(std::string_view route);

// Byte counters per port, direction and route from the telemetry's totals.
void addPortRouteBytes(const std::map<std::string, model::RouteTotals>& totals,
                       metrics::ScrapeView& view);

struct MetricsSources {
  contracts::Mihomo* mihomo = nullptr;
  contracts::Store* store = nullptr;
  // Byte totals per port identity and route (the controller's telemetry).
  std::function<std::map<std::string, model::RouteTotals>()> port_route_totals;
  bool edge_mode = false;
  std::string version;
  std::string commit;
};

// Starts the endpoint on cfg.MetricsAddr; the sources must outlive it.
core::Result<std::unique_ptr<metrics::Endpoint>> startMetrics(const config::Config& cfg,
                                                              MetricsSources src);

}  // namespace quenlar
