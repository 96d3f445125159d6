/*
 * Builds the nft script that admits loopback and whitelisted sources to the managed ports and
 * drops others, and loads, clears and checks the table through the Runner. Apply, BuildRuleset and
 * Verify each pass the ports through dedupePorts, so they agree on which ones count.
 * classifyWhitelist splits the whitelist by family and has dropCovered remove overlaps. Verify
 * works the other way: it extracts the ports from nft's listing and compares them with the wanted
 * ones.
 */
#include "firewall/firewall.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/net.h"
#include "common/text.h"

namespace firewall {

namespace {

// Creating the table first makes the delete that follows succeed whether or
// not the table exists; nft applies the whole text as one transaction.
constexpr const char* kClearScript = "add table inet quenlar\ndelete table inet quenlar\n";
// Lower priorities run first on a hook, so this chain judges a packet before filter chains at the
// usual 0. Its drop is final, while a packet it accepts still passes through those later chains.
constexpr int kHookPriority = -10;

void addUnique(std::vector<std::string>& list, std::string v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(std::move(v));
}

std::string joinTexts(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    out += v[i];
  }
  return out;
}

}  // namespace

void dropCovered(std::vector<std::string>& elems) {
  std::vector<common::IPNet> nets;
  for (const auto& e : elems) nets.push_back(*common::ParseIPOrCIDR(e));
  std::vector<std::string> kept;
  for (size_t i = 0; i < elems.size(); ++i) {
    bool covered = false;
    for (size_t j = 0; j < elems.size() && !covered; ++j) {
      if (j == i || nets[j].Bits() > nets[i].Bits()) continue;
      if (!nets[j].Contains(nets[i].Network())) continue;
      covered = nets[j].Bits() < nets[i].Bits() || j < i;
    }
    if (!covered) kept.push_back(elems[i]);
  }
  elems = std::move(kept);
}

std::vector<int64_t> dedupePorts(const std::vector<int64_t>& ports) {
  std::vector<int64_t> out;
  for (int64_t p : ports) {
    if (p >= 1 && p <= 65535) out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string portSetLiteral(const std::vector<int64_t>& ports) {
  std::string out = "{ ";
  for (size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(ports[i]);
  }
  return out + " }";
}

std::pair<std::vector<std::string>, std::vector<std::string>> classifyWhitelist(
    const std::vector<std::string>& whitelist) {
  std::vector<std::string> v4, v6;
  for (const auto& raw : whitelist) {
    std::string_view text = common::TrimSpace(raw);
    if (text.empty()) continue;
    if (text.find('/') == std::string_view::npos) {
      auto ip = common::ParseIP(text);
      if (!ip) continue;
      // String() writes an IPv4-mapped address in dotted form.
      addUnique(ip->Is4() ? v4 : v6, ip->String());
      continue;
    }
    auto net = common::ParseCIDR(text);
    if (!net) continue;
    const common::IPAddr& addr = net->Network();
    if (addr.Is4()) {
      // A v4 network, or an IPv4-mapped one whose prefix covers the mapping.
      int bits = net->Is4() ? net->Bits() : net->Bits() - 96;
      addUnique(v4, addr.String() + "/" + std::to_string(bits));
    } else {
      addUnique(v6, addr.String() + "/" + std::to_string(net->Bits()));
    }
  }
  dropCovered(v4);
  dropCovered(v6);
  std::sort(v4.begin(), v4.end());
  std::sort(v6.begin(), v6.end());
  return {std::move(v4), std::move(v6)};
}

std::string BuildRuleset(const std::vector<int64_t>& ports, const std::vector<std::string>& whitelist) {
  const std::string set = portSetLiteral(dedupePorts(ports));
  auto [v4, v6] = classifyWhitelist(whitelist);
  std::string s;
  auto line = [&s](std::string_view l) {
    s += l;
    s += '\n';
  };
  line("add table inet quenlar");
  line("delete table inet quenlar");
  line("table inet quenlar {");
  line("\tset wl4 {");
  line("\t\ttype ipv4_addr");
  line("\t\tflags interval");
  if (!v4.empty()) line("\t\telements = { " + joinTexts(v4) + " }");
  line("\t}");
  line("\tset wl6 {");
  line("\t\ttype ipv6_addr");
  line("\t\tflags interval");
  if (!v6.empty()) line("\t\telements = { " + joinTexts(v6) + " }");
  line("\t}");
  line("\tchain input {");
  line(fmt::format("\t\ttype filter hook input priority {}; policy accept;", kHookPriority));
  // Connections already open are let through before any port rule, so loading a new whitelist
  // affects only new ones.
  line("\t\tct state established,related accept");
  // The server itself is always admitted, as the edge and the panel admit
  // it: loopback sources can only come from this machine.
  line("\t\ttcp dport " + set + " ip saddr 127.0.0.0/8 accept");
  line("\t\ttcp dport " + set + " ip6 saddr ::1 accept");
  line("\t\ttcp dport " + set + " ip saddr @wl4 accept");
  line("\t\ttcp dport " + set + " ip6 saddr @wl6 accept");
  // Rules are tried in order, so this must stay last: it takes whatever the accepts above left for
  // the managed ports, in both families. Traffic to other ports falls through to the accept
  // policy.
  line("\t\ttcp dport " + set + " drop");
  line("\t}");
  line("}");
  return s;
}

std::vector<std::string> splitNonDigits(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      cur += c;
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      // A moved-from string has unspecified content, so it is emptied before the next run starts.
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::set<int64_t> extractDportPorts(std::string_view listing) {
  constexpr std::string_view kKey = "tcp dport";
  std::set<int64_t> out;
  for (size_t at = listing.find(kKey); at != std::string_view::npos;
       at = listing.find(kKey, at + kKey.size())) {
    size_t from = at + kKey.size();
    size_t end = listing.find('\n', from);
    std::string_view rest = listing.substr(from, end == std::string_view::npos ? end : end - from);
    for (const auto& run : splitNonDigits(rest)) {
      size_t nz = run.find_first_not_of('0');
      // More than five significant digits is out of range whatever they hold.
      if (nz == std::string::npos || run.size() - nz > 5) continue;
      // At most five digits are left, so stoll cannot overflow; 0080 is read as 80, and 99999
      // falls to the range check.
      int64_t v = std::stoll(run.substr(nz));
      if (v >= 1 && v <= 65535) out.insert(v);
    }
  }
  return out;
}

core::Result<void> Manager::Available(const core::Context& ctx) {
  if (auto r = runner_.Run(ctx, "", {"--version"}); !r) {
    return core::Fail(core::Wrap("nftables (nft) not available", r.error()));
  }
  return {};
}

core::Result<void> Manager::Apply(const core::Context& ctx, const std::vector<int64_t>& ports,
                                  const std::vector<std::string>& whitelist) {
  // With no valid port the rules would hold an empty set literal, which nft rejects; clearing also
  // removes what an earlier Apply loaded.
  if (dedupePorts(ports).empty()) return Clear(ctx);
  if (auto r = runner_.Run(ctx, BuildRuleset(ports, whitelist), {"-f", "-"}); !r) {
    return core::Fail(core::Wrap("nft apply", r.error()));
  }
  return {};
}

core::Result<void> Manager::Clear(const core::Context& ctx) {
  if (auto r = runner_.Run(ctx, kClearScript, {"-f", "-"}); !r) {
    return core::Fail(core::Wrap("nft clear", r.error()));
  }
  return {};
}

VerifyResult Manager::Verify(const core::Context& ctx, const std::vector<int64_t>& ports,
                             const std::vector<std::string>&) {
  auto listing = runner_.Run(ctx, "", {"list", "table", "inet", "quenlar"});
  std::vector<int64_t> want = dedupePorts(ports);
  // A failed listing is taken as no table, which is the expected state when no port is managed, as
  // Apply clears the table then.
  if (!listing) {
    if (want.empty()) return {true, ""};
    return {false, "nft table inet quenlar is missing"};
  }
  if (want.empty()) return {false, "stale firewall table present with no managed ports"};
  if (listing->find("hook input") == std::string::npos) return {false, "firewall input hook missing"};
  if (listing->find("drop") == std::string::npos) return {false, "firewall drop rule missing"};
  auto covered = extractDportPorts(*listing);
  // Names the lowest missing port, as `want` is ascending; extra ports in the listing cause no
  // drift.
  for (int64_t p : want) {
    if (!covered.contains(p)) return {false, fmt::format("firewall no longer covers port {}", p)};
  }
  return {true, ""};
}

}  // namespace firewall
