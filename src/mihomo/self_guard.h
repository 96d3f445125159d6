// Rules that keep proxy clients from reaching the server itself: loopback,
// unspecified, link-local (cloud metadata included) and the server's own
// interface addresses. Called by the generator on every build; pure apart
// from LocalInterfaceAddrs, which reads the kernel's list; any thread.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "common/net.h"

namespace mihomo {

// How the configuration's rules keep clients off the server itself.
enum class RuleGuard {
  // Literal addresses only ("no-resolve"): the kernel guard refuses the rest
  // when the core dials, so no destination is looked up for routing.
  kLiteral,
  // Names resolved for matching: catches "localhost" and names that point at
  // the server, at the cost of a local DNS lookup for every destination name
  // (a leak of every destination to the server's resolvers and a stall where
  // they are slow), and a name whose addresses differ (an unroutable A, an
  // AAAA ::1) still gets through, because the core dials the name again.
  kResolving,
  // None: the operator chose to rely on nothing here.
  kNone,
};

// Addresses of every local interface, read now (interfaces come and go).
// Loopback and link-local ones are included; the caller dedups nothing.
std::vector<common::IPAddr> LocalInterfaceAddrs();

// The own addresses that get a guard line of their own (those outside the
// fixed ranges), as text, deduplicated: what an address change is judged by.
std::set<std::string> GuardedOwnAddrs(const std::vector<common::IPAddr>& own);

// "IP-CIDR,<net>,REJECT" lines, fixed ranges first, then one per own
// address (IPv4 ones also in their IPv4-mapped IPv6 form). Literal ones end
// in ",no-resolve"; resolving ones make the core resolve a destination name
// and match one of its addresses (see RuleGuard::kResolving).
std::vector<std::string> SelfGuardRules(const std::vector<common::IPAddr>& own,
                                        bool literal = false);

// With the guard above switched off, destinations on the server itself are
// allowed, but not the server's own listening `ports` there: a connection the
// core sends to one of them comes back to it (through the edge or one of its
// own listeners) and asks again, until every descriptor is gone. One
// "AND,((DST-PORT,ranges),(OR,((IP-CIDR,net),...))),REJECT" line per 28
// ranges (the core's limit for one DST-PORT). The address test has no
// "no-resolve", so a name that points at the server is caught too; the port
// test comes first, so cores that resolve while matching do so only for
// these ports (1.19-era cores resolve a name before any rule that may need
// its address, as they do for the guard above).
// Literal ones carry "no-resolve" on each address test.
std::vector<std::string> OwnPortGuardRules(std::vector<int> ports,
                                           const std::vector<common::IPAddr>& own,
                                           bool literal = false);

}  // namespace mihomo
