#include "server/api.h"

#include "common/log.h"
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

}  // namespace

bool isOpenRoute(const Request& r) {
  return (r.method == "POST" && r.path == "/api/login") ||
         (r.method == "GET" && (r.path == "/api/health" || r.path == "/api/version"));
}

Api::Api(Deps deps, Jobs* jobs) {
  env_.deps = std::move(deps);
  env_.jobs = jobs;
  env_.allow = parseCIDRList(env_.deps.Cfg.PanelAllowCIDR);
  env_.trusted = parseCIDRList(env_.deps.Cfg.TrustedProxyCIDR);
  env_.reserved = env_.deps.Cfg.ReservedProxyPorts();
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
  auto decoded = PercentDecode(raw_path);
  if (raw_path.empty() || raw_path.front() != '/' || !decoded) {
    plan.done = plainText(400, "400 Bad Request");
    return plan;
  }
  r.path = std::move(*decoded);

  if (!env_.allow.empty()) {
    auto ip = clientIP(r, env_.trusted);
    if (!ip || (!ip->IsLoopback() && !cidrListContains(env_.allow, *ip))) {
      plan.done = plainText(403, "forbidden: your IP is not allowed to access this panel\n");
      return plan;
    }
  }

  r.user.clear();
  if (r.path.starts_with("/api/") && !isOpenRoute(r)) {
    auto cookie = r.Cookie("ql_session");
    if (!cookie) {
      plan.done = errorResponse(401, "unauthenticated");
      return plan;
    }
    auto user = env_.deps.Auth->Validate(*cookie);
    if (!user) {
      plan.done = errorResponse(401, "invalid session");
      return plan;
    }
    r.user = *user;
  }

  // Paths with "." or ".." segments or doubled slashes are sent to their
  // clean form instead of being served, so no handler sees them.
  std::string clean = CleanPath(r.path);
  if (clean != r.path) {
    Response w = plainText(301, "");
    w.Set("Location", r.raw_query.empty() ? clean : clean + "?" + r.raw_query);
    plan.done = std::move(w);
    return plan;
  }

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
  registerSimpleRoutes(*api);
  registerBackupRoutes(*api);
  return api;
}

}  // namespace server
