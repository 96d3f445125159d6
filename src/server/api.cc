/*
 * Decides what happens to a panel request before a handler runs, and assembles the route table.
 * New builds the Api and has the register functions add their handlers, which Handle ties to the
 * shared env_. Serve calls Prepare, which either leaves a finished answer in plan.done or names
 * the matched handler and its exec. Prepare checks in a fixed order: target, client address,
 * session, origin and content type, clean path, route. Along the way it fills in the path, query,
 * user and parameters that handlers read from the request.
 */
#include "server/api.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.h"

#include "common/log.h"
#include "server/insight.h"
#include "server/jobs.h"
#include "server/util.h"

namespace server {

namespace {

Response plainText(int status, std::string text) {
  Response w;
  w.status = status;
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Set("X-Content-Type-Options", "nosniff");
  w.body = std::move(text);
  return w;
}

bool hasControlChar(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Without the cast, bytes of UTF-8 text would be negative where char is signed and count as
    // controls.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// A Location that can only name a path on this site: every byte outside the
// plain path characters is percent-encoded (so "\\" and controls cannot
// reach the header), and a leading "//" would make it another host.
std::string sameSiteLocation(std::string_view path, std::string_view raw_query) {
  static constexpr std::string_view kKeep =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=:@/";
  std::string out;
  for (char c : path) {
    // "%", "?" and "#" are not in the list, so those characters are encoded again when they came
    // out of decoding: a path "/a?b" becomes "/a%3Fb" and does not start a query.
    if (kKeep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  while (out.size() > 1 && out[1] == '/') out.erase(0, 1);
  if (!raw_query.empty()) {
    out += '?';
    for (char c : raw_query) {
      auto u = static_cast<unsigned char>(c);
      // The query was never decoded, so "%" passes through; encoding it would turn "%20" into
      // "%2520".
      if (u <= 0x20 || u >= 0x7f || c == '\\') {
        out += fmt::format("%{:02X}", u);
      } else {
        out += c;
      }
    }
  }
  return out;
}

bool stateChanging(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

std::string hostOfOrigin(std::string_view origin) {
  auto p = origin.find("://");
  if (p == std::string_view::npos) return std::string(origin);
  origin.remove_prefix(p + 3);
  return std::string(origin.substr(0, origin.find('/')));
}

// A browser tells where a request comes from: another site's page may not
// change anything here, whatever cookie the browser attaches.
bool crossSite(const Request& r) {
  if (const auto* site = r.Header("Sec-Fetch-Site")) {
    std::string v = common::ToLower(common::TrimSpace(*site));
    // "same-site" is refused too, since a sibling subdomain is still another origin. Other values
    // go on to the Origin test, and a request with neither header passes, as clients other than
    // browsers often send none.
    if (v == "cross-site" || v == "same-site") return true;
  }
  if (const auto* origin = r.Header("Origin")) {
    const auto* host = r.Header("Host");
    if (!host || !common::EqualFold(hostOfOrigin(common::TrimSpace(*origin)), *host)) return true;
  }
  return false;
}

bool carriesBody(const Request& r) {
  // An announced body counts even if r.body is empty.
  if (!r.body.empty() || r.Header("Transfer-Encoding")) return true;
  const auto* cl = r.Header("Content-Length");
  return cl && common::TrimSpace(*cl) != "0";
}

bool isJSONType(const Request& r) {
  const auto* ct = r.Header("Content-Type");
  if (!ct) return false;
  std::string_view v = *ct;
  v = common::TrimSpace(v.substr(0, v.find(';')));
  return common::EqualFold(v, "application/json");
}

}  // namespace

// Compares the decoded r.path exactly, so it is meaningful only after Prepare has set it;
// "/api/login/" is not open.
bool isOpenRoute(const Request& r) {
  return (r.method == "POST" && r.path == "/api/login") ||
         (r.method == "GET" && (r.path == "/api/health" || r.path == "/api/version"));
}

Api::Api(Deps deps, Jobs* jobs) {
  env_.deps = std::move(deps);
  env_.jobs = jobs;
  // Read through env_.deps, because the parameter has just been moved from.
  env_.allow = parseCIDRList(env_.deps.Cfg.PanelAllowCIDR);
  env_.trusted = parseCIDRList(env_.deps.Cfg.TrustedProxyCIDR);
  env_.reserved = env_.deps.Cfg.ReservedProxyPorts();
}

void Api::Handle(std::string method, std::string_view pattern, Exec exec, EnvHandler fn) {
  const Env* env = &env_;  // lives as long as the router that holds the handler
  // fn is copied into the closure but env is only pointed to, so the Api must stay at one address
  // while its router is in use. New keeps it on the heap for its whole life.
  router_.Handle(std::move(method), pattern, exec, [env, fn](Request& r) { return fn(*env, r); });
}

Api::Plan Api::Prepare(Request& r) const {
  Plan plan;
  // Request target: origin form, or absolute form whose authority is dropped.
  std::string_view target = r.target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.starts_with(scheme)) {
      target.remove_prefix(scheme.size());
      auto slash = target.find('/');
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  std::string_view raw_path = target.substr(0, target.find('?'));
  r.raw_query = target.find('?') == std::string_view::npos
                    ? std::string()
                    : std::string(target.substr(target.find('?') + 1));
  // The query is split off before decoding, so an encoded "%3F" remains part of the path.
  auto decoded = PercentDecode(raw_path);
  // Control characters have no business in a path and could be echoed into
  // a header (the clean-path redirect).
  if (raw_path.empty() || raw_path.front() != '/' || !decoded || hasControlChar(*decoded)) {
    plan.done = plainText(400, "400 Bad Request");
    return plan;
  }
  r.path = std::move(*decoded);

  if (!env_.allow.empty()) {
    auto ip = clientIP(r, env_.trusted);
    // With an allowlist in force, a client whose address cannot be determined is refused, while
    // loopback is admitted without being listed.
    if (!ip || (!ip->IsLoopback() && !cidrListContains(env_.allow, *ip))) {
      plan.done = plainText(403, "forbidden: your IP is not allowed to access this panel\n");
      return plan;
    }
  }

  // Cleared first, so a name is present only if Validate accepted the cookie during this call.
  r.user.clear();
  // Tests the decoded path, so "/%61pi/x" needs a session just like "/api/x".
  if (r.path.starts_with("/api/") && !isOpenRoute(r)) {
    auto cookie = r.Cookie("ql_session");
    if (!cookie) {
      plan.done = errorResponse(401, ErrCode::kUnauthenticated, "unauthenticated");
      return plan;
    }
    auto user = env_.deps.Auth->Validate(*cookie);
    if (!user) {
      plan.done = errorResponse(401, ErrCode::kInvalidSession, "invalid session");
      return plan;
    }
    r.user = *user;
  }

  if (stateChanging(r.method)) {
    if (crossSite(r)) {
      plan.done = errorResponse(403, ErrCode::kCrossSite, "cross-site request refused");
      return plan;
    }
    // HTML forms cannot send application/json, so a form post is stopped even when the headers
    // crossSite reads are absent. A request without a body, such as a plain DELETE, needs no type.
    if (r.path.starts_with("/api/") && carriesBody(r) && !isJSONType(r)) {
      plan.done = errorResponse(415, ErrCode::kContentType, "Content-Type must be application/json");
      return plan;
    }
  }

  // Paths with "." or ".." segments or doubled slashes are sent to their
  // clean form instead of being served, so no handler sees them.
  std::string clean = CleanPath(r.path);
  // "/x/../api/y" does not begin with "/api/" and got past the session check above. Redirecting
  // before the route lookup makes the client return under the clean path, where that check
  // applies.
  if (clean != r.path) {
    Response w = plainText(301, "");
    w.Set("Location", sameSiteLocation(clean, r.raw_query));
    plan.done = std::move(w);
    return plan;
  }

  // raw_path is a view into r.target, which therefore must not be modified before this point.
  auto m = router_.Find(r.method, raw_path);
  if (m.status == 405) {
    Response w = plainText(405, "Method Not Allowed\n");
    w.Set("Allow", m.allow);
    plan.done = std::move(w);
    return plan;
  }
  if (m.status != 0) {
    plan.done = m.status == 400 ? plainText(400, "400 Bad Request")
                                : plainText(404, "404 page not found\n");
    return plan;
  }
  r.params = std::move(m.params);
  plan.handler = m.handler;
  plan.exec = m.exec;
  return plan;
}

// Looks at the connecting address alone; Prepare still judges the client address of each request.
bool Api::AdmitsPeer(const common::IPAddr& peer) const {
  if (env_.allow.empty() || peer.IsLoopback()) return true;
  // A trusted forwarding proxy speaks for others; its headers decide later.
  return cidrListContains(env_.allow, peer) || cidrListContains(env_.trusted, peer);
}

bool Api::PreferredLogin(const Request& r) const {
  auto ip = clientIP(r, env_.trusted);
  // An empty allowlist admits everyone but prefers no one, so the decision then rests on the known
  // addresses below.
  if (ip && !env_.allow.empty() && cidrListContains(env_.allow, *ip)) return true;
  return env_.deps.Auth && env_.deps.Auth->KnownGoodAddress(loginClient(r, env_.trusted));
}

// The handler must get the same r that Prepare filled in. It runs right here on the calling
// thread, and plan.exec is not consulted.
Response Api::Serve(Request& r) const {
  Plan plan = Prepare(r);
  if (plan.done) return std::move(*plan.done);
  return (*plan.handler)(r);
}

std::unique_ptr<Api> New(Deps deps, Jobs* jobs) {
  auto api = std::make_unique<Api>(std::move(deps), jobs);
  if (!api->env().allow.empty()) {
    common::Logf("panel access restricted to {} CIDR(s) (+ loopback)", api->env().allow.size());
  }
  registerPageRoutes(*api);
  registerAccountRoutes(*api);
  registerEntityRoutes(*api);
  registerSettingsRoutes(*api);
  registerUpdateRoutes(*api);
  registerInsightRoutes(*api);
  registerAutoBypassRoutes(*api);
  registerSimpleRoutes(*api);
  registerBackupRoutes(*api);
  return api;
}

}  // namespace server
