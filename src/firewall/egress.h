// The kernel's self-destination guard for the core: an nftables table of its
// own, "inet quenlar_egress", whose output chain refuses every packet a
// socket of the core sends to the server itself (loopback, unspecified,
// link-local, their IPv4-mapped forms and every own address), except to the
// upstreams and resource proxies the operator configured by address. The
// core's sockets are told apart by their group: the service starts the core
// with a group id of its own (`gid`), which every socket the core opens
// carries, whatever it dials and however the destination was found (names,
// the sniffer, its own DNS). The check happens when the core dials, so no
// resolver or sniffer trick gets past it.
//
// Pure text builders, and a Guard that loads, removes and verifies the table
// through a Runner. The Guard keeps no state; callers serialise their calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/net.h"
#include "core/context.h"
#include "core/error.h"
#include "firewall/firewall.h"

namespace firewall {

inline constexpr std::string_view kEgressTable = "inet quenlar_egress";

struct EgressAllow {
  common::IPAddr addr;
  int port = 0;
  bool operator==(const EgressAllow&) const = default;
};

struct EgressSpec {
  uint32_t gid = 0;                     // the core's group
  std::vector<common::IPAddr> own;      // the server's interface addresses
  std::vector<EgressAllow> allow;       // configured upstreams and resource proxies
  // Local access on: the core may reach the server's addresses, but never its
  // own listening `ports` there (a connection into the gateway itself).
  bool local_access = false;
  std::vector<int> ports;
  bool operator==(const EgressSpec&) const = default;
};

// The server's own networks as nft set elements: (IPv4, IPv6), without
// overlaps. Fixed ranges first: 0.0.0.0/8, 127.0.0.0/8, 169.254.0.0/16,
// ::/128, ::1/128, fe80::/10 and the mapped forms of the IPv4 ones; then one
// element per own address outside them (IPv4 ones also mapped).
std::pair<std::vector<std::string>, std::vector<std::string>> SelfElements(
    const std::vector<common::IPAddr>& own);

// The whole table as one nft script (replaces any earlier table).
std::string BuildEgressRuleset(const EgressSpec& spec);

class EgressGuard {
 public:
  // `runner` must outlive the guard.
  explicit EgressGuard(Runner& runner) : runner_(runner) {}

  core::Result<void> Available(const core::Context& ctx);
  core::Result<void> Apply(const core::Context& ctx, const EgressSpec& spec);
  core::Result<void> Clear(const core::Context& ctx);
  // Whether the loaded table still holds the guard for this spec. Never
  // fails: problems come back as healthy = false with a drift message.
  VerifyResult Verify(const core::Context& ctx, const EgressSpec& spec);

 private:
  Runner& runner_;
};

}  // namespace firewall
