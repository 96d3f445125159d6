// Global settings (default auth mode, sniffer and priority-list flags), the
// inbound mode switch, core control (reload, restart, check) and the
// firewall status.
#include "common/json_read.h"
#include "common/text.h"
#include "server/api.h"
#include "server/entity.h"
#include "server/jobs.h"
#include "server/util.h"
#include "store/settings.h"

namespace server {

namespace {

// Body of the inbound mode PUT. The text is kept as sent; handleInboundModePut trims and
// lowercases it before comparing it with the two known modes.
struct InboundModeReq {
  std::string Mode;
  static constexpr auto kFields = std::make_tuple(common::F("mode", &InboundModeReq::Mode));
};

// Answer to the inbound mode PUT. handleInboundModePut fills it by position, so a field that is
// added, removed or moved here must be matched in that initialiser, while kFields sets the JSON
// names.
struct InboundModePutResp {
  std::string Active;
  std::string Desired;
  bool PendingRestart = false;
  bool AutoRestart = false;
  std::string Platform;
  bool NativeSupported = false;
  bool WillRestart = false;
  std::string Message;
  static constexpr auto kFields = std::make_tuple(
      common::F("active", &InboundModePutResp::Active),
      common::F("desired", &InboundModePutResp::Desired),
      common::F("pendingRestart", &InboundModePutResp::PendingRestart),
      common::F("autoRestart", &InboundModePutResp::AutoRestart),
      common::F("platform", &InboundModePutResp::Platform),
      common::F("nativeSupported", &InboundModePutResp::NativeSupported),
      common::F("willRestart", &InboundModePutResp::WillRestart),
      common::F("message", &InboundModePutResp::Message));
};

// Ok carries the verdict in the body, because the check route answers with 200 for a configuration
// that fails as well as for one that passes.
struct MihomoCheckResp {
  bool Ok = false;
  std::string Output;
  static constexpr auto kFields = std::make_tuple(common::F("ok", &MihomoCheckResp::Ok),
                                                  common::F("output", &MihomoCheckResp::Output));
};

// The mode this process runs with, taken from Cfg and not from the store. Saving another mode
// leaves it as it is, which is what lets inboundModeStatus notice that a restart is pending.
std::string activeMode(const Env& env) {
  return std::string(env.deps.Cfg.UseEdge ? store::kInboundModeEdge : store::kInboundModeNative);
}

// Needs both the flag and a callable to run. When this is true, handleInboundModePut can hand
// RequestRestart to the response without testing it again.
bool autoRestartAvailable(const Env& env) {
  return env.deps.AutoRestart && static_cast<bool>(env.deps.RequestRestart);
}

// The mode the store asks for. With nothing stored it falls back to the active mode, so a fresh
// install reports no pending restart; a failed read is passed on as an error and is not taken for
// "nothing stored".
core::Result<std::string> desiredInboundMode(const Env& env) {
  auto v = store::ReadInboundMode(*env.deps.Store);
  if (!v) return core::Fail(v.error());
  return v->value_or(activeMode(env));
}

// Sets what was asked for beside what is running. With edge running and native stored, Desired
// differs from Active and PendingRestart is true; with equal values it is false. Platform and
// NativeSupported are constants here.
model::InboundModeStatus inboundModeStatus(const Env& env, std::string desired) {
  model::InboundModeStatus s;
  s.Active = activeMode(env);
  s.Desired = std::move(desired);
  // Compares the member, because the desired parameter was moved from on the line above.
  s.PendingRestart = s.Desired != s.Active;
  s.AutoRestart = autoRestartAvailable(env);
  s.Platform = "linux";
  s.NativeSupported = true;
  return s;
}

// Context for the core calls that a request waits on. The time point is the clock's maximum, so no
// time limit applies in practice; the request's own stop handle is passed along as the way to end
// the call early.
core::Context requestContext(const Request& r) {
  return core::Context{core::Context::Clock::time_point::max(), r.stop};
}

Response handleAccessConfigGet(const Env& env, Request&) {
  auto mode = store::ReadDefaultAuthMode(*env.deps.Store);
  if (!mode) return mapErrorResponse(mode.error());
  return ok(store::AccessConfig{std::move(*mode)});
}

// Refuses bad modes in two steps so that the client can tell them apart: the user/password modes
// exist but cannot be a default ("not_allowed"), while anything else unknown is an
// "invalid_choice". Both checks come before the write, so a refused request leaves the setting
// alone.
Response handleAccessConfigPut(const Env& env, Request& r) {
  store::AccessConfig req;
  if (!common::DecodeJSON(r.body, req)) return errorResponse(400, ErrCode::kInvalidBody, "invalid request body");
  const std::string& m = req.DefaultAuthMode;
  if (m == model::kAuthUserPass || m == model::kAuthWhitelistUserPass) {
    return validationResponse({"defaultAuthMode", "not_allowed"},
                              "userpass and whitelist_userpass cannot be the default auth mode (they "
                              "need per-port credentials); use whitelist or open");
  }
  if (m != model::kAuthOpen && m != model::kAuthWhitelist) {
    return validationResponse({"defaultAuthMode", "invalid_choice"}, "invalid auth mode; use whitelist or open");
  }
  // The stored record is built afresh from the checked mode, and the same record is both saved and
  // returned.
  store::AccessConfig stored{m};
  if (auto s = env.deps.Store->SetSetting(store::kSettingAccessConfig, common::ToJSON(stored)); !s) {
    return mapErrorResponse(s.error());
  }
  audit(env, r, "access-config.update", "defaultAuthMode=" + m);
  return ok(stored);
}

// Shared read for the on/off settings. T must have an Enable member that takes a bool and must be
// writable as JSON; Enable is the one field set here, the others keep T's defaults.
template <class T>
Response flagGet(const Env& env, const char* key) {
  auto on = store::ReadEnableSetting(*env.deps.Store, key);
  if (!on) return mapErrorResponse(on.error());
  T c{};
  c.Enable = *on;
  return ok(c);
}

// Shared save for the on/off settings: decode, store, audit, echo. A failed decode or write
// returns before the audit, so the log names saved changes only. Callers with a follow-up step
// take status 200 to mean that the value is stored.
template <class T>
Response flagPut(const Env& env, Request& r, const char* key, const char* action) {
  // Starts from T's defaults and not from the stored record, unlike the health check PUT, which
  // merges into what is there.
  T req{};
  if (!common::DecodeJSON(r.body, req)) return errorResponse(400, ErrCode::kInvalidBody, "invalid request body");
  if (auto s = env.deps.Store->SetSetting(key, common::ToJSON(req)); !s) {
    return mapErrorResponse(s.error());
  }
  audit(env, r, action, std::string("enable=") + (req.Enable ? "true" : "false"));
  return ok(req);
}

Response handleSnifferConfigGet(const Env& env, Request&) {
  return flagGet<model::SnifferConfig>(env, store::kSettingSniffer);
}
Response handleSnifferConfigPut(const Env& env, Request& r) {
  return flagPut<model::SnifferConfig>(env, r, store::kSettingSniffer, "sniffer-config.update");
}
Response handleRules2ConfigGet(const Env& env, Request&) {
  return flagGet<model::Rules2Config>(env, store::kSettingRules2);
}
Response handleRules2ConfigPut(const Env& env, Request& r) {
  return flagPut<model::Rules2Config>(env, r, store::kSettingRules2, "rules2-config.update");
}
// Takes effect at once: the edge reads the switch per connection.
Response handleAccessLogConfigGet(const Env& env, Request&) {
  return flagGet<model::AccessLogConfig>(env, store::kSettingAccessLog);
}
Response handleAccessLogConfigPut(const Env& env, Request& r) {
  Response w = flagPut<model::AccessLogConfig>(env, r, store::kSettingAccessLog,
                                                 "access-log-config.update");
  // The hook is optional and runs only after a successful save; a refused body must not touch the
  // running switch.
  if (w.status == 200 && env.deps.SetAccessLog) {
    // Takes the value back from the store, since flagPut returns a finished response and not the
    // decoded flag. A read that fails here passes false.
    env.deps.SetAccessLog(store::ReadEnableSetting(*env.deps.Store, store::kSettingAccessLog).value_or(false));
  }
  return w;
}
// Where the plan warnings are POSTed; an empty URL sends none. Read at
// each delivery, so a change applies at once.
struct PlanWebhookConfig {
  std::string URL;
  static constexpr auto kFields = std::make_tuple(common::F("url", &PlanWebhookConfig::URL));
};
Response handlePlanWebhookGet(const Env& env, Request&) {
  // The empty config is the fallback for the read, and its empty URL means that no warnings are
  // sent.
  auto v = store::ReadJSONSetting(*env.deps.Store, store::kSettingPlanWebhook, PlanWebhookConfig{});
  if (!v) return mapErrorResponse(v.error());
  return ok(*v);
}
Response handlePlanWebhookPut(const Env& env, Request& r) {
  PlanWebhookConfig req;
  if (!common::DecodeJSON(r.body, req)) return errorResponse(400, ErrCode::kInvalidBody, "invalid request body");
  // Trimmed before the checks, so a value of spaces alone becomes empty and turns the webhook off
  // instead of being refused.
  req.URL = std::string(common::TrimSpace(req.URL));
  const bool web = req.URL.starts_with("http://") || req.URL.starts_with("https://");
  if (!req.URL.empty() && (!web || req.URL.size() > 2048 ||
                           req.URL.find_first_of(" \r\n\t") != std::string::npos)) {
    return mapErrorResponse(
        core::InvalidErrorf({"url", "invalid_format"}, "the webhook URL must be an http:// or https:// address"));
  }
  if (auto s = env.deps.Store->SetSetting(store::kSettingPlanWebhook, common::ToJSON(req)); !s) {
    return mapErrorResponse(s.error());
  }
  // The audit entry says whether a URL is set and leaves out the URL itself.
  audit(env, r, "plan-webhook.update", req.URL.empty() ? "off" : "set");
  return ok(req);
}

// The guard that keeps proxy clients off the server's own addresses is part
// of the core's configuration: a change reloads it.
Response handleLocalAccessConfigGet(const Env& env, Request&) {
  return flagGet<model::LocalAccessConfig>(env, store::kSettingLocalAccess);
}
Response handleLocalAccessConfigPut(const Env& env, Request& r) {
  Response w = flagPut<model::LocalAccessConfig>(env, r, store::kSettingLocalAccess,
                                                   "local-access-config.update");
  // Reloads only when the flag was stored. The response is already built by then, so the outcome
  // of the reload does not show in it.
  if (w.status == 200) asyncReload(env);
  return w;
}

// The health checks read their settings at every round: no reload needed,
// only a round now.
Response handleHealthCheckConfigGet(const Env& env, Request&) {
  auto c = store::ReadJSONSetting(*env.deps.Store, store::kSettingHealthCheck,
                                  model::HealthCheckConfig{});
  if (!c) return mapErrorResponse(c.error());
  return ok(*c);
}
// A merging update: the current settings are read first, the body is decoded over them, and the
// merged whole is validated before it is written. A failed read therefore ends the request before
// the body is looked at.
Response handleHealthCheckConfigPut(const Env& env, Request& r) {
  auto cur = store::ReadJSONSetting(*env.deps.Store, store::kSettingHealthCheck,
                                    model::HealthCheckConfig{});
  if (!cur) return mapErrorResponse(cur.error());
  // Working on a copy of the stored settings lets a body name just the fields it wants to change.
  model::HealthCheckConfig req = *cur;
  if (!common::DecodeJSON(r.body, req)) {
    return errorResponse(400, ErrCode::kInvalidBody, "invalid request body");
  }
  if (auto v = req.Validate(); !v) return validationResponse(v.error());
  if (auto s = env.deps.Store->SetSetting(store::kSettingHealthCheck, common::ToJSON(req)); !s) {
    return mapErrorResponse(s.error());
  }
  // Woken after the write, so the round it starts finds the new settings in the store. The hook
  // may be unset.
  if (env.deps.HealthWake) env.deps.HealthWake();
  audit(env, r, "health-check-config.update",
        fmt::format("target={} interval={}s hold-down={}s", req.Target, req.IntervalSec,
                    req.HoldDownSec));
  return ok(req);
}
// What the background checks found, and which upstream carries each port.
Response handleProxyHealthGet(const Env& env, Request&) {
  // Without a Health hook the answer is an empty report with a normal status, not an error.
  if (!env.deps.Health) return ok(model::HealthReport{});
  return ok(env.deps.Health());
}

// The request waits for the reload and reports its failure, unlike the settings handlers that call
// asyncReload. A failed reload is not audited.
Response handleMihomoReload(const Env& env, Request& r) {
  if (auto res = env.deps.Mihomo->ReloadAll(requestContext(r)); !res) return mapErrorResponse(res.error());
  audit(env, r, "mihomo.reload", "");
  return noContent();
}

Response handleMihomoRestart(const Env& env, Request& r) {
  if (auto res = env.deps.Mihomo->Restart(requestContext(r)); !res) return mapErrorResponse(res.error());
  audit(env, r, "mihomo.restart", "");
  return noContent();
}

// A configuration that fails the check is a result and not a request error: it gives ok=false with
// the text in output. For the same reason both outcomes are audited, where reload and restart log
// successes alone.
Response handleMihomoCheck(const Env& env, Request& r) {
  auto res = env.deps.Mihomo->CheckConfig(requestContext(r));
  MihomoCheckResp out;
  out.Ok = res.has_value();
  // On failure the error carries the checker's output, when there was any.
  out.Output = res ? *res : res.error().Text();
  audit(env, r, "mihomo.check", std::string("ok=") + (out.Ok ? "true" : "false"));
  return ok(out);
}

// The answer joins two sources: the egress guard's status from an optional hook, left at its
// defaults without one, and the firewall status from the inbound object if it can give one.
Response handleFirewallStatus(const Env& env, Request&) {
  model::EgressGuardStatus egress;
  if (env.deps.EgressStatus) egress = env.deps.EgressStatus();
  // Asks the live object whether it reports a firewall status, not the configured mode. A null
  // Inbound also yields null from the cast and falls through to the fixed record.
  if (auto* p = dynamic_cast<contracts::FirewallStatusProvider*>(env.deps.Inbound)) {
    model::FirewallStatus s = p->Status();
    // Replaces whatever the provider put in this field, so the hook is the one source for it.
    s.EgressGuard = std::move(egress);
    return ok(s);
  }
  // Edge mode: a fixed record whose port list is null, not empty.
  Response w;
  // The two raw strings join into one and stop right after the egressGuard key; the serialised
  // egress object becomes its value and the last brace closes the record. A change to the text
  // must keep that ending.
  writeJSONRaw(w, 200,
               R"({"mode":"edge","enabled":false,"managedPorts":null,"whitelistSize":0,)"
               R"("healthy":false,"checkedAtMs":0,"egressGuard":)" +
                   common::ToJSON(egress) + "}");
  return w;
}

Response handleInboundModeGet(const Env& env, Request&) {
  auto desired = desiredInboundMode(env);
  if (!desired) return mapErrorResponse(desired.error());
  return ok(inboundModeStatus(env, std::move(*desired)));
}

// Saves the wanted mode and tells the client what has to happen for it to apply. The running mode
// is not switched here: this either asks for a restart or tells the user to do one.
Response handleInboundModePut(const Env& env, Request& r) {
  InboundModeReq req;
  if (!common::DecodeJSON(r.body, req)) return errorResponse(400, ErrCode::kInvalidBody, "invalid request body");
  // Case and outer spaces are forgiven, so " Edge " is stored as "edge". The stored text must be
  // this normalised form, because inboundModeStatus compares it exactly with the active mode.
  std::string mode = common::ToLower(common::TrimSpace(req.Mode));
  if (mode != store::kInboundModeEdge && mode != store::kInboundModeNative) {
    return validationResponse({"mode", "invalid_choice"}, R"(mode phải là "edge" hoặc "native")");
  }
  if (auto s = env.deps.Store->SetSetting(store::kSettingInboundMode, mode); !s) {
    return mapErrorResponse(s.error());
  }
  audit(env, r, "inbound.mode.set", mode);
  // Uses the mode just saved, so no second read of the store is needed. The false and the empty
  // string in the initialiser below are WillRestart and Message, which the branches fill in.
  model::InboundModeStatus st = inboundModeStatus(env, mode);
  InboundModePutResp out{st.Active, st.Desired, st.PendingRestart, st.AutoRestart,
                         st.Platform, st.NativeSupported, false, ""};
  // Three outcomes. With edge running, a PUT of edge changes nothing; a PUT of native restarts the
  // service when auto restart is available, and otherwise asks the user to restart it.
  if (!st.PendingRestart) {
    out.Message = "Chế độ không thay đổi.";
  } else if (st.AutoRestart) {
    out.WillRestart = true;
    out.Message = "Đã lưu. Dịch vụ sẽ tự khởi động lại để áp dụng chế độ mới.";
  } else {
    out.Message = "Đã lưu. Hãy khởi động lại dịch vụ Quenlar để áp dụng chế độ mới.";
  }
  Response w = ok(out);
  // The restart stops the panel too: the client gets its answer first.
  if (out.WillRestart) w.after_write = env.deps.RequestRestart;
  return w;
}

}  // namespace

// Each handler here is registered with Exec::kPool; they read or write the store, and some wait
// for the core to reload, restart or check. A GET and PUT pair shares its path and differs by
// method.
void registerSettingsRoutes(Api& api) {
  api.Handle("GET", "/api/access-config", Exec::kPool, handleAccessConfigGet);
  api.Handle("PUT", "/api/access-config", Exec::kPool, handleAccessConfigPut);
  api.Handle("GET", "/api/sniffer-config", Exec::kPool, handleSnifferConfigGet);
  api.Handle("PUT", "/api/sniffer-config", Exec::kPool, handleSnifferConfigPut);
  api.Handle("GET", "/api/rules2-config", Exec::kPool, handleRules2ConfigGet);
  api.Handle("PUT", "/api/rules2-config", Exec::kPool, handleRules2ConfigPut);
  api.Handle("GET", "/api/access-log-config", Exec::kPool, handleAccessLogConfigGet);
  api.Handle("PUT", "/api/access-log-config", Exec::kPool, handleAccessLogConfigPut);
  api.Handle("GET", "/api/plan-webhook", Exec::kPool, handlePlanWebhookGet);
  api.Handle("PUT", "/api/plan-webhook", Exec::kPool, handlePlanWebhookPut);
  api.Handle("GET", "/api/local-access-config", Exec::kPool, handleLocalAccessConfigGet);
  api.Handle("PUT", "/api/local-access-config", Exec::kPool, handleLocalAccessConfigPut);
  api.Handle("GET", "/api/health-check-config", Exec::kPool, handleHealthCheckConfigGet);
  api.Handle("PUT", "/api/health-check-config", Exec::kPool, handleHealthCheckConfigPut);
  api.Handle("GET", "/api/proxy-health", Exec::kPool, handleProxyHealthGet);
  api.Handle("POST", "/api/mihomo/reload", Exec::kPool, handleMihomoReload);
  api.Handle("POST", "/api/mihomo/restart", Exec::kPool, handleMihomoRestart);
  api.Handle("POST", "/api/mihomo/check", Exec::kPool, handleMihomoCheck);
  api.Handle("GET", "/api/firewall/status", Exec::kPool, handleFirewallStatus);
  api.Handle("GET", "/api/inbound/mode", Exec::kPool, handleInboundModeGet);
  api.Handle("PUT", "/api/inbound/mode", Exec::kPool, handleInboundModePut);
}

}  // namespace server
