/*
 * Writes the nft script that refuses the core group's new connections to the server's own
 * addresses, and loads, removes and checks it through the Runner. SelfElements gives the refused
 * networks, allowElements the exceptions and cleanPorts the ports; BuildEgressRuleset joins them
 * into one text, which Apply feeds to nft on standard input. Verify lists the loaded table and
 * looks for marks that BuildEgressRuleset put there, so a change to the generated rules may need a
 * matching one in Verify.
 */
#include "firewall/egress.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace firewall {

namespace {

constexpr const char* kEgressClear = "add table inet quenlar_egress\ndelete table inet quenlar_egress\n";

// Inside the fixed ranges that SelfElements always lists.
bool inFixedRanges(const common::IPAddr& a) {
  const auto& b = a.Bytes16();
  if (a.Is4()) return b[12] == 127 || b[12] == 0 || (b[12] == 169 && b[13] == 254);
  // fe80::/10 fixes ten bits, the first byte and the top two of the second: febf:: passes, as 0xbf
  // & 0xc0 is 0x80, while fec0:: gives 0xc0 and does not.
  return a.IsLoopback() || a.IsUnspecified() || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

std::string joinTexts(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& e : v) out += (out.empty() ? "" : ", ") + e;
  return out;
}

// "a . p" elements of an address-and-port set, one family, sorted, no repeats.
std::vector<std::string> allowElements(const std::vector<EgressAllow>& allow, bool v4) {
  std::set<std::string> out;
  for (const auto& a : allow) {
    if (a.port < 1 || a.port > 65535 || a.addr.Is4() != v4) continue;
    out.insert(fmt::format("{} . {}", a.addr.String(), a.port));
  }
  return {out.begin(), out.end()};
}

std::vector<int> cleanPorts(std::vector<int> ports) {
  // Sorting must come before unique, which only removes neighbours: {443, 0, 80, 443} becomes {80,
  // 443}.
  std::erase_if(ports, [](int p) { return p < 1 || p > 65535; });
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

}  // namespace

std::pair<std::vector<std::string>, std::vector<std::string>> SelfElements(
    const std::vector<common::IPAddr>& own) {
  std::vector<std::string> v4 = {"0.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16"};
  // The kernel sends a connection to an IPv4-mapped address as IPv4, so the
  // mapped forms below only matter for a packet built by hand; they cost
  // nothing.
  std::vector<std::string> v6 = {"::/128",
                                 "::1/128",
                                 "fe80::/10",
                                 "::ffff:0.0.0.0/104",
                                 "::ffff:127.0.0.0/104",
                                 "::ffff:169.254.0.0/112"};
  std::set<std::string> seen;
  for (const auto& a : own) {
    if (inFixedRanges(a) || !seen.insert(a.String()).second) continue;
    if (a.Is4()) {
      v4.push_back(a.String() + "/32");
      v6.push_back("::ffff:" + a.String() + "/128");
    } else {
      v6.push_back(a.String() + "/128");
    }
  }
  dropCovered(v4);
  dropCovered(v6);
  return {std::move(v4), std::move(v6)};
}

std::string BuildEgressRuleset(const EgressSpec& spec) {
  auto [self4, self6] = SelfElements(spec.own);
  const auto allow4 = allowElements(spec.allow, true);
  const auto allow6 = allowElements(spec.allow, false);
  const auto ports = cleanPorts(spec.ports);
  std::string s;
  auto line = [&s](std::string_view l) {
    s += l;
    s += '\n';
  };
  // These two lines make loading a replacement; nft applies the script as one transaction, so if
  // any of it is refused the earlier table stays in force.
  line("add table inet quenlar_egress");
  line("delete table inet quenlar_egress");
  line("table inet quenlar_egress {");
  line("\tset self4 {");
  line("\t\ttype ipv4_addr");
  line("\t\tflags interval");
  line("\t\telements = { " + joinTexts(self4) + " }");
  line("\t}");
  line("\tset self6 {");
  line("\t\ttype ipv6_addr");
  line("\t\tflags interval");
  line("\t\telements = { " + joinTexts(self6) + " }");
  line("\t}");
  line("\tset allow4 {");
  line("\t\ttype ipv4_addr . inet_service");
  // nft takes no empty element list, so a set without entries is declared bare and matches
  // nothing. self4 and self6 need no such test, as they hold at least the fixed ranges.
  if (!allow4.empty()) line("\t\telements = { " + joinTexts(allow4) + " }");
  line("\t}");
  line("\tset allow6 {");
  line("\t\ttype ipv6_addr . inet_service");
  if (!allow6.empty()) line("\t\telements = { " + joinTexts(allow6) + " }");
  line("\t}");
  // With local access on, only the gateway's own ports stay closed; with no
  // such port nothing is refused.
  const bool refuse = !spec.local_access || !ports.empty();
  // Without local access, `tcp` matches all TCP and `other` stays empty, so its rule takes
  // whatever protocol is left; with it, both narrow to the gateway's ports.
  std::string tcp = " meta l4proto tcp", other;
  if (spec.local_access && !ports.empty()) {
    std::vector<std::string> texts;
    for (int p : ports) texts.push_back(std::to_string(p));
    line("\tset ports {");
    line("\t\ttype inet_service");
    line("\t\telements = { " + joinTexts(texts) + " }");
    line("\t}");
    tcp = " tcp dport @ports";
    other = " udp dport @ports";
  }
  // Only new connections the core opens: the packets it sends back on
  // connections it accepted (the edge's, loopback clients') are replies.
  // Packets without a full socket (a listener's SYN-ACK, a time-wait reset)
  // have no group and never match.
  line("\tchain output {");
  line("\t\ttype filter hook output priority 0; policy accept;");
  line(fmt::format("\t\tct state new meta skgid {} jump core", spec.gid));
  line("\t}");
  line("\tchain core {");
  // The exceptions come first, since accept ends the walk before the refusals below are reached.
  line("\t\tip daddr . tcp dport @allow4 accept");
  line("\t\tip6 daddr . tcp dport @allow6 accept");
  if (refuse) {
    for (const char* fam : {"ip daddr @self4", "ip6 daddr @self6"}) {
      // A reset only fits TCP, so the TCP rule goes first and the ICMP refusal takes the rest;
      // icmpx lets one form serve both IPv4 and IPv6.
      line(fmt::format("\t\t{}{} reject with tcp reset", fam, tcp));
      line(fmt::format("\t\t{}{} reject with icmpx type admin-prohibited", fam, other));
    }
  }
  line("\t}");
  line("}");
  return s;
}

core::Result<void> EgressGuard::Available(const core::Context& ctx) {
  if (auto r = runner_.Run(ctx, "", {"--version"}); !r) {
    return core::Fail(core::Wrap("nftables (nft) not available", r.error()));
  }
  return {};
}

core::Result<void> EgressGuard::Apply(const core::Context& ctx, const EgressSpec& spec) {
  if (auto r = runner_.Run(ctx, BuildEgressRuleset(spec), {"-f", "-"}); !r) {
    return core::Fail(core::Wrap("nft apply egress guard", r.error()));
  }
  return {};
}

core::Result<void> EgressGuard::Clear(const core::Context& ctx) {
  if (auto r = runner_.Run(ctx, kEgressClear, {"-f", "-"}); !r) {
    return core::Fail(core::Wrap("nft clear egress guard", r.error()));
  }
  return {};
}

VerifyResult EgressGuard::Verify(const core::Context& ctx, const EgressSpec& spec) {
  auto listing = runner_.Run(ctx, "", {"list", "table", "inet", "quenlar_egress"});
  if (!listing) return {false, "nft table inet quenlar_egress is missing"};
  const std::string& l = *listing;
  if (l.find("hook output") == std::string::npos) return {false, "egress guard output hook missing"};
  if (l.find(fmt::format("skgid {}", spec.gid)) == std::string::npos) {
    return {false, "egress guard no longer selects the core's group"};
  }
  // The same condition as in BuildEgressRuleset: with local access on and no valid port the table
  // has no reject rule, and its absence is no drift.
  const bool refuse = !spec.local_access || !cleanPorts(spec.ports).empty();
  if (refuse && l.find("reject") == std::string::npos) {
    return {false, "egress guard reject rule missing"};
  }
  // SelfElements lists this range for every spec, so finding it shows that self4 still has its
  // elements.
  if (l.find("127.0.0.0/8") == std::string::npos) return {false, "egress guard loopback range missing"};
  return {true, ""};
}

}  // namespace firewall
