// Destinations that lead back into this gateway: one of its own listening
// ports (proxy ports, the panel, the core's controller and shared inbound) on
// one of its own addresses. A client that asks for one would make the core
// dial the gateway again, and each such connection asks for the next one
// until every descriptor is gone, so the edge refuses them whatever the
// self-destination guard's setting. Any data-plane thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "common/net.h"
#include "edge/inbound.h"

namespace edge {

// Whether `host` names this machine: "localhost" (and names under it), a
// loopback or unspecified address (IPv4 in any form the resolver takes:
// "127.1", "0x7f000001", IPv4-mapped IPv6), or one of `local_addrs()`, which
// is called only when nothing cheaper decided.
bool isOwnHost(std::string_view host, const std::function<std::vector<common::IPAddr>()>& local_addrs);

// Whether "host:port" (IPv6 in brackets) is one of `own_ports` (sorted) on
// one of this machine's addresses.
bool isOwnDestination(std::string_view target, const std::vector<uint16_t>& own_ports,
                      const std::function<std::vector<common::IPAddr>()>& local_addrs);

// isOwnDestination with the inbound's listeners and the configured panel and
// core ports, and the interfaces' addresses (re-read at most once a second).
bool isOwnListener(const EdgeInbound::Impl& im, std::string_view target);

}  // namespace edge
