// IP addresses, networks and host:port texts with Go's net package semantics
// (IPv4-mapped IPv6 addresses count as IPv4). Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace common {

class IPAddr {
 public:
  IPAddr() = default;
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IPAddr FromV6Bytes(const std::array<uint8_t, 16>& b);

  // True for dotted IPv4 and for IPv4-mapped IPv6 (::ffff:a.b.c.d).
  bool Is4() const;
  bool IsLoopback() const;
  bool IsUnspecified() const;
  // 10/8, 172.16/12, 192.168/16 and fc00::/7.
  bool IsPrivate() const;
  // 16-byte form (IPv4 as ::ffff:a.b.c.d).
  const std::array<uint8_t, 16>& Bytes16() const { return b_; }
  // Dotted form for IPv4 (mapped ones too), RFC 5952 form for IPv6.
  std::string String() const;
  bool operator==(const IPAddr&) const = default;

 private:
  std::array<uint8_t, 16> b_{};
};

// Dotted IPv4 (no leading zeros) or IPv6 text without zone or brackets.
std::optional<IPAddr> ParseIP(std::string_view s);

// Addresses of every local interface, read now (interfaces come and go).
// Loopback and link-local ones are included; empty when the kernel's list
// cannot be read.
std::vector<IPAddr> LocalInterfaceAddrs();

class IPNet {
 public:
  IPNet() = default;
  IPNet(IPAddr network, int bits, bool v4) : ip_(network), bits_(bits), v4_(v4) {}
  bool Contains(const IPAddr& ip) const;
  // "10.0.0.0/8", "fd00::/8".
  std::string String() const;
  const IPAddr& Network() const { return ip_; }
  int Bits() const { return bits_; }
  bool Is4() const { return v4_; }

 private:
  IPAddr ip_;   // masked
  int bits_ = 0;  // prefix length in the family's own width (0..32 or 0..128)
  bool v4_ = false;
};

// "a.b.c.d/n" or "v6/n", as Go's net.ParseCIDR (the network is masked).
std::optional<IPNet> ParseCIDR(std::string_view s);
// An address becomes a single-host network; otherwise ParseCIDR.
std::optional<IPNet> ParseIPOrCIDR(std::string_view s);

struct HostPort {
  std::string host;
  std::string port;
};
// Go's net.SplitHostPort: "h:p", "[v6]:p", ":p". Errors carry Go's texts.
core::Result<HostPort> SplitHostPort(std::string_view hostport);
// Go's net.JoinHostPort: brackets a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace common
