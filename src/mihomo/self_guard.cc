#include "mihomo/self_guard.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <set>

namespace mihomo {

std::vector<common::IPAddr> LocalInterfaceAddrs() {
  std::vector<common::IPAddr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&a->sin_addr.s_addr);
      out.push_back(common::IPAddr::V4(b[0], b[1], b[2], b[3]));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), a->sin6_addr.s6_addr, 16);
      out.push_back(common::IPAddr::FromV6Bytes(b));
    }
  }
  freeifaddrs(list);
  return out;
}

namespace {

// Already inside one of the fixed ranges of SelfGuardRules.
bool covered(const common::IPAddr& a) {
  const auto& b = a.Bytes16();
  if (a.Is4()) return b[12] == 127 || b[12] == 0 || (b[12] == 169 && b[13] == 254);
  return a.IsLoopback() || a.IsUnspecified() || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

}  // namespace

std::set<std::string> GuardedOwnAddrs(const std::vector<common::IPAddr>& own) {
  std::set<std::string> out;
  for (const auto& a : own) {
    if (!covered(a)) out.insert(a.String());
  }
  return out;
}

std::vector<std::string> SelfGuardRules(const std::vector<common::IPAddr>& own) {
  // The core may or may not unwrap IPv4-mapped IPv6 destinations before
  // matching, so every IPv4 range is also written in its mapped form.
  std::vector<std::string> nets = {
      "127.0.0.0/8",        "0.0.0.0/8",           "169.254.0.0/16",
      "::1/128",            "::/128",              "fe80::/10",
      "::ffff:127.0.0.0/104", "::ffff:0.0.0.0/104", "::ffff:169.254.0.0/112",
  };
  std::set<std::string> seen;
  for (const auto& a : own) {
    if (covered(a)) continue;
    std::string text = a.String();
    if (!seen.insert(text).second) continue;
    if (a.Is4()) {
      nets.push_back(text + "/32");
      nets.push_back("::ffff:" + text + "/128");
    } else {
      nets.push_back(text + "/128");
    }
  }
  std::vector<std::string> out;
  out.reserve(nets.size());
  for (const auto& n : nets) out.push_back("IP-CIDR," + n + ",REJECT");
  return out;
}

}  // namespace mihomo
