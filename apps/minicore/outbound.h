// Dialling through an outbound: DIRECT (resolve, connect), http upstreams
// (CONNECT) and socks5 upstreams, with credentials. Called by the inbound
// session coroutines on the event-loop thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "net_util.h"
#include "protocol.h"
#include "rules.h"

namespace minicore {

struct DialResult {
  tcp::socket socket;
  std::string remote_ip;  // address actually dialled for DIRECT, else ""
  std::string leftover;   // bytes the upstream sent after its handshake
};

// Dials `d` through a leaf outbound (not a group, not REJECT). The whole
// dial, handshakes included, is bounded by `limit`.
Task<core::Result<DialResult>> Dial(const Outbound& ob, const Dest& d,
                                    std::chrono::milliseconds limit = std::chrono::seconds(5));

// Resolves a name to addresses, IPv4 first.
Task<core::Result<std::vector<asio::ip::address>>> Resolve(const std::string& host);

}  // namespace minicore
