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

// Addresses of every local interface, read now (interfaces come and go).
// Loopback and link-local ones are included; the caller dedups nothing.
std::vector<common::IPAddr> LocalInterfaceAddrs();

// The own addresses that get a guard line of their own (those outside the
// fixed ranges), as text, deduplicated: what an address change is judged by.
std::set<std::string> GuardedOwnAddrs(const std::vector<common::IPAddr>& own);

// "IP-CIDR,<net>,REJECT" lines, fixed ranges first, then one per own
// address (IPv4 ones also in their IPv4-mapped IPv6 form). No "no-resolve":
// the core resolves a destination name and matches the address it will dial,
// so "localhost", "127.1" or a name pointing at the server are caught too.
std::vector<std::string> SelfGuardRules(const std::vector<common::IPAddr>& own);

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
std::vector<std::string> OwnPortGuardRules(std::vector<int> ports,
                                           const std::vector<common::IPAddr>& own);

}  // namespace mihomo
