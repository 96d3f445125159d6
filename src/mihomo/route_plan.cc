#include "mihomo/route_plan.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/net.h"
#include "common/text.h"
#include "hostmatch/hostmatch.h"
#include "model/frame.h"
#include "model/model.h"

namespace mihomo {

namespace {

constexpr size_t kReject = 3;
constexpr size_t kUnattributed = model::kRouteCount - 1;
static_assert(model::AllRoutes[kReject] == model::kRouteReject);
static_assert(model::AllRoutes[kUnattributed] == model::kRouteUnattributed);

// The edge's connections reach the core through this listener.
constexpr std::string_view kEdgeInbound = "go-edge-inbound";

// Three answers: a rule surely matches, surely does not, or only the core
// could tell.
enum class Tri : uint8_t { kNo, kYes, kMaybe };

struct Ctx {
  std::string_view port;
  std::string_view host;  // the name the core tests; "" for an address destination
  std::optional<common::IPAddr> ip;
  bool sniffable = false;  // the core may test a sniffed name instead
  uint16_t dst_port = 0;
  bool edge = true;
  bool answered = false;
  // The core looked the name up for an earlier rule; from then on it tests
  // address rules (no-resolve ones too) against an answer only it knows.
  bool resolved = false;
  std::string lower;  // the host lower-cased, once a domain list needs it
};

std::string_view trim(std::string_view s) { return common::TrimSpace(s); }

// The comma-separated fields of a rule's text, empty ones included.
std::vector<std::string_view> splitCommas(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t at = 0; at <= text.size();) {
    size_t next = text.find(',', at);
    if (next == std::string_view::npos) next = text.size();
    parts.push_back(text.substr(at, next - at));
    at = next + 1;
  }
  return parts;
}

// The core upper-cases the type of `rules` and `sub-rules` lines.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

}  // namespace

struct RouteDecider::Node {
  enum class Kind { kHost, kCidr, kInUser, kInName, kNetwork, kDstPort, kAnd, kOr, kNot,
                    kRuleSet, kMatch, kOpaque };
  Kind kind = Kind::kOpaque;
  std::optional<hostmatch::Rule> host;
  common::IPNet net;
  bool noResolve = false;
  std::vector<std::string> names;
  std::vector<std::pair<uint16_t, uint16_t>> ranges;
  std::vector<std::shared_ptr<const Node>> kids;
  const Provider* prov = nullptr;
};

namespace {

// Sets of names searched with views of a host, without copying it.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

}  // namespace

struct RouteDecider::Provider {
  bool domain = false;
  // classical: plain names and suffixes indexed by payload, the rest in order
  NameSet exact, suffix;
  std::vector<std::shared_ptr<const Node>> rest;
  // domain: exact names, "+.x", ".x" and "*.x", lower-case
  NameSet dExact, dPlus, dDot, dStar;
};

namespace {

using NodeP = std::shared_ptr<const RouteDecider::Node>;
using Kind = RouteDecider::Node::Kind;

NodeP opaque() {
  static const NodeP n = std::make_shared<RouteDecider::Node>();
  return n;
}

std::vector<std::pair<uint16_t, uint16_t>> parseRanges(std::string_view s, bool& ok) {
  std::vector<std::pair<uint16_t, uint16_t>> out;
  ok = true;
  for (const std::string& part : common::Split(s, '/')) {
    std::string_view p = trim(part);
    auto num = [&ok](std::string_view t) -> uint16_t {
      t = trim(t);
      unsigned v = 0;
      auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec != std::errc() || ptr != t.data() + t.size() || v > 65535) ok = false;
      return static_cast<uint16_t>(v);
    };
    if (size_t dash = p.find('-'); dash != std::string_view::npos) {
      out.emplace_back(num(p.substr(0, dash)), num(p.substr(dash + 1)));
    } else {
      const uint16_t v = num(p);
      out.emplace_back(v, v);
    }
  }
  return out;
}

bool isLogic(std::string_view type) {
  return type == "AND" || type == "OR" || type == "NOT" || type == "SUB-RULE";
}

}  // namespace

// Compiles the texts of one plan; providers are compiled before the lines
// that name them.
struct DeciderBuild {
  RouteDecider& d;
  std::unordered_map<std::string, const RouteDecider::Provider*> provByName;

  NodeP basic(std::string_view type, std::string_view payload,
              const std::vector<std::string_view>& params) {
    auto n = std::make_shared<RouteDecider::Node>();
    if (type == "DOMAIN" || type == "DOMAIN-SUFFIX" || type == "DOMAIN-KEYWORD" ||
        type == "DOMAIN-REGEX") {
      auto r = hostmatch::Rule::Make(type, payload);
      if (!r) return opaque();
      n->kind = Kind::kHost;
      n->host = std::move(*r);
    } else if (type == "IP-CIDR" || type == "IP-CIDR6") {
      auto net = common::ParseCIDR(trim(payload));
      if (!net) return opaque();
      n->kind = Kind::kCidr;
      n->net = *net;
      n->noResolve = std::any_of(params.begin(), params.end(),
                                 [](std::string_view p) { return trim(p) == "no-resolve"; });
    } else if (type == "IN-USER" || type == "IN-NAME") {
      n->kind = type == "IN-USER" ? Kind::kInUser : Kind::kInName;
      n->names = common::Split(payload, '/');
    } else if (type == "NETWORK") {
      n->kind = Kind::kNetwork;
      n->names = {common::ToLower(trim(payload))};
    } else if (type == "DST-PORT") {
      bool ok = true;
      n->ranges = parseRanges(payload, ok);
      if (!ok) return opaque();
      n->kind = Kind::kDstPort;
    } else if (type == "RULE-SET") {
      auto it = provByName.find(std::string(trim(payload)));
      if (it == provByName.end()) return opaque();  // a provider this plan does not hold
      n->kind = Kind::kRuleSet;
      n->prov = it->second;
    } else if (type == "MATCH") {
      n->kind = Kind::kMatch;
    } else {
      return opaque();  // GEOIP and the like: only the core knows
    }
    return n;
  }

  // "(A,x),(B,y)", "((A,x),(B,y))" or "(A,x)": the conditions of a logic rule.
  std::vector<NodeP> groups(std::string_view s, int depth) {
    s = trim(s);
    std::vector<std::string_view> items;
    int level = 0;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '(') ++level;
      if (s[i] == ')') --level;
      if (level < 0) return {opaque()};
      if (level == 0 && s[i] == ',') {
        items.push_back(s.substr(start, i - start));
        start = i + 1;
      }
    }
    if (level != 0) return {opaque()};
    items.push_back(s.substr(start));
    std::vector<NodeP> out;
    for (std::string_view item : items) {
      item = trim(item);
      if (item.size() < 2 || item.front() != '(' || item.back() != ')') return {opaque()};
      std::string_view inner = trim(item.substr(1, item.size() - 2));
      if (!inner.empty() && inner.front() == '(') {
        if (depth > 16) return {opaque()};
        auto more = groups(inner, depth + 1);
        out.insert(out.end(), more.begin(), more.end());
      } else {
        out.push_back(condition(inner, depth + 1));
      }
    }
    return out;
  }

  // A rule without target: "TYPE,payload[,params]".
  NodeP condition(std::string_view text, int depth) {
    const size_t comma = text.find(',');
    const std::string_view type = trim(text.substr(0, comma));
    const std::string_view rest = comma == std::string_view::npos ? "" : text.substr(comma + 1);
    if (isLogic(type)) return logic(type, rest, depth);
    if (type == "DOMAIN-REGEX") return basic(type, rest, {});
    std::vector<std::string_view> parts = splitCommas(rest);
    std::vector<std::string_view> params(parts.begin() + 1, parts.end());
    return basic(type, parts.empty() ? "" : trim(parts[0]), params);
  }

  NodeP logic(std::string_view type, std::string_view payload, int depth) {
    if (depth > 16) return opaque();
    auto n = std::make_shared<RouteDecider::Node>();
    n->kids = groups(payload, depth + 1);
    if (type == "AND" || type == "SUB-RULE") {
      n->kind = Kind::kAnd;
    } else if (type == "OR") {
      n->kind = Kind::kOr;
    } else {
      if (n->kids.size() != 1) return opaque();
      n->kind = Kind::kNot;
    }
    return n;
  }

  // A line of `rules` or `sub-rules`: "TYPE,payload,target[,params]".
  RouteDecider::Line line(std::string_view text, const std::map<std::string, int>& sets) {
    RouteDecider::Line out;
    out.cond = opaque();
    out.route = kUnattributed;
    const size_t first = text.find(',');
    const std::string type = upper(trim(text.substr(0, first)));
    if (first == std::string_view::npos) return out;
    std::string_view rest = text.substr(first + 1);
    std::string_view target;
    if (type == "MATCH") {
      out.cond = basic("MATCH", "", {});
      target = trim(rest);
    } else if (isLogic(type) || type == "DOMAIN-REGEX") {
      const size_t last = rest.rfind(',');
      if (last == std::string_view::npos) return out;
      target = trim(rest.substr(last + 1));
      out.cond = type == "DOMAIN-REGEX" ? basic(type, rest.substr(0, last), {})
                                        : logic(type, rest.substr(0, last), 0);
    } else {
      std::vector<std::string_view> parts = splitCommas(rest);
      if (parts.size() < 2) return out;
      target = trim(parts[1]);
      std::vector<std::string_view> params(parts.begin() + 2, parts.end());
      out.cond = basic(type, trim(parts[0]), params);
    }
    if (type == "SUB-RULE") {
      auto it = sets.find(std::string(target));
      if (it == sets.end()) {
        out.cond = opaque();
        return out;
      }
      out.sub = it->second;
      return out;
    }
    const std::string_view cls = model::classifyChain(target);
    for (size_t i = 0; i < model::kRouteCount; ++i) {
      if (!cls.empty() && model::AllRoutes[i] == cls) out.route = i;
    }
    return out;
  }

  void provider(const std::string& name, const RoutePlan::Provider& src) {
    auto p = std::make_unique<RouteDecider::Provider>();
    p->domain = src.behavior == "domain";
    for (const std::string& e : src.entries) {
      if (p->domain) {
        // As the core reads a domain file: entries are case-insensitive, and
        // ones with "/", empty labels or a trailing dot are dropped.
        std::string v = common::ToLower(e);
        auto* set = &p->dExact;
        std::string base = v;
        if (v.starts_with("+.")) set = &p->dPlus, base = v.substr(2);
        else if (v.starts_with("*.")) set = &p->dStar, base = v.substr(2);
        else if (v.starts_with(".")) set = &p->dDot, base = v.substr(1);
        if (base.empty() || base.find('/') != std::string::npos || base.back() == '.' ||
            base.front() == '.' || base.find("..") != std::string::npos) {
          continue;
        }
        set->insert(base);
        continue;
      }
      NodeP n = condition(e, 0);
      // Plain names and suffixes, the bulk of big lists, are looked up.
      if (n->kind == Kind::kHost && !n->host->Payload().empty() &&
          (n->host->Kind() == hostmatch::Rule::Type::kDomain ||
           n->host->Kind() == hostmatch::Rule::Type::kSuffix)) {
        (n->host->Kind() == hostmatch::Rule::Type::kDomain ? p->exact : p->suffix)
            .insert(n->host->Payload());
        continue;
      }
      p->rest.push_back(std::move(n));
    }
    provByName[name] = p.get();
    d.providers_.push_back(std::move(p));
  }
};

namespace {

Tri hostRule(const hostmatch::Rule& r, const Ctx& c) {
  if (c.sniffable) return Tri::kMaybe;
  return r.Match(c.host) ? Tri::kYes : Tri::kNo;
}

Tri evalNode(const RouteDecider::Node& n, Ctx& c);

Tri evalProvider(const RouteDecider::Provider& p, Ctx& c) {
  const std::string_view h = c.host;
  if (p.domain) {
    if (p.dExact.empty() && p.dPlus.empty() && p.dDot.empty() && p.dStar.empty()) return Tri::kNo;
    if (c.sniffable) return Tri::kMaybe;
    if (h.empty()) return Tri::kNo;
    if (c.lower.empty()) c.lower = common::ToLower(h);
    const std::string_view lower = c.lower;
    if (p.dExact.contains(lower) || p.dPlus.contains(lower)) return Tri::kYes;
    bool first = true;
    for (size_t pos = lower.find('.'); pos != std::string_view::npos; pos = lower.find('.', pos + 1)) {
      const std::string_view parent = lower.substr(pos + 1);
      if (p.dPlus.contains(parent) || p.dDot.contains(parent)) return Tri::kYes;
      if (first && p.dStar.contains(parent)) return Tri::kYes;
      first = false;
    }
    return Tri::kNo;
  }
  Tri out = Tri::kNo;
  if (!p.exact.empty() || !p.suffix.empty()) {
    if (c.sniffable) {
      out = Tri::kMaybe;
    } else if (!h.empty()) {
      if (p.exact.contains(h) || p.suffix.contains(h)) return Tri::kYes;
      for (size_t pos = h.find('.'); pos != std::string_view::npos; pos = h.find('.', pos + 1)) {
        if (p.suffix.contains(h.substr(pos + 1))) return Tri::kYes;
      }
    }
  }
  for (const NodeP& n : p.rest) {
    const Tri t = evalNode(*n, c);
    if (t == Tri::kYes) return Tri::kYes;
    if (t == Tri::kMaybe) out = Tri::kMaybe;
  }
  return out;
}

Tri evalNode(const RouteDecider::Node& n, Ctx& c) {
  auto has = [&n](std::string_view v) {
    return std::find(n.names.begin(), n.names.end(), v) != n.names.end();
  };
  switch (n.kind) {
    case Kind::kHost:
      return hostRule(*n.host, c);
    case Kind::kCidr:
      if (c.ip) return n.net.Contains(*c.ip) ? Tri::kYes : Tri::kNo;
      if (c.resolved) return Tri::kMaybe;
      if (n.noResolve || c.host.empty()) return Tri::kNo;
      c.resolved = true;
      return Tri::kMaybe;
    case Kind::kInUser:
      if (!c.edge) return Tri::kMaybe;  // a native client's user name is its own
      return has(c.port) ? Tri::kYes : Tri::kNo;
    case Kind::kInName:
      return has(c.edge ? kEdgeInbound : c.port) ? Tri::kYes : Tri::kNo;
    case Kind::kNetwork:
      return n.names.front() == "tcp" ? Tri::kYes : Tri::kNo;
    case Kind::kDstPort:
      return std::any_of(n.ranges.begin(), n.ranges.end(),
                         [&](const auto& r) { return c.dst_port >= r.first && c.dst_port <= r.second; })
                 ? Tri::kYes
                 : Tri::kNo;
    case Kind::kAnd:
    case Kind::kOr: {
      // Every part is looked at: the core resolves a name for a part that
      // needs its address even when another part already decided.
      const bool isAnd = n.kind == Kind::kAnd;
      bool maybe = false, decided = false;
      for (const NodeP& k : n.kids) {
        const Tri t = evalNode(*k, c);
        if (t == Tri::kMaybe) maybe = true;
        if (t == (isAnd ? Tri::kNo : Tri::kYes)) decided = true;
      }
      if (decided) return isAnd ? Tri::kNo : Tri::kYes;
      if (maybe) return Tri::kMaybe;
      return isAnd ? Tri::kYes : Tri::kNo;
    }
    case Kind::kNot: {
      const Tri t = evalNode(*n.kids.front(), c);
      return t == Tri::kMaybe ? t : (t == Tri::kYes ? Tri::kNo : Tri::kYes);
    }
    case Kind::kRuleSet:
      return evalProvider(*n.prov, c);
    case Kind::kMatch:
      return Tri::kYes;
    case Kind::kOpaque:
      return Tri::kMaybe;
  }
  return Tri::kMaybe;
}

}  // namespace

RouteDecider::~RouteDecider() = default;

std::shared_ptr<const RouteDecider> RouteDecider::Compile(const RoutePlan& plan) {
  std::shared_ptr<RouteDecider> d(new RouteDecider());
  d->edge_ = plan.edge;
  d->sniffPorts_ = plan.sniffPorts;
  DeciderBuild b{*d, {}};
  for (const auto& [name, prov] : plan.providers) b.provider(name, prov);
  std::map<std::string, int> sets;
  for (const auto& [name, lines] : plan.subRules) {
    sets.emplace(name, static_cast<int>(sets.size()));
  }
  d->sets_.resize(sets.size());
  for (const auto& [name, lines] : plan.subRules) {
    for (const std::string& l : lines) d->sets_[static_cast<size_t>(sets.at(name))].push_back(b.line(l, sets));
  }
  for (const std::string& l : plan.rules) d->top_.push_back(b.line(l, sets));
  return d;
}

namespace {

// Walks `lines` as the core does, noting in `mask` every route class that
// may have decided. True when a line surely matched.
bool walk(const std::vector<RouteDecider::Line>& lines,
          const std::vector<std::vector<RouteDecider::Line>>& sets, Ctx& c, uint32_t& mask,
          int depth) {
  for (const RouteDecider::Line& l : lines) {
    const Tri t = evalNode(*l.cond, c);
    if (t == Tri::kNo) continue;
    if (l.sub >= 0) {
      // A set where no line matches sends the core on to the next line.
      if (depth > 8) {
        mask |= 1u << kUnattributed;
        return true;
      }
      const bool decided = walk(sets[static_cast<size_t>(l.sub)], sets, c, mask, depth + 1);
      if (decided && t == Tri::kYes) return true;
      continue;
    }
    if (l.route == kReject && c.answered) {
      // A surely matching REJECT on an answered connection: the rules
      // changed after it began.
      if (t == Tri::kYes) {
        mask |= 1u << kUnattributed;
        return true;
      }
      continue;
    }
    mask |= 1u << l.route;
    if (t == Tri::kYes) return true;
  }
  return false;
}

}  // namespace

size_t RouteDecider::Decide(const Conn& conn) const {
  Ctx c;
  c.port = conn.port;
  c.edge = edge_;
  c.dst_port = conn.dst_port;
  c.answered = conn.answered;
  std::string_view host = conn.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  c.ip = common::ParseIP(host);
  if (c.ip) {
    // An address destination has no name for the core to test, unless its
    // sniffer reads one from the first bytes.
    c.sniffable = std::find(sniffPorts_.begin(), sniffPorts_.end(), conn.dst_port) !=
                  sniffPorts_.end();
  } else {
    c.host = hostmatch::TrimDots(host);
  }
  uint32_t mask = 0;
  if (!walk(top_, sets_, c, mask, 0)) return kUnattributed;
  if (std::popcount(mask) != 1) return kUnattributed;
  return static_cast<size_t>(std::countr_zero(mask));
}

}  // namespace mihomo
