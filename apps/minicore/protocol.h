// The stand-in core's side of the proxy protocols: destinations as the core
// routes them (a name, or an IP when the client gave one) and the TLS SNI /
// HTTP Host sniffers. The wire formats themselves are proxyproto's. Bytes in,
// "need more" / parsed / error out. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/net.h"
#include "proxyproto/parse.h"
#include "proxyproto/socks5.h"

namespace minicore {

using proxyproto::Parse;
using proxyproto::Parsed;

// A destination: a name, or an IP when the client gave one (also an IP
// literal sent as a name).
struct Dest {
  std::string host;
  std::optional<common::IPAddr> ip;
  uint16_t port = 0;
};

// The destination of a SOCKS5 CONNECT; nullopt for an empty name.
std::optional<Dest> DestOf(const proxyproto::socks5::Request& req);
// "host:port" (CONNECT) or "host[:port]" with a default port (a Host header
// or an absolute URL's authority); nullopt when the port is missing, zero or
// out of range, or the host is empty or over 255 bytes.
std::optional<Dest> ParseAuthority(std::string_view hostport, uint16_t default_port);

// --- sniffers: kNeedMore while the message may still be incomplete ---
Parsed<std::string> SniffTLSServerName(std::string_view in);
Parsed<std::string> SniffHTTPHost(std::string_view in);

}  // namespace minicore
