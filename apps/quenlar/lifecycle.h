// Start-up decisions of the entry point that need no running component: the
// inbound mode, the certificate and reachability warnings, the restart queue.
// Main thread only, except RestartQueue which any thread may signal.
#pragma once

#include <atomic>
#include <string>

#include "config/config.h"
#include "contracts/contracts.h"

namespace quenlar {

// True when the trimmed text is empty or an unspecified address (0.0.0.0, ::).
bool isUnspecifiedHost(const std::string& host);

// Settles cfg.UseEdge from the persisted "inbound.mode"; the flag only seeds it.
void resolveInboundMode(contracts::Store& store, config::Config& cfg);

// Logs the self-signed certificate warnings when the panel listens beyond
// loopback without an advertised host the certificate could cover.
void warnSelfSignedExposure(const config::Config& cfg);

// Logs when the advertised host is routable but the proxies bind loopback only.
void warnUnreachableProxies(const config::Config& cfg);

// A queue of capacity one with no payload: any number of requests collapse
// into one, and requesting never blocks. Read from the main loop.
class RestartQueue {
 public:
  void Request() { pending_.store(true); }
  bool Pending() const { return pending_.load(); }

 private:
  std::atomic<bool> pending_{false};
};

// Holds an exclusive lock on the database file for the life of the process,
// so a second service on the same data directory stops before it touches
// the core's files or the ports. Maintenance commands do not take it.
core::Result<int> lockDataDir(const config::Config& cfg);

// Raises the open-file limit to its hard maximum (every relayed connection
// holds descriptors in the edge; the core inherits the limit) and logs the
// limit and the listener budget it gives. Failure only leaves the limit as
// it was.
void raiseFileLimit();

// True when a service manager will start the process again (INVOCATION_ID set).
bool autoRestartFromEnv();

}  // namespace quenlar
