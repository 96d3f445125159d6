// The auto-bypass routes: the engine's settings, the hosts it has bypassed
// (list, pin, delete) and the never-bypass list. List changes reload the
// matching rule provider of the core in the background.
#include "common/json_read.h"
#include "server/entity.h"
#include "server/insight.h"
#include "server/jobs.h"
#include "server/util.h"

namespace server {

namespace {

// Serves reads and edits of the auto-bypass settings, the bypassed hosts and the never-bypass
// rules, keeping no state of its own: the Store holds it all. A write runs in a fixed order:
// decode the body if there is one, check a rule's pattern, call the Store, then audit, and a
// failure at any step answers at once. So the audit log names only changes the Store accepted.
// Adding, changing or deleting a never-bypass rule and deleting a bypassed host end with a
// provider reload; saving settings and pinning do not.
const char* const kBadBody = "invalid request body";

// Pinned starts as false, so a body of {} unpins the host instead of being refused.
struct PinReq {
  bool Pinned = false;
  static constexpr auto kFields = std::make_tuple(common::F("pinned", &PinReq::Pinned));
};

const char* boolText(bool b) { return b ? "true" : "false"; }

Response handleAutoBypassGetConfig(const Env& env, Request&) {
  auto c = env.deps.Store->GetAutoBypassConfig();
  if (!c) return mapErrorResponse(c.error());
  return ok(*c);
}

Response handleAutoBypassPutConfig(const Env& env, Request& r) {
  // Every key left out becomes false or 0: the call replaces all settings.
  model::AutoBypassConfig c{};
  if (!common::DecodeJSON(r.body, c)) return errorResponse(400, ErrCode::kInvalidBody, kBadBody);
  auto saved = env.deps.Store->SaveAutoBypassConfig(c);
  if (!saved) return mapErrorResponse(saved.error());
  // The std::string wrapper is needed because two C strings cannot be joined with +. The audit and
  // the answer both use the record the Store returned, not the one the client sent.
  audit(env, r, "autobypass.config", std::string("enabled=") + boolText(saved->Enabled));
  return ok(*saved);
}

Response handleAutoBypassDomains(const Env& env, Request&) {
  auto list = env.deps.Store->ListAutoBypassed();
  if (!list) return mapErrorResponse(list.error());
  return ok(*list);
}

Response handleAutoBypassPin(const Env& env, Request& r) {
  const std::string id = r.Param("id");
  PinReq req;
  if (!common::DecodeJSON(r.body, req)) return errorResponse(400, ErrCode::kInvalidBody, kBadBody);
  if (auto s = env.deps.Store->SetAutoBypassedPinned(id, req.Pinned); !s) {
    return mapErrorResponse(s.error());
  }
  audit(env, r, "autobypass.pin", "id=" + id + " pinned=" + boolText(req.Pinned));
  return noContent();
}

Response handleAutoBypassDeleteDomain(const Env& env, Request& r) {
  const std::string id = r.Param("id");
  if (auto d = env.deps.Store->DeleteAutoBypassed(id); !d) return mapErrorResponse(d.error());
  audit(env, r, "autobypass.delete-domain", "id=" + id);
  // Comes after the delete so that the reload finds the host already gone. The answer does not
  // wait for it and cannot report that it failed.
  asyncReloadProvider(env, "auto-bypass");
  return noContent();
}

Response handleNeverBypassList(const Env& env, Request&) {
  auto list = env.deps.Store->ListNeverBypass();
  if (!list) return mapErrorResponse(list.error());
  return ok(*list);
}

Response handleNeverBypassCreate(const Env& env, Request& r) {
  model::NeverBypassRule rule;
  if (!common::DecodeJSON(r.body, rule)) return errorResponse(400, ErrCode::kInvalidBody, kBadBody);
  // An ID sent by the client is dropped, since the upsert below could otherwise overwrite an
  // existing rule through the create route. The audit line therefore takes its ID from the saved
  // record.
  rule.ID.clear();
  if (auto v = validateRulePattern(rule.Pattern, rule.Kind); !v) return mapErrorResponse(v.error());
  auto saved = env.deps.Store->UpsertNeverBypass(rule);
  if (!saved) return mapErrorResponse(saved.error());
  audit(env, r, "never-bypass.create", "id=" + saved->ID);
  asyncReloadProvider(env, "never-bypass");
  return ok(*saved);
}

Response handleNeverBypassUpdate(const Env& env, Request& r) {
  const std::string id = r.Param("id");
  auto rule = env.deps.Store->GetNeverBypass(id);
  if (!rule) return mapErrorResponse(rule.error());
  // Decodes over the stored rule, so keys the body leaves out keep their values: {"pattern": "x"}
  // changes the pattern and leaves the kind alone.
  if (!common::DecodeJSON(r.body, *rule)) return errorResponse(400, ErrCode::kInvalidBody, kBadBody);
  // The path decides which rule is written, even if the body carried another ID.
  rule->ID = id;
  // Checks the merged rule, so a body that changes only the kind is still tested against the
  // stored pattern.
  if (auto v = validateRulePattern(rule->Pattern, rule->Kind); !v) {
    return mapErrorResponse(v.error());
  }
  auto saved = env.deps.Store->UpsertNeverBypass(*rule);
  if (!saved) return mapErrorResponse(saved.error());
  audit(env, r, "never-bypass.update", "id=" + id);
  asyncReloadProvider(env, "never-bypass");
  return ok(*saved);
}

Response handleNeverBypassDelete(const Env& env, Request& r) {
  const std::string id = r.Param("id");
  if (auto d = env.deps.Store->DeleteNeverBypass(id); !d) return mapErrorResponse(d.error());
  audit(env, r, "never-bypass.delete", "id=" + id);
  asyncReloadProvider(env, "never-bypass");
  return noContent();
}

}  // namespace

void registerAutoBypassRoutes(Api& api) {
  // All nine routes call the Store, so they run on the pool, not inline. The {id} in a pattern is
  // the name the handlers pass to r.Param; rename both together.
  const Exec P = Exec::kPool;
  api.Handle("GET", "/api/autobypass/config", P, handleAutoBypassGetConfig);
  api.Handle("PUT", "/api/autobypass/config", P, handleAutoBypassPutConfig);
  api.Handle("GET", "/api/autobypass/domains", P, handleAutoBypassDomains);
  api.Handle("POST", "/api/autobypass/domains/{id}/pin", P, handleAutoBypassPin);
  api.Handle("DELETE", "/api/autobypass/domains/{id}", P, handleAutoBypassDeleteDomain);
  api.Handle("GET", "/api/autobypass/never", P, handleNeverBypassList);
  api.Handle("POST", "/api/autobypass/never", P, handleNeverBypassCreate);
  api.Handle("PUT", "/api/autobypass/never/{id}", P, handleNeverBypassUpdate);
  api.Handle("DELETE", "/api/autobypass/never/{id}", P, handleNeverBypassDelete);
}

}  // namespace server
