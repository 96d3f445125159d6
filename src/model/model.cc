/*
 * Checks settings before use, adds up traffic by route, and turns text typed by people into
 * upstreams, domain kinds and whitelist networks. The Validate methods stop at the first problem
 * and return a refusal that carries the field's key and a reason code beside the readable message.
 * The parsers return an empty optional instead, without saying what was wrong.
 */
#include "model/model.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>

#include "common/net.h"
#include "common/text.h"
#include "model/pattern.h"

namespace model {

// Pads to at least four digits and never cuts: 80 becomes "port-0080" and 10800 becomes
// "port-10800".
std::string PortIdentity(int64_t port_number) { return fmt::format("port-{:04d}", port_number); }

bool ValidPortNumber(int64_t port) { return port >= 1 && port <= 65535; }

core::Result<void> Upstream::Validate() const {
  // The core drops one trailing dot from a host name, so "." is no host.
  if (CoreHost(common::TrimSpace(Host)).empty()) {
    return core::Fail(core::Refusalf({"host", "required"}, "host không được để trống"));
  }
  if (auto why = ProxyTextRefusal(Host, Username, Password)) return core::Fail(*why);
  if (!ValidPortNumber(Port)) {
    return core::Fail(core::Refusalf({"port", "out_of_range", 1, 65535}, "port phải trong khoảng 1–65535"));
  }
  // An empty type passes, as do an empty mode and an empty catch-all in RuleProfile::Validate.
  if (!Type.empty() && Type != kProxyHTTP && Type != kProxySOCKS5) {
    return core::Fail(
        core::Refusalf({"type", "invalid_choice"}, "loại proxy không hợp lệ: {}", common::Quote(Type)));
  }
  return {};
}

core::Result<void> HealthCheckConfig::Validate() const {
  auto hp = common::SplitHostPort(Target);
  int64_t port = 0;
  if (hp) {
    auto [ptr, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
    // from_chars stops at the first non-digit, so "80x" would leave 80 behind. Resetting to 0
    // makes the range check below refuse it along with every other bad port.
    if (ec != std::errc() || ptr != hp->port.data() + hp->port.size()) port = 0;
  }
  if (!hp || hp->host.empty() || !ValidPortNumber(port) ||
      hp->host.find_first_of(" \r\n\t/@") != std::string::npos || hp->host.size() > 255) {
    return core::Fail(core::Refusalf({"target", "invalid_format"}, "target must be host:port, got {}",
                                     common::Quote(Target)));
  }
  struct Range {
    const char* key;
    int64_t value, min, max;
  };
  // Bounds are inclusive and checked in this order, so only the first field out of range is
  // reported. Only the hold-down may be 0.
  for (const Range& r : {Range{"intervalSec", IntervalSec, 1, 86400}, Range{"timeoutSec", TimeoutSec, 1, 60},
                         Range{"holdDownSec", HoldDownSec, 0, 86400},
                         Range{"concurrency", Concurrency, 1, 32}}) {
    if (r.value < r.min || r.value > r.max) {
      return core::Fail(core::Refusalf({r.key, "out_of_range", r.min, r.max}, "{} must be {}-{}",
                                       r.key, r.min, r.max));
    }
  }
  return {};
}

core::Result<void> RuleProfile::Validate() const {
  if (!Mode.empty() && Mode != kModeProxyList && Mode != kModeBypassList) {
    return core::Fail(core::Refusalf({"mode", "invalid_choice"}, "chế độ định tuyến không hợp lệ: {}",
                                     common::Quote(Mode)));
  }
  if (!CatchAll.empty() && CatchAll != kActionProxy && CatchAll != kActionDirect &&
      CatchAll != kActionReject) {
    return core::Fail(core::Refusalf({"catchAll", "invalid_choice"},
                                     "catch-all không hợp lệ: {} (chỉ chấp nhận proxy, direct, reject)",
                                     common::Quote(CatchAll)));
  }
  return {};
}

RouteBytes& RouteTotals::Of(std::string_view route) {
  if (route == kRouteUpstream) return Upstream;
  if (route == kRouteResource) return Resource;
  if (route == kRouteDirect) return Direct;
  if (route == kRouteReject) return Reject;
  if (route == kRouteUnattributed) return Unattributed;
  // A route name that matches nothing is counted as Unknown, so its bytes still show up in
  // TotalBytes.
  return Unknown;
}

const RouteBytes& RouteTotals::Of(std::string_view route) const {
  // The shared lookup only picks a member and writes nothing, so casting const away changes no
  // data.
  return const_cast<RouteTotals*>(this)->Of(route);
}

void RouteTotals::AddTotals(const RouteTotals& o) {
  // Sums only the routes listed in AllRoutes; a new bucket has to be added there, in Of and in
  // TotalBytes, or its traffic drops out of the sums.
  for (auto r : AllRoutes) {
    Of(r).Up += o.Of(r).Up;
    Of(r).Down += o.Of(r).Down;
  }
}

int64_t RouteTotals::SavedBytes() const { return Direct.Total() + Resource.Total(); }
int64_t RouteTotals::UpstreamBytes() const { return Upstream.Total(); }
int64_t RouteTotals::TotalBytes() const {
  return Upstream.Total() + Resource.Total() + Direct.Total() + Reject.Total() + Unknown.Total() +
         Unattributed.Total();
}
// Rejected, unknown and unattributed bytes stay out of the denominator. With 600 upstream, 300
// direct and 100 resource bytes the ratio is 400 / 1000 = 0.4; with no routed traffic it is 0
// rather than a division by zero.
double RouteTotals::SavedRatio() const {
  int64_t denom = Upstream.Total() + Resource.Total() + Direct.Total();
  if (denom <= 0) return 0;
  return static_cast<double>(SavedBytes()) / static_cast<double>(denom);
}

// The order of the tests decides: "*.example.com" is a suffix and "*ads*" a keyword, but "*.ads*"
// is still a suffix because that test comes first. A bare "**" is too short for a keyword and
// falls through to domain.
DomainKind DetectKind(std::string_view pattern) {
  auto p = common::TrimSpace(pattern);
  if (common::ParseIP(p) ||
      (p.find('/') != std::string_view::npos && common::ParseCIDR(p))) {
    return std::string(kKindIPCIDR);
  }
  if (p.starts_with("*.")) return std::string(kKindSuffix);
  if (p.size() > 2 && p.front() == '*' && p.back() == '*') return std::string(kKindKeyword);
  return std::string(kKindDomain);
}

// Accepts host:port, host:port:user:pass and user:pass@host:port, each with an optional scheme.
// The pieces are peeled off from the left (scheme, credentials, brackets), so what remains can be
// split on colons. The result has status unknown and has not been through Validate.
std::optional<Upstream> ParseUpstreamLine(std::string_view line) {
  auto rest = common::TrimSpace(line);
  if (rest.empty()) return std::nullopt;
  Upstream u;
  u.Type = std::string(kProxyHTTP);
  if (auto p = rest.find("://"); p != std::string_view::npos) {
    // Any scheme beginning with "socks" selects SOCKS5; every other scheme, or none, leaves HTTP.
    if (common::ToLower(rest.substr(0, p)).starts_with("socks")) u.Type = std::string(kProxySOCKS5);
    rest = rest.substr(p + 3);
  }
  // Splitting at the last '@' and then at the first ':' lets a password contain both:
  // "u:p@s:s@h:80" gives user "u", password "p@s:s" and host "h".
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    auto cred = rest.substr(0, at);
    if (auto c = cred.find(':'); c != std::string_view::npos) {
      u.Username = std::string(cred.substr(0, c));
      u.Password = std::string(cred.substr(c + 1));
    } else {
      u.Username = std::string(cred);
    }
    rest = rest.substr(at + 1);
  }
  // An IPv6 host is written in brackets ("[2001:db8::1]:1080"), and stored
  // without them, as the core wants its server.
  std::string bracketed;
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      return std::nullopt;
    }
    bracketed = std::string(rest.substr(1, close - 1));
    if (bracketed.empty()) return std::nullopt;
    rest = rest.substr(close);  // "]:port..."; the "]" stands in for the host
  }
  auto parts = common::Split(rest, ':');
  // "[2001:db8::1]:1080" was cut to "]:1080", which splits into "]" and "1080"; the saved address
  // now replaces the "]". Splitting the full text would have broken it at the address's own
  // colons.
  if (!bracketed.empty()) parts[0] = bracketed;
  if (parts.size() < 2 || parts[0].empty()) return std::nullopt;
  int64_t port = 0;
  const auto& ps = parts[1];
  auto [ptr, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  // The whole part must be a number from 1 to 65535, so "h:80/" is refused.
  if (ps.empty() || ec != std::errc() || ptr != ps.data() + ps.size() || !ValidPortNumber(port) ||
      ps[0] == '+' || ps[0] == '-') {
    return std::nullopt;
  }
  // Trailing credentials fill only the fields that the part before '@' left empty.
  if (parts.size() >= 4) {
    if (u.Username.empty()) u.Username = parts[2];
    if (u.Password.empty()) u.Password = parts[3];
  }
  u.Host = parts[0];
  u.Port = port;
  u.Name = common::JoinHostPort(u.Host, std::to_string(port));
  u.Status = std::string(kStatusUnknown);
  return u;
}

std::optional<common::IPNet> ParseWhitelistCIDR(std::string_view text) {
  text = common::TrimSpace(text);
  if (text.find('/') == std::string_view::npos) return common::ParseIPOrCIDR(text);
  auto net = common::ParseCIDR(text);
  // ParseCIDR keeps Go's reading of ::ffff:a.b.c.d/n (an IPv6 network that
  // never holds an IPv4 client); a whitelist means the IPv4 network.
  if (net && !net->Is4() && net->Network().Is4() && net->Bits() >= 96) {
    const auto& b = net->Network().Bytes16();
    return common::IPNet(common::IPAddr::V4(b[12], b[13], b[14], b[15]), net->Bits() - 96, true);
  }
  return net;
}

WhitelistCIDRCheck CheckWhitelistCIDR(std::string_view text) {
  if (!ParseWhitelistCIDR(text)) return WhitelistCIDRCheck::kInvalid;
  text = common::TrimSpace(text);
  auto written = common::ParseIP(text.substr(0, text.find('/')));
  return written && written->IsLoopback() ? WhitelistCIDRCheck::kLoopback
                                          : WhitelistCIDRCheck::kOK;
}

}  // namespace model
