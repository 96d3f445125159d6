// Rule types, rule-line parsing and the router.
#include "rules.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>
#include <set>

#include "common/text.h"
#include "hostmatch/hostmatch.h"
#include "log.h"
#include "rule_impl.h"

namespace minicore {
namespace {

using core::Result;

std::string lowerText(std::string_view s) { return common::ToLower(s); }

// DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD and DOMAIN-REGEX: the shared matcher
// with the core's meaning, on the sniffed name when there is one.
class HostRule : public Rule {
 public:
  explicit HostRule(hostmatch::Rule r) : rule(std::move(r)) {}
  hostmatch::Rule rule;
  // The flag is ignored because a name test needs no address, so these rules never cause a lookup.
  bool Match(const Metadata& m, bool&) const override { return rule.Match(m.RuleHost()); }
};

class CidrRule : public Rule {
 public:
  common::IPNet net;
  bool no_resolve = false;
  // Prefers the address the client gave, then the looked-up one, and otherwise asks for a lookup.
  // A failed lookup (resolve_done without resolved_ip) is a plain mismatch, so the rule does not
  // ask twice.
  bool Match(const Metadata& m, bool& need_resolve) const override {
    if (m.dst_ip) return net.Contains(*m.dst_ip);
    // Once an earlier rule had the name resolved, the core treats that
    // address as the destination's: "no-resolve" rules match it too.
    if (m.resolve_done) return m.resolved_ip && net.Contains(*m.resolved_ip);
    if (no_resolve || m.host.empty()) return false;
    // False together with the flag means "not known yet"; the scan has to stop here instead of
    // going on to the next rule.
    need_resolve = true;
    return false;
  }
};

// Holds the provider and not its data, so entries loaded after the rule was built are seen at the
// next match.
class RuleSetRule : public Rule {
 public:
  std::shared_ptr<RuleProvider> provider;
  bool Match(const Metadata& m, bool& need_resolve) const override {
    return provider->Match(m, need_resolve);
  }
};

// IN-USER / IN-NAME: exact comparison; "a/b" lists alternatives.
class InboundRule : public Rule {
 public:
  bool user = true;
  std::vector<std::string> names;
  // The parser drops empty names, so a connection without a user or inbound name matches no such
  // rule.
  bool Match(const Metadata& m, bool&) const override {
    const std::string& v = user ? m.inbound_user : m.inbound_name;
    return std::find(names.begin(), names.end(), v) != names.end();
  }
};

class NetworkRule : public Rule {
 public:
  // The parser has lower-cased the payload, so m.network must be lower-case as well.
  bool Match(const Metadata& m, bool&) const override { return m.network == payload; }
};

// DST-PORT: "p", "a-b", alternatives joined by "/" (the core takes at most
// 28 of them in one rule).
class PortRule : public Rule {
 public:
  // Both ends are inclusive; a single port p is stored as {p, p}.
  std::vector<std::pair<uint16_t, uint16_t>> ranges;
  bool Match(const Metadata& m, bool&) const override {
    return std::any_of(ranges.begin(), ranges.end(),
                       [&](const auto& r) { return m.dst_port >= r.first && m.dst_port <= r.second; });
  }
};

std::optional<uint16_t> portNumber(std::string_view s) {
  s = common::TrimSpace(s);
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end test refuses trailing text such as "80x". The value is read as unsigned, so 65536 is
  // still seen as too large before the cast could wrap it to 0.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// "80/443/8000-8080" becomes {80,80}, {443,443} and {8000,8080}. One bad part fails the whole
// rule.
Result<std::unique_ptr<Rule>> parsePorts(std::string_view payload) {
  constexpr size_t kMaxRanges = 28;
  auto r = std::make_unique<PortRule>();
  for (const std::string& part : common::Split(payload, '/')) {
    // Blank parts are passed over, so "80//443" is two ranges; a payload of nothing but blanks
    // fails the empty test below.
    if (common::TrimSpace(part).empty()) continue;
    size_t dash = part.find('-');
    // Without a dash, substr(0, npos) takes the whole part and hi repeats lo.
    auto lo = portNumber(std::string_view(part).substr(0, dash));
    auto hi = dash == std::string::npos ? lo : portNumber(std::string_view(part).substr(dash + 1));
    if (!lo || !hi) return core::Failf("invalid port range {}", payload);
    r->ranges.emplace_back(*lo, *hi);
  }
  if (r->ranges.empty()) return core::Failf("payload error: {}", payload);
  if (r->ranges.size() > kMaxRanges) {
    return core::Failf("too many ranges to use, maximum support {} ranges", kMaxRanges);
  }
  r->type_name = "DstPort";
  r->payload = std::string(payload);
  return r;
}

// Also carries SUB-RULE lines. For those matchList tests the condition and does not call this
// Match.
class MatchRule : public Rule {
 public:
  bool Match(const Metadata&, bool&) const override { return true; }
};

class LogicRule : public Rule {
 public:
  enum class Op { kAnd, kOr, kNot } op = Op::kAnd;
  std::vector<std::unique_ptr<Rule>> children;
  // Children run in written order and stop at the first that decides, so an AND with a name test
  // ahead of an IP-CIDR asks for no lookup when the name differs. The result may be true while
  // need_resolve is set, for example NOT over an unresolved IP-CIDR; Router::Match then ignores
  // the result.
  bool Match(const Metadata& m, bool& need_resolve) const override {
    switch (op) {
      case Op::kAnd:
        for (const auto& c : children) {
          if (!c->Match(m, need_resolve)) return false;
        }
        return true;
      case Op::kOr:
        for (const auto& c : children) {
          if (c->Match(m, need_resolve)) return true;
        }
        return false;
      case Op::kNot:
        return !children[0]->Match(m, need_resolve);
    }
    return false;
  }
};

// Strips one pair of enclosing parentheses.
std::optional<std::string_view> stripParens(std::string_view s) {
  // Returns a view into the caller's text, which must outlive it. "((NETWORK,tcp),(DST-PORT,443))"
  // loses its outer pair and leaves a list for splitTopLevel.
  s = common::TrimSpace(s);
  if (s.size() < 2 || s.front() != '(' || s.back() != ')') return std::nullopt;
  return s.substr(1, s.size() - 2);
}

// Splits at commas that are not inside parentheses.
std::vector<std::string_view> splitTopLevel(std::string_view s) {
  std::vector<std::string_view> out;
  // "(NETWORK,tcp),(DST-PORT,443)" splits at the middle comma alone, since the other two are met
  // at depth 1. Empty text gives one empty part, which ParseCondition then refuses.
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '(') ++depth;
    else if (s[i] == ')') --depth;
    else if (s[i] == ',' && depth == 0) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(s.substr(start));
  return out;
}

// Recurses through ParseCondition and ParseBasicRule. Each level strips parentheses, so the text
// shrinks and the recursion ends. The caller fills in type_name and payload.
Result<std::unique_ptr<Rule>> parseLogic(LogicRule::Op op, std::string_view type,
                                         std::string_view payload, const RuleContext& ctx) {
  auto inner = stripParens(payload);
  if (!inner) return core::Failf("{} payload must be parenthesised: {}", type, payload);
  auto r = std::make_unique<LogicRule>();
  r->op = op;
  for (std::string_view part : splitTopLevel(*inner)) {
    auto child = ParseCondition(part, ctx);
    if (!child) return core::Fail(child.error());
    r->children.push_back(std::move(*child));
  }
  // Match reads children[0] for NOT and ignores the others, so the count has to be exactly one.
  if (r->children.empty() || (op == LogicRule::Op::kNot && r->children.size() != 1)) {
    return core::Failf("{} needs {} condition", type, op == LogicRule::Op::kNot ? "one" : "a");
  }
  return r;
}

}  // namespace

// Compares the type exactly and leaves target null; the router sets it for rule lines, while
// conditions and provider rules have none.
Result<std::unique_ptr<Rule>> ParseBasicRule(std::string_view type, std::string_view payload,
                                             const std::vector<std::string>& params,
                                             const RuleContext& ctx) {
  std::unique_ptr<Rule> r;
  std::string t(type);
  if (t == "DOMAIN" || t == "DOMAIN-SUFFIX" || t == "DOMAIN-KEYWORD" || t == "DOMAIN-REGEX") {
    auto hr = hostmatch::Rule::Make(t, payload);
    if (!hr) {
      if (t == "DOMAIN-REGEX") return core::Failf("invalid regexp {}: {}", payload, hr.error().Text());
      return core::Fail(hr.error());
    }
    r = std::make_unique<HostRule>(std::move(*hr));
    r->type_name = t == "DOMAIN"           ? "Domain"
                   : t == "DOMAIN-SUFFIX"  ? "DomainSuffix"
                   : t == "DOMAIN-KEYWORD" ? "DomainKeyword"
                                           : "DomainRegex";
    // The cast holds because r was made as a HostRule just above. The payload shown is the
    // matcher's own form of it.
    r->payload = static_cast<HostRule&>(*r).rule.Payload();
  } else if (t == "IP-CIDR" || t == "IP-CIDR6") {
    auto cr = std::make_unique<CidrRule>();
    auto net = common::ParseCIDR(common::TrimSpace(payload));
    if (!net) return core::Failf("invalid IP-CIDR payload {}", payload);
    cr->net = *net;
    // Parameters other than "no-resolve" are ignored.
    for (const std::string& p : params) {
      if (common::TrimSpace(p) == "no-resolve") cr->no_resolve = true;
    }
    cr->type_name = "IPCIDR";
    cr->payload = std::string(payload);
    r = std::move(cr);
  } else if (t == "RULE-SET") {
    auto rs = std::make_unique<RuleSetRule>();
    // Provider files are parsed with an empty context, so a set cannot be looked up from there.
    if (!ctx.providers) return core::Failf("rule set [{}] not found", payload);
    auto it = ctx.providers->find(std::string(payload));
    if (it == ctx.providers->end()) return core::Failf("rule set [{}] not found", payload);
    // Shares ownership with the router's provider map. The provider may still be empty at this
    // point, as Build loads the files after parsing the rules.
    rs->provider = it->second;
    rs->type_name = "RuleSet";
    rs->payload = std::string(payload);
    r = std::move(rs);
  } else if (t == "IN-USER" || t == "IN-NAME") {
    auto ir = std::make_unique<InboundRule>();
    ir->user = t == "IN-USER";
    for (std::string& n : common::Split(payload, '/')) {
      if (!n.empty()) ir->names.push_back(std::move(n));
    }
    if (ir->names.empty()) return core::Failf("{} needs a name", t);
    ir->type_name = ir->user ? "InUser" : "InName";
    ir->payload = std::string(payload);
    r = std::move(ir);
  } else if (t == "NETWORK") {
    r = std::make_unique<NetworkRule>();
    r->type_name = "Network";
    r->payload = lowerText(common::TrimSpace(payload));
    if (r->payload != "tcp" && r->payload != "udp") return core::Failf("invalid network {}", payload);
  } else if (t == "DST-PORT") {
    auto pr = parsePorts(payload);
    if (!pr) return pr;
    r = std::move(*pr);
  } else if (t == "AND" || t == "OR" || t == "NOT") {
    auto op = t == "AND" ? LogicRule::Op::kAnd : t == "OR" ? LogicRule::Op::kOr : LogicRule::Op::kNot;
    auto lr = parseLogic(op, t, payload, ctx);
    if (!lr) return lr;
    r = std::move(*lr);
    // Logic rules show their keyword as written, "AND", unlike the mixed-case names of the other
    // types.
    r->type_name = t;
    r->payload = std::string(payload);
  } else {
    return core::Failf("unsupported rule type {}", type);
  }
  return r;
}

Result<std::unique_ptr<Rule>> ParseCondition(std::string_view text, const RuleContext& ctx) {
  auto inner = stripParens(text);
  if (!inner) return core::Failf("condition must be parenthesised: {}", text);
  size_t comma = inner->find(',');
  if (comma == std::string_view::npos) return core::Failf("condition without payload: {}", text);
  std::string_view type = common::TrimSpace(inner->substr(0, comma));
  std::string_view rest = inner->substr(comma + 1);
  // The payload of a logic type is itself a list with commas and must reach parseLogic in one
  // piece.
  if (type == "AND" || type == "OR" || type == "NOT") {
    return ParseBasicRule(type, common::TrimSpace(rest), {}, ctx);
  }
  std::vector<std::string> parts = common::Split(rest, ',');
  std::string payload(common::TrimSpace(parts[0]));
  std::vector<std::string> params;
  for (size_t i = 1; i < parts.size(); ++i) params.emplace_back(common::TrimSpace(parts[i]));
  return ParseBasicRule(type, payload, params, ctx);
}

// Walks from a group down to a leaf and returns the leaf. The recursion ends because Build refuses
// groups that contain themselves.
const Outbound* Outbound::Pick(std::vector<std::string>& chain) const {
  if (kind != Kind::kGroup) {
    chain.push_back(name);
    return this;
  }
  // Round robin: with members A and B, successive calls take A, B, A. A nested group advances its
  // own counter when it is reached.
  const Outbound* m = members[next_++ % members.size()];
  const Outbound* leaf = m->Pick(chain);
  // Added after the recursion, so the chain runs from the leaf outwards: group G over group H over
  // DIRECT gives "DIRECT", "H", "G".
  chain.push_back(name);
  return leaf;
}

Result<std::string> ResolveProviderPath(const std::string& home, const std::string& path) {
  namespace fs = std::filesystem;
  fs::path base = fs::path(home).lexically_normal();
  fs::path p(path);
  // Normalised before the comparison, so "rules/../../x.yaml" is judged by where it ends up. With
  // home "/srv/core" that is "/srv/x.yaml", whose relative path starts with ".." and is refused.
  // This works on the text alone, so the file need not exist.
  fs::path full = (p.is_absolute() ? p : base / p).lexically_normal();
  auto rel = full.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") {
    return core::Failf("path is not subpath of home directory: {}", path);
  }
  return full.string();
}

// Builds a router; kept as a class so it can reach Router's members.
class RouterBuilder {
 public:
  static Result<std::shared_ptr<Router>> Build(const Config& c, const RouterOptions& o);
};

namespace {

// A rule line with its target: "TYPE,payload,target[,params]", "MATCH,target",
// and for SUB-RULE, DOMAIN-REGEX and logic rules the payload runs from the
// first to the last comma.
struct Line {
  // The payload stays empty for MATCH; params are filled just for types split at each comma.
  std::string type, payload, target;
  std::vector<std::string> params;
};

Result<Line> splitLine(std::string_view raw) {
  Line l;
  size_t first = raw.find(',');
  if (first == std::string_view::npos) return core::Failf("format invalid");
  l.type = std::string(common::TrimSpace(raw.substr(0, first)));
  // Config lines may write the type in any case. Conditions and provider lines do not pass through
  // here and keep theirs.
  std::transform(l.type.begin(), l.type.end(), l.type.begin(), ::toupper);
  std::string_view rest = raw.substr(first + 1);
  if (l.type == "MATCH") {
    l.target = std::string(common::TrimSpace(rest));
    return l;
  }
  if (l.type == "SUB-RULE" || l.type == "DOMAIN-REGEX" || l.type == "AND" || l.type == "OR" ||
      l.type == "NOT") {
    // In "AND,((NETWORK,tcp),(DST-PORT,443)),DIRECT" the last comma is the one before the target.
    // These types therefore take no parameters after it.
    size_t last = rest.rfind(',');
    if (last == std::string_view::npos) return core::Failf("format invalid");
    l.payload = std::string(common::TrimSpace(rest.substr(0, last)));
    l.target = std::string(common::TrimSpace(rest.substr(last + 1)));
    return l;
  }
  std::vector<std::string> parts = common::Split(rest, ',');
  if (parts.size() < 2) return core::Failf("format invalid");
  l.payload = std::string(common::TrimSpace(parts[0]));
  l.target = std::string(common::TrimSpace(parts[1]));
  for (size_t i = 2; i < parts.size(); ++i) l.params.emplace_back(common::TrimSpace(parts[i]));
  return l;
}

}  // namespace

// The order matters: outbounds exist before groups link to them, and outbounds, providers and
// sub-rule names are known before the rules that refer to them are parsed. An error returns before
// the new router is handed out.
Result<std::shared_ptr<Router>> RouterBuilder::Build(const Config& c, const RouterOptions& o) {
  std::shared_ptr<Router> r(new Router());
  r->direct_mode_ = c.mode == "direct";
  auto add = [&](std::unique_ptr<Outbound> ob) -> Result<void> {
    if (r->by_name_.count(ob->name)) return core::Failf("duplicate proxy name {}", ob->name);
    // A plain pointer to what outbounds_ owns. It stays valid as that vector grows, because the
    // unique_ptr moves and the object does not. It is taken before the move, which leaves ob null.
    r->by_name_[ob->name] = ob.get();
    r->outbounds_.push_back(std::move(ob));
    return {};
  };
  // Added first, so a proxy or group that reuses one of these names fails as a duplicate, and
  // Match can count on finding DIRECT.
  for (auto [kind, name] : {std::pair{Outbound::Kind::kDirect, "DIRECT"},
                            std::pair{Outbound::Kind::kReject, "REJECT"}}) {
    auto ob = std::make_unique<Outbound>();
    ob->kind = kind;
    ob->name = name;
    (void)add(std::move(ob));
  }
  for (const ProxyConf& p : c.proxies) {
    auto ob = std::make_unique<Outbound>();
    ob->kind = p.type == "http" ? Outbound::Kind::kHttp : Outbound::Kind::kSocks5;
    ob->name = p.name;
    ob->proxy = p;
    if (auto res = add(std::move(ob)); !res) return core::Fail(res.error());
  }
  // Groups may name groups declared later, so create them all before linking.
  std::vector<Outbound*> groups;
  for (const GroupConf& g : c.groups) {
    auto ob = std::make_unique<Outbound>();
    ob->kind = Outbound::Kind::kGroup;
    ob->name = g.name;
    groups.push_back(ob.get());
    if (auto res = add(std::move(ob)); !res) return core::Fail(res.error());
  }
  // Index i fits both lists because groups was filled in the order of c.groups.
  for (size_t i = 0; i < c.groups.size(); ++i) {
    for (const std::string& m : c.groups[i].proxies) {
      auto it = r->by_name_.find(m);
      if (it == r->by_name_.end()) {
        return core::Failf("proxy group[{}]: '{}' not found", c.groups[i].name, m);
      }
      groups[i]->members.push_back(it->second);
    }
  }
  // A group that contains itself (directly or through others) would loop in Pick.
  std::function<bool(const Outbound*, std::set<const Outbound*>&)> cyclic =
      [&](const Outbound* g, std::set<const Outbound*>& path) {
        // The set holds the groups on the current path. Meeting one again is a loop: A over B over
        // A fails at the second A.
        if (!path.insert(g).second) return true;
        for (const Outbound* m : g->members) {
          if (m->kind == Outbound::Kind::kGroup && cyclic(m, path)) return true;
        }
        // Taken off on the way back, so a group reached by two separate routes is not mistaken for
        // a loop.
        path.erase(g);
        return false;
      };
  for (const Outbound* g : groups) {
    std::set<const Outbound*> path;
    if (cyclic(g, path)) return core::Failf("proxy group {}: loop detected", g->name);
  }

  for (const ProviderConf& pc : c.providers) {
    auto path = ResolveProviderPath(o.home_dir, pc.path);
    if (!path) return core::Fail(core::Wrap("rule-providers " + pc.name, path.error()));
    std::shared_ptr<RuleProvider> prov;
    // A provider with the same name, behavior and path is taken over with its parsed data, which
    // lets Load skip an unchanged file. The object is shared, so a reload here also changes what
    // the previous router matches.
    if (o.previous) {
      auto it = o.previous->find(pc.name);
      if (it != o.previous->end() && it->second->Behavior() == pc.behavior &&
          it->second->Path() == *path) {
        prov = it->second;
      }
    }
    if (!prov) prov = std::make_shared<RuleProvider>(pc.name, pc.behavior, *path);
    r->providers_[pc.name] = prov;
  }
  // Points at the router's own map, which must be complete before the first rule is parsed.
  RuleContext ctx{&r->providers_};

  // Collected before parsing, so a line may refer to a sub-rule set that comes later.
  std::set<std::string> sub_names;
  for (const auto& [name, lines] : c.sub_rules) sub_names.insert(name);
  // Sub-rule references, for the cycle check below.
  std::map<std::string, std::vector<std::string>> refs;

  // The owner is the sub-rule set that holds the line, or "" for the main list; where is the
  // position shown in error texts, such as "rules[3]".
  auto parse_line = [&](const std::string& raw, const std::string& where,
                        const std::string& owner) -> Result<std::unique_ptr<Rule>> {
    auto fail = [&](const core::Error& e) {
      return core::Failf("{} [{}] error: {}", where, raw, e.Text());
    };
    auto line = splitLine(raw);
    if (!line) return fail(line.error());
    std::unique_ptr<Rule> rule;
    if (line->type == "MATCH") {
      rule = std::make_unique<MatchRule>();
      rule->type_name = "Match";
    } else if (line->type == "SUB-RULE") {
      auto cond = ParseCondition(line->payload, ctx);
      if (!cond) return fail(cond.error());
      rule = std::make_unique<MatchRule>();
      rule->type_name = "SubRules";
      rule->payload = line->payload;
      rule->condition = std::move(*cond);
      // The last field of a SUB-RULE names a set and not an outbound, so this branch returns early
      // and target stays null.
      if (!sub_names.count(line->target)) {
        return fail(core::Errorf("sub-rule [{}] not found", line->target));
      }
      rule->sub_rule = line->target;
      refs[owner].push_back(line->target);
      return rule;
    } else {
      auto br = ParseBasicRule(line->type, line->payload, line->params, ctx);
      if (!br) return fail(br.error());
      rule = std::move(*br);
    }
    const Outbound* target = r->Find(line->target);
    if (!target) return fail(core::Errorf("proxy [{}] not found", line->target));
    rule->target = target;
    return rule;
  };

  for (const auto& [name, lines] : c.sub_rules) {
    // Creates the entry even for a set without lines, so the at() in matchList finds each name
    // accepted above.
    auto& list = r->sub_rules_[name];
    for (size_t i = 0; i < lines.size(); ++i) {
      auto rule = parse_line(lines[i], fmt::format("sub-rules[{}][{}]", name, i), name);
      if (!rule) return core::Fail(rule.error());
      list.push_back(std::move(*rule));
    }
  }
  std::function<bool(const std::string&, std::set<std::string>&)> loops =
      [&](const std::string& n, std::set<std::string>& path) {
        if (!path.insert(n).second) return true;
        // refs[...] may insert a name without references while this loop runs. That is sound
        // because std::map insertion leaves references to other elements valid.
        for (const std::string& next : refs[n]) {
          if (loops(next, path)) return true;
        }
        path.erase(n);
        return false;
      };
  // Matching follows sub-rules recursively, so a loop left in would never end. Starting from each
  // set finds loops the main list does not reach too.
  for (const std::string& n : sub_names) {
    std::set<std::string> path;
    if (loops(n, path)) return core::Failf("sub-rules [{}]: loop detected", n);
  }
  for (size_t i = 0; i < c.rules.size(); ++i) {
    auto rule = parse_line(c.rules[i], fmt::format("rules[{}]", i), "");
    if (!rule) return core::Fail(rule.error());
    r->rules_.push_back(std::move(*rule));
  }

  // Runs last, once the configuration is known to be good. When it is off, new providers stay
  // empty and match nothing.
  if (o.load_providers) {
    for (auto& [name, prov] : r->providers_) {
      // A provider that fails to load stays empty; the rest still applies.
      if (auto res = prov->Load(); !res) {
        Logf(LogLevel::kError, "rule provider {}: {}", name, res.error().Text());
      }
    }
  }
  return r;
}

Router::~Router() = default;

Result<std::shared_ptr<Router>> Router::Build(const Config& c, const RouterOptions& o) {
  return RouterBuilder::Build(c, o);
}

// Gives null for an unknown name. The outbound belongs to the router and must not be used after
// the router is gone.
const Outbound* Router::Find(std::string_view name) const {
  auto it = by_name_.find(std::string(name));
  return it == by_name_.end() ? nullptr : it->second;
}

namespace {

// Scans one list from `start`; a SUB-RULE whose set matches nothing counts as
// unmatched. When a rule needs the resolved address, `at` receives its index.
const Outbound* matchList(const std::vector<std::unique_ptr<Rule>>& list,
                          const std::unordered_map<std::string, std::vector<std::unique_ptr<Rule>>>& subs,
                          const Metadata& m, bool& need_resolve, const Rule** matched,
                          size_t start = 0, size_t* at = nullptr) {
  for (size_t i = start; i < list.size(); ++i) {
    const auto& rule = list[i];
    // Written before the rule is tested, so when the scan stops for a lookup it names the rule
    // that asked.
    if (at) *at = i;
    if (rule->condition) {
      if (!rule->condition->Match(m, need_resolve)) {
        // Going on to the next rule here would let a later one win before this one is decided.
        if (need_resolve) return nullptr;
        continue;
      }
      const Rule* inner = nullptr;
      // Passes neither start nor at: after a lookup the outer scan resumes at the SUB-RULE line
      // and this list is read again from its beginning. The inner rule is dropped, so the
      // connection is shown as matched by the SUB-RULE line.
      const Outbound* ob = matchList(subs.at(rule->sub_rule), subs, m, need_resolve, &inner);
      if (ob) {
        *matched = rule.get();
        return ob;
      }
      if (need_resolve) return nullptr;
      continue;
    }
    if (rule->Match(m, need_resolve)) {
      *matched = rule.get();
      return rule->target;
    }
    if (need_resolve) return nullptr;
  }
  return nullptr;
}

}  // namespace

// May take two calls. When need_resolve comes back, the caller looks the name up and calls again
// on the same router with resume_at and resolve_done set. A failed lookup has to set resolve_done
// as well, or the same rule asks again.
Decision Router::Match(const Metadata& m) const {
  Decision d;
  // Direct mode skips the rules, so no rule or payload is reported and no lookup is asked for.
  if (direct_mode_) {
    d.outbound = Find("DIRECT");
    return d;
  }
  bool need = false;
  const Rule* matched = nullptr;
  // The core resolves on reaching the first rule that needs an address and
  // carries on from that rule: the rules before it never see the address.
  size_t at = 0;
  const Outbound* ob = matchList(rules_, sub_rules_, m, need, &matched, m.resume_at, &at);
  // Tested before ob, because a NOT over an unresolved address returns a match that does not count
  // yet. With DOMAIN, IP-CIDR and MATCH as rules 0 to 2, the first call stops with resume_at 1 and
  // the second starts at the IP-CIDR.
  if (need) {
    d.need_resolve = true;
    d.resume_at = at;
    return d;
  }
  if (!ob) {
    // Nothing matched: the core falls back to DIRECT.
    d.outbound = Find("DIRECT");
    return d;
  }
  d.outbound = ob;
  d.rule = matched->type_name;
  d.payload = matched->payload;
  return d;
}

}  // namespace minicore
