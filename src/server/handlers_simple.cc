// The one-form setup's routes: the form read back from the store, the IP
// suggestions for its whitelist, and a save (parse and check everything, then
// synchronise the store in one transaction).
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <set>
#include <unordered_map>

#include "common/json_read.h"
#include "common/text.h"
#include "model/pattern.h"
#include "model/simple.h"
#include "server/api.h"
#include "server/jobs.h"
#include "server/simple.h"
#include "server/util.h"
#include "store/settings.h"

namespace server {

namespace {

const char* const kSimpleProfile = model::kSimpleProfileID;

// Tells the ports that belong to the one-form setup from those made elsewhere; the summaries below
// use it to leave the others out.
bool onSimple(const model::Port& p) { return p.ProfileID == kSimpleProfile; }

// Lets simpleAuthState pass over a port whose stored mode is none of the four, instead of reading
// it as "no protection".
bool knownAuthMode(std::string_view m) {
  return m == model::kAuthOpen || m == model::kAuthUserPass || m == model::kAuthWhitelist ||
         m == model::kAuthWhitelistUserPass;
}

// Puts newlines between lines and none at the end, so an empty list gives an empty form field and
// not a blank line.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

}  // namespace

// True for the two modes in which a client presents a user and password. A whitelist-only or open
// port may still hold an account in its row, but that account does not count as in use.
bool credBearing(std::string_view auth_mode) {
  return auth_mode == model::kAuthUserPass || auth_mode == model::kAuthWhitelistUserPass;
}

// Counts the lines that hold something, for the audit entry: "a.com", a blank line and "b.com"
// give 2.
int64_t countLines(std::string_view text) {
  return static_cast<int64_t>(nonEmptyLines(text).size());
}

std::string simpleUpstreamLine(const model::Upstream& u) {
  // Brackets around an IPv6 host, so the line reads back as it was stored.
  std::string line = common::JoinHostPort(u.Host, std::to_string(u.Port));
  if (!u.Username.empty() || !u.Password.empty()) line += ":" + u.Username + ":";
  return line;
}

// Returns the form's two switches, IP filter first and user/password second, from the first
// enabled simple port with a known mode. A port with both layers gives {true, true} and an open
// one gives {false, false}. With no such port the form starts with the IP filter on.
std::pair<bool, bool> simpleAuthState(const std::vector<model::Port>& ports) {
  for (const auto& p : ports) {
    if (!onSimple(p) || !p.Enabled || !knownAuthMode(p.AuthMode)) continue;
    return {p.AuthMode == model::kAuthWhitelist || p.AuthMode == model::kAuthWhitelistUserPass,
            credBearing(p.AuthMode)};
  }
  return {true, false};
}

// Folds a list into one value if all entries agree: "a", "a" gives "a", while "a", "b" gives "".
// An empty result can thus mean no entries, blank entries or a difference, and callers cannot tell
// which.
std::string sharedValue(const std::vector<std::string>& values) {
  if (values.empty() || values.front().empty()) return "";
  for (const auto& v : values) {
    if (v != values.front()) return "";
  }
  return values.front();
}

// User and password are folded separately. Two ports with bob/x and bob/y give "bob" and an empty
// password, so the form can still show the half they share.
std::pair<std::string, std::string> simpleSharedCreds(const std::vector<model::Port>& ports) {
  std::vector<std::string> users, passes;
  for (const auto& p : ports) {
    if (!onSimple(p) || !p.Enabled || !credBearing(p.AuthMode)) continue;
    users.push_back(p.Username);
    passes.push_back(p.Password);
  }
  return {sharedValue(users), sharedValue(passes)};
}

// Splits the simple profile's rules back into the form's two boxes. The note is what marks a rule
// as belonging to the second set; a rule with any other note, or none, goes to the first.
core::Result<std::pair<std::string, std::string>> simpleDomainSets(contracts::Store& store) {
  auto rules = store.ListDomainRules(kSimpleProfile);
  if (!rules) return core::Fail(rules.error());
  std::vector<std::string> first, second;
  for (const auto& r : *rules) {
    (r.Note == kSimpleRules2Note ? second : first).push_back(r.Pattern);
  }
  return std::make_pair(joinLines(first), joinLines(second));
}

// Rebuilds the form from the stored rows, both for the GET and for the answer after a save. The
// order of steps matters: upstreams are sorted before their lines are written, and the auth state
// is known before accounts are added. The maps hold pointers into the ports list, so that list
// must not change while they are in use.
core::Result<SimpleConfig> buildSimpleConfig(const Env& env, const Request& r) {
  contracts::Store& st = *env.deps.Store;
  SimpleConfig c;
  // Starting values, which stay when no stored row has a type or the profile cannot be read.
  c.InputType = c.ResourceType = c.Resource2Type = std::string(model::kProxyHTTP);
  c.Mode1 = std::string(model::kModeBypassList);

  auto upstreams = st.ListUpstreams();
  if (!upstreams) return core::Fail(upstreams.error());
  auto ports = st.ListPorts();
  if (!ports) return core::Fail(ports.error());

  // The port that stands for each upstream: simple ports first, then the
  // lowest number.
  std::unordered_map<std::string, const model::Port*> rep;
  for (const auto& p : *ports) {
    if (!p.Enabled) continue;
    // The first enabled port seen for an upstream takes the place; later ones have to beat it
    // below.
    auto [it, fresh] = rep.try_emplace(p.UpstreamID, &p);
    if (fresh) continue;
    const model::Port* cur = it->second;
    // A simple port beats any other, whatever the numbers: simple 20001 replaces non-simple 10001.
    // Between two of the same kind the lower number wins, so 20001 replaces 20005.
    if ((onSimple(p) && !onSimple(*cur)) ||
        (onSimple(p) == onSimple(*cur) && p.PortNumber < cur->PortNumber)) {
      it->second = &p;
    }
  }

  std::unordered_map<std::string, size_t> order_pos;
  {
    auto order = simple::LoadSimpleUpstreamOrder(st);
    if (!order) return core::Fail(order.error());
    // If an ID is listed twice, try_emplace keeps its first position.
    for (size_t i = 0; i < order->size(); i++) order_pos.try_emplace((*order)[i], i);
  }
  // An upstream without an enabled port gets the largest number and so sorts behind those that
  // have one.
  auto repNumber = [&](const model::Upstream& u) -> int64_t {
    auto it = rep.find(u.ID);
    return it == rep.end() ? INT64_MAX : it->second->PortNumber;
  };
  // Upstreams in the saved order come first, in that order; the rest follow by port number, then
  // by ID, so that ties come out the same on each read. With saved order C, A and with B on 10001
  // and D on 10000, the result is C, A, D, B. Sorting does not disturb rep, which is keyed by ID
  // and points at ports.
  std::stable_sort(upstreams->begin(), upstreams->end(),
                   [&](const model::Upstream& a, const model::Upstream& b) {
                     auto pa = order_pos.find(a.ID), pb = order_pos.find(b.ID);
                     bool ina = pa != order_pos.end(), inb = pb != order_pos.end();
                     if (ina != inb) return ina;
                     if (ina) return pa->second < pb->second;
                     int64_t na = repNumber(a), nb = repNumber(b);
                     if (na != nb) return na < nb;
                     return a.ID < b.ID;
                   });

  std::tie(c.IPAuthEnabled, c.PortAuthEnabled) = simpleAuthState(*ports);

  std::unordered_map<int64_t, const model::Port*> simple_by_number;
  for (const auto& p : *ports) {
    if (onSimple(p) && p.Enabled) simple_by_number.emplace(p.PortNumber, &p);
  }
  const std::string host = panelHost(env, r);

  // The two lists grow together, so line n of the output box is the local address of the proxy on
  // line n of the input box.
  std::vector<std::string> in_lines, out_lines;
  bool creds_shown = false;
  for (const auto& u : *upstreams) {
    auto it = rep.find(u.ID);
    // An upstream with no enabled port has no local address to show and is left out of both lists.
    if (it == rep.end()) continue;
    // The form has one type for all input proxies, and the first listed upstream supplies it.
    if (in_lines.empty() && !u.Type.empty()) c.InputType = u.Type;
    in_lines.push_back(simpleUpstreamLine(u));
    const int64_t number = it->second->PortNumber;
    std::string line = host + ":" + std::to_string(number);
    if (c.PortAuthEnabled) {
      auto sp = simple_by_number.find(number);
      // The account is added only for an enabled simple port that asks for one and has both halves
      // set. Such a line reads "host:20001:user:password"; any other stays "host:20001".
      if (sp != simple_by_number.end() && credBearing(sp->second->AuthMode) &&
          !sp->second->Username.empty() && !sp->second->Password.empty()) {
        line += ":" + sp->second->Username + ":" + sp->second->Password;
        creds_shown = true;
      }
    }
    out_lines.push_back(std::move(line));
  }
  c.InputProxy = joinLines(in_lines);
  c.OutputProxy = joinLines(out_lines);
  // The backups of the lowest enabled simple port (a save gives every simple
  // port the same list).
  {
    const model::Port* first = nullptr;
    // The map has no order, so the lowest number has to be searched for.
    for (const auto& [number, p] : simple_by_number) {
      if (!first || number < first->PortNumber) first = p;
    }
    std::vector<std::string> backup_lines;
    if (first) {
      // The outer loop follows the port's own list, so the backups keep their order there and not
      // the sorted order of the upstreams. An ID without a matching upstream adds no line.
      for (const auto& id : first->BackupUpstreamIDs) {
        for (const auto& u : *upstreams) {
          if (u.ID == id) backup_lines.push_back(simpleUpstreamLine(u));
        }
      }
    }
    c.BackupProxy = joinLines(backup_lines);
  }
  // The plan, when every simple port has the same one.
  {
    // An unset shared means that no simple port was seen yet, while an empty text stands for a
    // port without a plan. A port with a plan beside one without therefore counts as a difference.
    // Disabled simple ports are compared too.
    std::optional<std::string> shared;
    bool same = true;
    for (const auto& p : *ports) {
      if (!onSimple(p)) continue;
      const std::string text = p.Plan ? common::ToJSON(*p.Plan) : std::string();
      if (shared && *shared != text) same = false;
      if (!shared) {
        shared = text;
        if (p.Plan) c.Plan = p.Plan;
      }
    }
    // An unset plan in the form means either that the ports have none or that they differ.
    if (!same) c.Plan.reset();
  }

  // If the profile cannot be read, the form keeps its default mode and reject flag. The domain
  // sets below are treated the same way, whereas the other reads in this function end it with
  // their error.
  if (auto prof = st.GetProfile(kSimpleProfile)) {
    c.Mode1 = prof->Mode;
    c.IsReject = prof->CatchAll == model::kActionReject;
  }
  if (auto sets = simpleDomainSets(st)) std::tie(c.Domain1, c.Domain2) = *sets;
  auto rules2 = store::ReadEnableSetting(st, store::kSettingRules2);
  if (!rules2) return core::Fail(rules2.error());
  c.Rules2Enabled = *rules2;
  auto direct_all = store::ReadEnableSetting(st, store::kSettingDirectAll);
  if (!direct_all) return core::Fail(direct_all.error());
  c.DirectAll = *direct_all;

  auto pool = st.ListResourceProxies();
  if (!pool) return core::Fail(pool.error());
  std::vector<std::string> pool1, pool2;
  // Sorts the resource proxies into the form's two pools and passes over other groups. Each line
  // is host and port without an account. A pool has one type in the form: the last non-empty one
  // in the list wins.
  for (const auto& p : *pool) {
    if (p.Group == kSimplePool1) {
      pool1.push_back(simple::HostPortKey(p.Host, p.Port));
      if (!p.Type.empty()) c.ResourceType = p.Type;
    } else if (p.Group == kSimplePool2) {
      pool2.push_back(simple::HostPortKey(p.Host, p.Port));
      if (!p.Type.empty()) c.Resource2Type = p.Type;
    }
  }
  c.Resource = joinLines(pool1);
  c.Resource2 = joinLines(pool2);

  auto wl = st.ListWhitelist();
  if (!wl) return core::Fail(wl.error());
  std::vector<std::string> wl_lines;
  for (const auto& w : *wl) {
    // Loopback entries are hidden from the form; handleSimpleConfigPost drops them from what is
    // sent in as well.
    if (model::CheckWhitelistCIDR(w.CIDR) == model::WhitelistCIDRCheck::kLoopback) continue;
    // The "address#note" shape is what parseWhitelist splits again when the form is saved.
    wl_lines.push_back(w.Note.empty() ? w.CIDR : w.CIDR + "#" + w.Note);
  }
  c.Whitelist = joinLines(wl_lines);

  std::tie(c.PortUsername, c.PortPassword) = simpleSharedCreds(*ports);
  // Counts as configured once at least one output line really carried an account, not merely
  // because the switch is on.
  c.PortAuthConfigured = c.PortAuthEnabled && creds_shown;
  // The random choices are read only while user/password is in use; otherwise both flags keep
  // their defaults.
  if (c.PortAuthEnabled) {
    auto intent = simple::LoadSimplePortRandomIntent(st);
    if (!intent) return core::Fail(intent.error());
    std::tie(c.PortUserRandom, c.PortPassRandom) = *intent;
  }
  return c;
}

// ---- IP suggestions ----

std::vector<IfaceAddr> listInterfaceAddrs() {
  std::vector<IfaceAddr> out;
  ifaddrs* list = nullptr;
  // A failed call gives an empty list, so the caller simply has no server addresses to suggest. On
  // success there is one entry per address, so an interface with two addresses appears twice.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // The system lists interfaces without an address too, with a null pointer here.
    if (a->ifa_addr == nullptr) continue;
    IfaceAddr e;
    e.name = a->ifa_name ? a->ifa_name : "";
    e.up = (a->ifa_flags & IFF_UP) != 0;
    e.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      // sin_addr is in network byte order, so its bytes in memory already follow the dotted
      // notation.
      const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      e.ip = common::IPAddr::V4(b[0], b[1], b[2], b[3]);
      if (a->ifa_netmask != nullptr) {
        uint32_t m = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
        int ones = std::popcount(m);
        // Only a contiguous mask is a prefix length.
        uint32_t want = ones == 0 ? 0 : ~uint32_t(0) << (32 - ones);
        if (m == want) e.prefix = ones;
      }
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      e.ip = common::IPAddr::FromV6Bytes(b);
      if (a->ifa_netmask != nullptr) {
        const auto* m = reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask);
        int ones = 0;
        for (int i = 0; i < 16; i++) ones += std::popcount(m->sin6_addr.s6_addr[i]);
        // For an address that counts as IPv4 the first 96 bits of the mask are not part of its
        // prefix: 120 set bits become /24.
        e.prefix = e.ip.Is4() ? ones - 96 : ones;
      }
    } else {
      continue;
    }
    out.push_back(std::move(e));
  }
  // Reached on each path after a successful getifaddrs, as the loop has no return. Names and
  // addresses were copied out, so nothing in the result points into the freed list.
  freeifaddrs(list);
  return out;
}

// Offers addresses for the whitelist box, the caller's own first and then, for each usable
// interface, the server's address and its whole network.
std::vector<IPSuggestion> buildIPSuggestions(const Request& r,
                                             const std::vector<common::IPNet>& trusted,
                                             const std::vector<IfaceAddr>& ifaces) {
  std::vector<IPSuggestion> out;
  auto add = [&](std::string cidr, std::string label, std::string note, std::string kind,
                 std::string iface) {
    if (cidr.empty()) return;
    // The first suggestion for an address wins. If the browser runs on the server itself and comes
    // in by its LAN address, that address keeps the "client" label and is not listed again as the
    // server's.
    for (const auto& s : out) {
      if (s.CIDR == cidr) return;
    }
    out.push_back(
        {std::move(cidr), std::move(label), std::move(note), std::move(kind), std::move(iface)});
  };
  // Skipped when no client address can be told, or when it is loopback, since loopback entries do
  // not stay in the form's whitelist.
  if (auto ip = clientIP(r, trusted); ip && !ip->IsLoopback()) {
    const bool lan = ip->IsPrivate();
    add(ip->String(), "Máy bạn đang dùng", lan ? "IP trong mạng LAN" : "IP công cộng hiện tại",
        lan ? "client_lan" : "client_public", "");
  }
  for (const auto& a : ifaces) {
    // Suggestions are limited to private IPv4 addresses on interfaces that are up; public and IPv6
    // addresses of the server are passed over.
    if (!a.up || a.loopback || !a.ip.Is4() || !a.ip.IsPrivate()) continue;
    add(a.ip.String(), "IP máy chủ (" + a.name + ")", "địa chỉ LAN của máy chủ", "server_ip", a.name);
    // A /32 would repeat the single address just added, and a prefix of 0 would shift by 32 below,
    // which is undefined. An interface whose mask gave no usable prefix gets no network
    // suggestion.
    if (a.prefix >= 1 && a.prefix <= 31) {
      // In the 16-byte form the IPv4 address sits in the last four bytes, 12 to 15.
      const auto& b = a.ip.Bytes16();
      uint32_t v = (uint32_t(b[12]) << 24) | (uint32_t(b[13]) << 16) | (uint32_t(b[14]) << 8) | b[15];
      v &= ~uint32_t(0) << (32 - a.prefix);
      auto net = common::IPAddr::V4(uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v));
      add(net.String() + "/" + std::to_string(a.prefix), "Cả dải LAN (" + a.name + ")",
          "cho phép mọi máy trong mạng", "server_lan", a.name);
    }
  }
  return out;
}

// ---- parsing ----

ParsedLines<ParsedProxy> parseProxyList(std::string_view text, const std::string& typ) {
  ParsedLines<ParsedProxy> out;
  auto lines = common::Split(text, '\n');
  for (size_t i = 0; i < lines.size(); i++) {
    auto line = common::TrimSpace(lines[i]);
    // Blank lines are skipped but still counted, so the numbers in bad match the lines the user
    // sees in the box, starting at 1.
    if (line.empty()) continue;
    auto u = model::ParseUpstreamLine(line);
    // A port above 65535 would make the core refuse the whole configuration.
    if (!u || u->Port > 65535) {
      out.bad.push_back(static_cast<int64_t>(i + 1));
      continue;
    }
    if (auto why = model::ProxyTextProblem(u->Host, u->Username, u->Password)) {
      out.bad.push_back(static_cast<int64_t>(i + 1));
      // Each refused line goes into bad, but only the first reason found here is kept. Lines that
      // fail to parse above give a number and no reason.
      if (out.why.empty()) out.why = fmt::format("dòng {}: {}", i + 1, *why);
      continue;
    }
    out.items.push_back({u->Host, u->Username, u->Password, u->Port, typ});
  }
  return out;
}

ParsedLines<ParsedWhitelist> parseWhitelist(std::string_view text) {
  ParsedLines<ParsedWhitelist> out;
  auto lines = common::Split(text, '\n');
  for (size_t i = 0; i < lines.size(); i++) {
    auto line = common::TrimSpace(lines[i]);
    if (line.empty()) continue;
    std::string_view addr = line, note;
    if (auto hash = line.find('#'); hash != std::string_view::npos) {
      addr = common::TrimSpace(line.substr(0, hash));
      note = common::TrimSpace(line.substr(hash + 1));
    }
    // Only invalid text is refused. Loopback passes here and is removed later by the save handler,
    // so it does not cause an error.
    if (model::CheckWhitelistCIDR(addr) == model::WhitelistCIDRCheck::kInvalid) {
      out.bad.push_back(static_cast<int64_t>(i + 1));
      continue;
    }
    out.items.push_back({std::string(addr), std::string(note)});
  }
  return out;
}

// An empty mode means the default, the bypass list. No value means an unknown mode, which the
// caller turns into a 400.
std::optional<std::string> normalizeMode(std::string_view mode) {
  if (mode.empty()) return std::string(model::kModeBypassList);
  if (mode == model::kModeBypassList || mode == model::kModeProxyList) return std::string(mode);
  return std::nullopt;
}

// The first simple port with both a user and a password, whether enabled or not. A failed read
// returns the same empty pair as having no account, so the caller will then ask for one to be
// typed.
std::pair<std::string, std::string> currentSimpleAccount(contracts::Store& store) {
  auto ports = store.ListPorts();
  if (!ports) return {};
  for (const auto& p : *ports) {
    if (onSimple(p) && !p.Username.empty() && !p.Password.empty()) return {p.Username, p.Password};
  }
  return {};
}

// Turns the form's two switches into one auth mode: IP alone gives whitelist, the account alone
// gives userpass, both give whitelist_userpass, and neither is refused. With IP alone it returns
// early, so the account fields are not looked at.
core::Result<AuthPlan> resolveAuthPlan(contracts::Store& store, const SimpleConfig& form) {
  AuthPlan plan;
  if (form.IPAuthEnabled && !form.PortAuthEnabled) {
    plan.whitelist = true;
    plan.mode = std::string(model::kAuthWhitelist);
    return plan;
  }
  if (!form.PortAuthEnabled) {
    return core::Fail(
        core::ValidationErrorf("phải bật ít nhất một lớp bảo mật (lọc IP hoặc user/pass)"));
  }
  const std::string user(common::TrimSpace(form.PortUsername));
  const std::string pass(common::TrimSpace(form.PortPassword));
  auto [cur_user, cur_pass] = currentSimpleAccount(store);
  // Refused only if nothing can supply a user: none typed, none random and none stored. With "bob"
  // stored and the box empty the form passes, and plan.user stays empty rather than being filled
  // with "bob" here. The password check below works the same way.
  if (!form.PortUserRandom && user.empty() && cur_user.empty()) {
    return core::Fail(core::ValidationErrorf(
        "bật xác thực user/pass thì phải nhập user (hoặc tích Ngẫu nhiên)"));
  }
  if (!form.PortPassRandom && pass.empty() && cur_pass.empty()) {
    return core::Fail(core::ValidationErrorf(
        "bật xác thực user/pass thì phải nhập mật khẩu (hoặc tích Ngẫu nhiên)"));
  }
  plan.whitelist = form.IPAuthEnabled;
  plan.userPass = true;
  plan.mode = std::string(form.IPAuthEnabled ? model::kAuthWhitelistUserPass : model::kAuthUserPass);
  plan.user = user;
  plan.pass = pass;
  plan.userRandom = form.PortUserRandom;
  plan.passRandom = form.PortPassRandom;
  return plan;
}

namespace {

Response jsonResponse(std::string json) {
  Response w;
  writeJSONRaw(w, 200, std::move(json));
  return w;
}

Response handleSimpleConfigGet(const Env& env, Request& r) {
  auto c = buildSimpleConfig(env, r);
  if (!c) return mapErrorResponse(c.error());
  return jsonResponse(common::ToJSON(*c));
}

// " (dòng N: why)" when a bad line was refused for a reason worth naming.
std::string because(const ParsedLines<ParsedProxy>& p) {
  return p.why.empty() ? std::string() : " (" + p.why + ")";
}

// The form answer with what the save did: the form's keys, then "created",
// "changed" and "removed", each {"upstreams":[{id,name}],"ports":[{id,portNumber}]}.
std::string saveAnswer(const SimpleConfig& c, const SimpleChanges& changes) {
  std::string out = common::ToJSON(c);
  out.pop_back();  // the closing brace of the form object
  // Each part brings its own leading comma, which gives valid JSON because the form object already
  // holds keys.
  out += ",\"created\":" + common::ToJSON(changes.Created);
  out += ",\"changed\":" + common::ToJSON(changes.Changed);
  out += ",\"removed\":" + common::ToJSON(changes.Removed);
  out += '}';
  return out;
}

bool knownProxyType(std::string_view t) { return t == model::kProxyHTTP || t == model::kProxySOCKS5; }

// Parses and checks the whole form before the save, so a return up to that point leaves the store
// untouched. Messages name the lines at fault, so the user can correct them in the box.
Response handleSimpleConfigPost(const Env& env, Request& r) {
  contracts::Store& st = *env.deps.Store;
  SimpleConfig form;
  if (!common::DecodeJSON(r.body, form)) return errorResponse(400, ErrCode::kInvalidBody, "invalid request body");

  // Types other than the two the core speaks would make it refuse the
  // whole configuration.
  for (std::string* t : {&form.InputType, &form.ResourceType, &form.Resource2Type}) {
    // Works through pointers, so the default is written back into the form and the parsing below
    // sees the filled-in types.
    if (t->empty()) *t = std::string(model::kProxyHTTP);
    if (!knownProxyType(*t)) return errorResponse(400, "loại proxy không hợp lệ: " + common::Quote(*t));
  }
  auto proxies = parseProxyList(form.InputProxy, form.InputType);
  if (!proxies.bad.empty()) {
    return errorResponse(400, "proxy vào sai định dạng ở dòng " + joinInts(proxies.bad) + because(proxies));
  }
  // Backups have no type field of their own and take that of the input proxies.
  auto backups = parseProxyList(form.BackupProxy, form.InputType);
  if (!backups.bad.empty()) {
    return errorResponse(400, "proxy dự phòng sai định dạng ở dòng " + joinInts(backups.bad) +
                                  because(backups));
  }
  {
    // A backup is another upstream: one that is also a port's own, or
    // listed twice, would back nothing up.
    std::set<std::string> seen;
    // Seeded with the input proxies, so one pass finds both a backup that is already an input and
    // one listed twice. Inputs A with backups B, A, B report 2 and 3. These count the backups
    // themselves and not text lines, as blank lines are already gone.
    for (const auto& p : proxies.items) seen.insert(simple::HostPortKey(p.host, p.port));
    std::vector<int64_t> dup;
    for (size_t i = 0; i < backups.items.size(); i++) {
      if (!seen.insert(simple::HostPortKey(backups.items[i].host, backups.items[i].port)).second) {
        dup.push_back(static_cast<int64_t>(i + 1));
      }
    }
    if (!dup.empty()) {
      return errorResponse(400, "proxy dự phòng trùng với proxy vào hoặc lặp lại (proxy dự phòng thứ " +
                                    joinInts(dup) + ")");
    }
  }
  auto mode = normalizeMode(form.Mode1);
  if (!mode) return errorResponse(400, "chế độ định tuyến bộ luật 1 không hợp lệ");
  // The plan is optional. Leaving it out is a valid choice, which the audit entry below records as
  // "kept", apart from an empty plan, recorded as "none".
  if (form.Plan) {
    if (auto v = form.Plan->Validate(); !v) {
      return mapErrorResponse(core::ValidationErrorf("plan: {}", v.error().Text()));
    }
  }
  auto pool1 = parseProxyList(form.Resource, form.ResourceType);
  if (!pool1.bad.empty()) {
    return errorResponse(400, "resource pool 1 sai định dạng ở dòng " + joinInts(pool1.bad) + because(pool1));
  }
  auto pool2 = parseProxyList(form.Resource2, form.Resource2Type);
  if (!pool2.bad.empty()) {
    return errorResponse(400, "resource pool 2 sai định dạng ở dòng " + joinInts(pool2.bad) + because(pool2));
  }
  auto wl = parseWhitelist(form.Whitelist);
  if (!wl.bad.empty()) {
    return errorResponse(400, "whitelist sai định dạng (không phải IP/CIDR) ở dòng " +
                                  joinInts(wl.bad));
  }
  // Loopback lines are dropped silently instead of being refused, in step with buildSimpleConfig,
  // which does not show them.
  std::erase_if(wl.items, [](const ParsedWhitelist& w) { return model::CheckWhitelistCIDR(w.cidr) == model::WhitelistCIDRCheck::kLoopback;
  });
  auto plan = resolveAuthPlan(st, form);
  if (!plan) return mapErrorResponse(plan.error());
  // Clients write "host:port:user:password"; a colon inside either would
  // make their lines ambiguous, so the port API refuses it too.
  if (plan->userPass && (plan->user.find(':') != std::string::npos ||
                         plan->pass.find(':') != std::string::npos)) {
    return mapErrorResponse(core::ValidationErrorf("username and password must not contain ':'"));
  }
  if (auto why = model::ProxyTextProblem("", plan->user, plan->pass)) {
    return mapErrorResponse(core::ValidationErrorf("{}", *why));
  }

  // The parsed lists are moved into the save, so from here on their sizes must be taken from save
  // and not from the local lists.
  simple::SimpleSave save;
  save.proxies = std::move(proxies.items);
  save.backups = std::move(backups.items);
  save.pool1 = std::move(pool1.items);
  save.pool2 = std::move(pool2.items);
  save.mode = *mode;
  save.reject = form.IsReject;
  save.domain1 = form.Domain1;
  save.domain2 = form.Domain2;
  save.auth = *plan;
  save.plan = form.Plan;
  save.whitelist = std::move(wl.items);
  save.direct_all = form.DirectAll;
  save.opts.reserved = env.reserved;
  // The budget check is passed in as a callback because the listener counts before and after are
  // worked out inside the save.
  auto saved = simple::SaveSimpleForm(st, save, [&](int64_t before, int64_t after) {
    return checkListenerBudget(env, before, after);
  });
  if (!saved) return mapErrorResponse(saved.error());
  // Refers into saved, which must stay alive until the answer is built at the end.
  const SimpleChanges& changes = *saved;

  audit(env, r, "simple.save",
        fmt::format("proxies={} domains={}/{} resources={}/{} whitelist={} auth2={} directAll={} "
                    "plan={} {}",
                    save.proxies.size(), countLines(form.Domain1), countLines(form.Domain2),
                    save.pool1.size(), save.pool2.size(), save.whitelist.size(), plan->userPass,
                    form.DirectAll,
                    !form.Plan ? "kept" : form.Plan->Empty() ? "none" : "set",
                    simple::DescribeSimpleChanges(changes)));
  asyncReloadAndReconcile(env);
  // The answer is read back from the store and does not echo the request, so it shows what was
  // really kept. An error here comes after a completed save and does not mean that nothing
  // changed.
  auto c = buildSimpleConfig(env, r);
  if (!c) return mapErrorResponse(c.error());
  return jsonResponse(saveAnswer(*c, changes));
}

Response handleSimpleIPSuggestions(const Env& env, Request& r) {
  auto list = buildIPSuggestions(r, env.trusted, listInterfaceAddrs());
  common::JsonWriter j;
  j.BeginObject();
  j.Key("suggestions");
  // An empty list is written as null and not as [], so clients must accept both null and an array.
  if (list.empty()) {
    j.Null();
  } else {
    common::WriteJSONValue(j, list);
  }
  j.EndObject();
  return jsonResponse(j.Take());
}

}  // namespace

// All three run on Exec::kPool, as they read or write the store or query the system's interfaces.
void registerSimpleRoutes(Api& api) {
  api.Handle("GET", "/api/simple/config", Exec::kPool, handleSimpleConfigGet);
  api.Handle("POST", "/api/simple/config", Exec::kPool, handleSimpleConfigPost);
  api.Handle("GET", "/api/simple/ip-suggestions", Exec::kPool, handleSimpleIPSuggestions);
}

}  // namespace server
