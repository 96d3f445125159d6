// Login, logout, password change, and the two open status routes.
#include <fmt/format.h>

#include "common/json_read.h"
#include "common/log.h"
#include "common/log_limit.h"
#include "common/text.h"
#include "metrics/instruments.h"
#include "server/api.h"
#include "server/util.h"

namespace server {

namespace {

struct LoginReq {
  std::string Username;
  std::string Password;
  static constexpr auto kFields =
      std::make_tuple(common::F("username", &LoginReq::Username),
                      common::F("password", &LoginReq::Password));
};

struct ChangePasswordReq {
  std::string OldPassword;
  std::string NewPassword;
  static constexpr auto kFields =
      std::make_tuple(common::F("oldPassword", &ChangePasswordReq::OldPassword),
                      common::F("newPassword", &ChangePasswordReq::NewPassword));
};

std::string sessionCookie(const std::string& value, bool expire) {
  std::string c = "ql_session=" + value + "; Path=/";
  if (expire) c += "; Max-Age=0";
  c += "; HttpOnly; Secure; SameSite=Lax";
  return c;
}

// A failed login is logged within this budget; an attack's flood is counted.
common::LogLimiter& loginFailureLog() {
  static common::LogLimiter limiter(10, std::chrono::seconds(60));
  return limiter;
}

// The answer to a refused login or password change. A locked address also
// learns how long the lock still lasts ("retryAfterSec" and Retry-After), so
// that an operator who mistyped knows when to try again.
Response refusedAttempt(const Env& env, const std::string& addr, const core::Error& err) {
  if (!err.Is(core::ErrKind::kTooManyAttempts)) return mapErrorResponse(err);
  int64_t left = env.deps.Auth->LockSecondsLeft(addr);
  common::JsonWriter j;
  j.BeginObject();
  j.Key("error");
  j.String(err.Text());
  j.Key("code");
  j.String(ErrCodeName(ErrCode::kTooManyAttempts));
  j.Key("retryAfterSec");
  j.Int(left);
  j.EndObject();
  Response w;
  if (left > 0) w.Set("Retry-After", std::to_string(left));
  writeJSONRaw(w, 429, j.Take());
  return w;
}

Response handleLogin(const Env& env, Request& r) {
  LoginReq req;
  if (!common::DecodeJSON(r.body, req)) return errorResponse(400, ErrCode::kInvalidBody, "invalid request body");
  // Throttling keys on the TCP peer: forwarding headers are the client's to choose.
  std::string addr = remoteHost(r);
  auto token = env.deps.Auth->Login(req.Username, req.Password, addr);
  metrics::Global().CountLogin(token                                                  ? metrics::LoginOutcome::kSuccess
                               : token.error().Is(core::ErrKind::kTooManyAttempts)    ? metrics::LoginOutcome::kLocked
                               : token.error().Is(core::ErrKind::kInvalidCredentials) ? metrics::LoginOutcome::kFailure
                                                                                      : metrics::LoginOutcome::kError);
  if (!token) {
    if (auto suppressed = loginFailureLog().Admit()) {
      common::Logf("panel: login failed for user {} from {}: {}{}", common::Quote(req.Username),
                   addr, token.error().Text(), common::SuppressedTail(*suppressed));
    }
    return refusedAttempt(env, addr, token.error());
  }
  common::Infof("panel: login of user {} from {}", common::Quote(req.Username), addr);
  env.deps.Auth->NoteGoodAddress(loginClient(r, env.trusted));
  // The request has no session yet: the login is the user's, not the system's.
  auditAs(env, req.Username, "login", "user=" + req.Username);
  common::JsonWriter j;
  j.BeginObject();
  j.Key("username");
  j.String(req.Username);
  j.EndObject();
  Response w;
  w.Add("Set-Cookie", sessionCookie(*token, false));
  writeJSONRaw(w, 200, j.Take());
  return w;
}

Response handleLogout(const Env& env, Request& r) {
  if (auto c = r.Cookie("ql_session")) env.deps.Auth->Logout(*c);
  audit(env, r, "logout", "user=" + actor(r));
  Response w;
  w.status = 204;
  w.Add("Set-Cookie", sessionCookie("", true));
  return w;
}

Response handleChangePassword(const Env& env, Request& r) {
  ChangePasswordReq req;
  if (!common::DecodeJSON(r.body, req)) return errorResponse(400, ErrCode::kInvalidBody, "invalid request body");
  if (req.NewPassword.empty()) return errorResponse(400, ErrCode::kPasswordRequired, "newPassword is required");
  auto res = env.deps.Auth->ChangePassword(actor(r), req.OldPassword, req.NewPassword,
                                           remoteHost(r));
  if (!res) return refusedAttempt(env, remoteHost(r), res.error());
  audit(env, r, "change-password", "user=" + actor(r));
  Response w;
  w.status = 204;
  return w;
}

// "lastApplyError", present while the core has not taken the latest change:
// what was applied, when, and the core's message. The message can name
// hosts, rules and paths, so only a logged-in caller gets it; others learn
// only that and when an apply failed.
void writeLastApplyError(const Env& env, Request& r, common::JsonWriter& j) {
  auto fail = env.deps.Mihomo->LastApplyError();
  if (!fail) return;
  j.Key("lastApplyError");
  auto cookie = r.Cookie("ql_session");
  bool admin = cookie && env.deps.Auth->Validate(*cookie).has_value();
  j.BeginObject();
  j.Key("action");
  j.String(fail->action);
  j.Key("atMs");
  j.Int(fail->atMs);
  if (admin) {
    j.Key("message");
    j.String(fail->message);
  }
  j.EndObject();
}

// The kernel guard's state and the rule guard the configuration carries, so
// that a server where the guard could not be had says so; its error text
// only with a session.
void writeEgressGuard(const Env& env, Request& r, common::JsonWriter& j) {
  if (!env.deps.EgressStatus) return;
  model::EgressGuardStatus g = env.deps.EgressStatus();
  j.Key("egressGuard");
  j.BeginObject();
  j.Key("state");
  j.String(g.State);
  j.Key("healthy");
  j.Bool(g.Healthy);
  j.Key("ruleGuard");
  j.String(g.RuleGuard);
  auto cookie = r.Cookie("ql_session");
  if (!g.LastError.empty() && cookie && env.deps.Auth->Validate(*cookie).has_value()) {
    j.Key("lastError");
    j.String(g.LastError);
  }
  j.EndObject();
}

Response handleHealth(const Env& env, Request& r) {
  auto st = env.deps.Mihomo->Status();
  common::JsonWriter j;
  j.BeginObject();
  j.Key("status");
  Response w;
  // Healthy only with a core that is up and has answered its controller: a
  // core still starting, crash-looping or missing is a degraded service.
  // A core that keeps dying is degraded even in the moments it is up.
  if (!st.Running || st.Version.empty() || st.CrashLoop) {
    j.String("degraded");
    j.Key("reason");
    j.String(!st.Configured ? "mihomo binary not found"
             : !st.Running  ? "mihomo data plane not running"
             : st.Version.empty()
                 ? "mihomo not answering its controller"
                 : fmt::format("mihomo restarted {} times in the last {}", st.RecentRestarts,
                               common::FormatDuration(std::chrono::seconds(st.RestartWindowSec))));
    writeLastApplyError(env, r, j);
    writeEgressGuard(env, r, j);
    j.EndObject();
    writeJSONRaw(w, 503, j.Take());
    return w;
  }
  j.String("ok");
  writeLastApplyError(env, r, j);
  writeEgressGuard(env, r, j);
  j.EndObject();
  writeJSONRaw(w, 200, j.Take());
  return w;
}

Response handleVersion(const Env& env, Request&) {
  const Deps& d = env.deps;
  auto orDefault = [](const std::string& v, const char* def) { return v.empty() ? def : v; };
  common::JsonWriter j;
  j.BeginObject();
  j.Key("os");
  j.String("linux");
  j.Key("arch");
  j.String("amd64");
  j.Key("version");
  j.String(orDefault(d.Version, "dev"));
  j.Key("commit");
  j.String(orDefault(d.Commit, "unknown"));
  j.Key("buildDate");
  j.String(orDefault(d.BuildDate, "unknown"));
  j.Key("mihomo");
  j.String(d.Mihomo->Status().Version);
  j.EndObject();
  Response w;
  writeJSONRaw(w, 200, j.Take());
  return w;
}

}  // namespace

void registerAccountRoutes(Api& api) {
  api.Handle("POST", "/api/login", Exec::kLogin, handleLogin);
  api.Handle("POST", "/api/logout", Exec::kPool, handleLogout);
  api.Handle("POST", "/api/change-password", Exec::kPool, handleChangePassword);
  api.Handle("GET", "/api/health", Exec::kInline, handleHealth);
  api.Handle("GET", "/api/version", Exec::kInline, handleVersion);
}

}  // namespace server
