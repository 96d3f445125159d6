// Upstream liveness probe: connects straight to an upstream (or resource)
// proxy and checks that it speaks its protocol (HTTP CONNECT, SOCKS5 greeting
// and RFC 1929 login) without ever reaching a real destination. Blocking,
// stateless; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "model/model.h"

namespace mihomo {

struct ProbeLimits {
  std::chrono::milliseconds connect{4000};
  std::chrono::milliseconds exchange{3000};
};

// Latency in whole milliseconds (connect and probe together).
core::Result<int64_t> CheckUpstream(const core::Context& ctx, const model::Upstream& u,
                                    ProbeLimits limits = {});

// Health check: opens a tunnel through the proxy to `target` ("host:port"),
// proving that the proxy is up, accepts its credentials and can reach the
// outside, then closes it without sending anything. Latency in whole
// milliseconds from the dial to the proxy's success answer. An upstream of
// no known type is healthy once its port accepts.
core::Result<int64_t> CheckThrough(const core::Context& ctx, const model::Upstream& u,
                                   const std::string& target, std::chrono::milliseconds timeout);

// The host of the CONNECT request: under ".invalid", so it can never resolve.
inline constexpr const char* kProbeTarget = "quenlar-probe.invalid:443";

// Probes on a connected socket (exposed for tests).
core::Result<void> httpConnectProbe(int fd, const model::Upstream& u,
                                    std::chrono::milliseconds limit);
core::Result<void> socks5Probe(int fd, const model::Upstream& u, std::chrono::milliseconds limit);

}  // namespace mihomo
