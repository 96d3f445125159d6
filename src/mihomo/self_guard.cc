#include "mihomo/self_guard.h"

#include <algorithm>
#include <set>

namespace mihomo {

std::vector<common::IPAddr> LocalInterfaceAddrs() { return common::LocalInterfaceAddrs(); }

namespace {

// Already inside one of the fixed ranges of selfNets.
bool covered(const common::IPAddr& a) {
  const auto& b = a.Bytes16();
  if (a.Is4()) return b[12] == 127 || b[12] == 0 || (b[12] == 169 && b[13] == 254);
  return a.IsLoopback() || a.IsUnspecified() || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

// The server's own networks: loopback, unspecified, link-local and every own
// address, IPv4 ones also in IPv4-mapped form.
std::vector<std::string> selfNets(const std::vector<common::IPAddr>& own) {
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
  return nets;
}

}  // namespace

std::set<std::string> GuardedOwnAddrs(const std::vector<common::IPAddr>& own) {
  std::set<std::string> out;
  for (const auto& a : own) {
    if (!covered(a)) out.insert(a.String());
  }
  return out;
}

std::vector<std::string> SelfGuardRules(const std::vector<common::IPAddr>& own, bool literal) {
  std::vector<std::string> out;
  for (const auto& n : selfNets(own)) {
    out.push_back("IP-CIDR," + n + (literal ? ",REJECT,no-resolve" : ",REJECT"));
  }
  return out;
}

std::vector<std::string> OwnPortGuardRules(std::vector<int> ports,
                                           const std::vector<common::IPAddr>& own, bool literal) {
  std::erase_if(ports, [](int p) { return p <= 0 || p > 65535; });
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  if (ports.empty()) return {};
  // Consecutive ports become one range; the core takes at most 28 ranges in
  // one DST-PORT, so larger sets take several lines.
  std::vector<std::string> ranges;
  for (size_t i = 0; i < ports.size();) {
    size_t j = i;
    while (j + 1 < ports.size() && ports[j + 1] == ports[j] + 1) ++j;
    ranges.push_back(i == j ? std::to_string(ports[i])
                            : std::to_string(ports[i]) + "-" + std::to_string(ports[j]));
    i = j + 1;
  }
  std::string where;
  for (const auto& n : selfNets(own)) {
    if (!where.empty()) where += ',';
    where += "(IP-CIDR," + n + (literal ? ",no-resolve)" : ")");
  }
  constexpr size_t kRangesPerRule = 28;
  std::vector<std::string> out;
  for (size_t i = 0; i < ranges.size(); i += kRangesPerRule) {
    std::string list;
    for (size_t k = i; k < std::min(ranges.size(), i + kRangesPerRule); ++k) {
      if (!list.empty()) list += '/';
      list += ranges[k];
    }
    out.push_back("AND,((DST-PORT," + list + "),(OR,(" + where + "))),REJECT");
  }
  return out;
}

}  // namespace mihomo
