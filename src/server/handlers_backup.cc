// Backup and restore of the routing configuration: one JSON envelope whose
// payload is sealed with the installation's at-rest key (AES-256-GCM, the
// layout of the stored passwords), merged back by ID in one transaction.
#include <algorithm>
#include <map>
#include <tuple>

#include "common/json_read.h"
#include "common/log.h"
#include "common/seal.h"
#include "common/text.h"
#include "model/pattern.h"
#include "model/simple.h"
#include "server/api.h"
#include "server/backup.h"
#include "server/entity.h"
#include "server/jobs.h"
#include "server/util.h"
#include "store/settings.h"

namespace server {

core::Result<std::string> sealBackup(std::string_view key, std::string_view plain) {
  return common::Seal(key, plain);
}

core::Result<std::string> openBackup(std::string_view key, std::string_view cipher) {
  auto raw = common::Base64Decode(cipher);
  if (!raw) return core::Failf("backup không hợp lệ (base64)");
  if (raw->size() < kBackupNonceSize) return core::Failf("backup không hợp lệ (quá ngắn)");
  if (key.size() != 32) return core::Failf("crypto/aes: invalid key size {}", key.size());
  // With the key and the length in order, the only way left to fail is the
  // authentication of the ciphertext.
  auto plain = common::Unseal(key, cipher);
  if (!plain) return core::Failf("giải mã backup thất bại — sai khóa hoặc file hỏng");
  return plain;
}

core::Result<BackupData> collectBackup(contracts::Store& st) {
  BackupData b;
  // One transaction: a consistent picture even while others write.
  auto read = st.Transact([&]() -> core::Result<void> {
    auto take = [](auto res, auto& dst) -> core::Result<void> {
      if (!res) return core::Fail(res.error());
      dst = std::move(*res);
      return {};
    };
    if (auto r = take(st.ListUpstreams(), b.Upstreams); !r) return r;
    if (auto r = take(st.ListPorts(), b.Ports); !r) return r;
    if (auto r = take(st.ListProfiles(), b.Profiles); !r) return r;
    if (auto r = take(st.ListAllDomainRules(), b.DomainRules); !r) return r;
    if (auto r = take(st.ListWhitelist(), b.Whitelist); !r) return r;
    if (auto r = take(st.ListResourceProxies(), b.ResourceProxies); !r) return r;
    if (auto r = take(st.ListNeverBypass(), b.NeverBypass); !r) return r;
    if (auto r = take(st.GetAutoBypassConfig(), b.AutoBypassConfig); !r) return r;
    return take(st.ListAutoBypassed(), b.AutoBypassed);
  });
  if (!read) return core::Fail(read.error());
  auto auth_mode = store::ReadDefaultAuthMode(st);
  if (!auth_mode) return core::Fail(auth_mode.error());
  b.AccessConfig.DefaultAuthMode = std::move(*auth_mode);
  auto health = st.GetSetting(store::kSettingHealthCheck);
  if (!health) return core::Fail(health.error());
  if (health->has_value()) {
    // A stored text the checks cannot use (they fall back to the defaults)
    // is not worth carrying to another installation.
    model::HealthCheckConfig c;
    if (common::DecodeJSON(**health, c) && c.Validate()) b.HealthCheckConfig = std::move(c);
  }
  return b;
}

core::Result<RestoreResp> applyBackup(contracts::Store& st, const BackupData& b) {
  RestoreResp n;
  // Lists kept newest first are written oldest first, so that records the
  // store dates on insert keep their order.
  auto reversed = [](const auto& v) { return std::vector(v.rbegin(), v.rend()); };
  // Left out rather than refusing the whole file: a backup is often all
  // that is left, and the rest of it is still good.
  auto usable = [&](const auto& list, std::string_view kind, auto texts) {
    std::decay_t<decltype(list)> out;
    for (const auto& rec : list) {
      auto [host, user, pass] = texts(rec);
      if (auto why = model::ProxyTextProblem(host, user, pass)) {
        n.Skipped.push_back(fmt::format("{} {}: {}", kind, rec.ID, *why));
        continue;
      }
      out.push_back(rec);
    }
    return out;
  };
  auto proxyTexts = [](const auto& r) { return std::tuple(r.Host, r.Username, r.Password); };
  const auto upstreams = usable(b.Upstreams, "upstream", proxyTexts);
  const auto resource_proxies = usable(b.ResourceProxies, "resource proxy", proxyTexts);
  std::vector<model::Port> ports;
  // A port whose plan the API would refuse is left out, not restored
  // without its limits.
  for (auto p : usable(b.Ports, "port", [](const model::Port& p) {
         return std::tuple(std::string(), p.Username, p.Password);
       })) {
    if (p.Plan) {
      if (auto v = p.Plan->Validate(); !v) {
        n.Skipped.push_back(fmt::format("port {}: plan: {}", p.ID, v.error().Text()));
        continue;
      }
    }
    ports.push_back(std::move(p));
  }
  // Patterns the core cannot be given (a regular expression its engine does
  // not compile, one that matches everything) would be dropped from its
  // configuration without a word; they are listed here instead.
  auto patterns = [&](const auto& list, std::string_view kind) {
    std::decay_t<decltype(list)> out;
    for (const auto& rec : list) {
      if (auto why = model::PatternProblem(rec.Pattern, rec.Kind)) {
        n.Skipped.push_back(fmt::format("{} {}: {}", kind, rec.ID, *why));
        continue;
      }
      out.push_back(rec);
    }
    return out;
  };
  std::optional<model::HealthCheckConfig> health = b.HealthCheckConfig;
  if (health) {
    if (auto v = health->Validate(); !v) {
      n.Skipped.push_back(fmt::format("health check settings: {}", v.error().Text()));
      health.reset();
    }
  }
  const auto domain_rules = patterns(b.DomainRules, "domain rule");
  const auto never_bypass = patterns(b.NeverBypass, "never-bypass rule");
  auto res = st.Transact([&]() -> core::Result<void> {
    auto each = [](const auto& list, auto upsert, int64_t& count) -> core::Result<void> {
      for (const auto& rec : list) {
        if (auto r = upsert(rec); !r) return core::Fail(r.error());
        count++;
      }
      return {};
    };
    auto r = each(b.Profiles, [&](model::RuleProfile p) {
      if (p.ID == model::kSimpleProfileID) p.Name = model::kSimpleProfileName;
      return st.UpsertProfile(p);
    }, n.Profiles);
    if (r) r = each(reversed(upstreams), [&](const auto& u) { return st.UpsertUpstream(u); }, n.Upstreams);
    if (r) r = each(domain_rules, [&](const auto& d) { return st.UpsertDomainRule(d); }, n.DomainRules);
    if (r) r = each(ports, [&](const auto& p) { return st.UpsertPort(p); }, n.Ports);
    if (r) r = each(reversed(b.Whitelist), [&](const auto& w) { return st.UpsertWhitelist(w); }, n.Whitelist);
    if (r) {
      r = each(reversed(resource_proxies), [&](const auto& p) { return st.UpsertResourceProxy(p); },
               n.ResourceProxies);
    }
    if (r) r = each(never_bypass, [&](const auto& x) { return st.UpsertNeverBypass(x); }, n.NeverBypass);
    if (r) {
      r = each(reversed(b.AutoBypassed), [&](const auto& x) { return st.UpsertAutoBypassed(x); },
               n.AutoBypassed);
    }
    if (!r) return r;
    if (b.AutoBypassConfig) {
      if (auto s = st.SaveAutoBypassConfig(*b.AutoBypassConfig); !s) return core::Fail(s.error());
    }
    if (!b.AccessConfig.DefaultAuthMode.empty()) {
      // Not worth failing a restore over; the default then stays as it was.
      (void)st.SetSetting(store::kSettingAccessConfig, common::ToJSON(b.AccessConfig));
    }
    if (health) {
      if (auto s = st.SetSetting(store::kSettingHealthCheck, common::ToJSON(*health)); !s) {
        return core::Fail(s.error());
      }
    }
    return {};
  });
  if (!res) return core::Fail(res.error());
  for (const auto& s : n.Skipped) common::Logf("restore: left out {}", s);
  return n;
}

namespace {

Response handleBackup(const Env& env, Request& r) {
  auto b = collectBackup(*env.deps.Store);
  if (!b) return mapErrorResponse(b.error());
  auto sealed = sealBackup(env.deps.Cfg.AESKey, common::ToJSON(*b));
  if (!sealed) return mapErrorResponse(sealed.error());
  BackupEnvelope e;
  e.Version = 1;
  e.Kind = kBackupKind;
  e.Cipher = std::move(*sealed);
  e.CreatedAt = common::FormatRFC3339(env.clock->Now());
  audit(env, r, "backup.create",
        fmt::format("upstreams={} ports={}", b->Upstreams.size(), b->Ports.size()));
  Response w;
  w.Set("Content-Disposition", "attachment; filename=\"quenlar-backup.json\"");
  writeJSON(w, 200, e);
  return w;
}

Response handleRestore(const Env& env, Request& r) {
  BackupEnvelope e;
  if (!common::DecodeJSON(r.body, e)) return errorResponse(400, ErrCode::kInvalidBody, "invalid request body");
  if (e.Kind != kBackupKind || e.Cipher.empty()) {
    return errorResponse(400, ErrCode::kBackupInvalid, "không phải file backup của Quenlar");
  }
  auto plain = openBackup(env.deps.Cfg.AESKey, e.Cipher);
  if (!plain) return errorResponse(400, ErrCode::kBackupInvalid, plain.error().Text());
  BackupData b;
  if (!common::DecodeJSON(*plain, b)) return errorResponse(400, ErrCode::kBackupInvalid, "nội dung backup hỏng");
  // The ports the restore writes over (by ID) and adds.
  auto stored = env.deps.Store->ListPorts();
  if (!stored) return mapErrorResponse(stored.error());
  std::map<std::string, bool> enabled_by_id;
  for (const auto& p : *stored) enabled_by_id[p.ID] = p.Enabled;
  int64_t unnamed = 0;
  for (const auto& p : b.Ports) {
    if (p.ID.empty()) {
      unnamed += p.Enabled ? 1 : 0;
    } else {
      enabled_by_id[p.ID] = p.Enabled;
    }
  }
  const int64_t after = unnamed + std::count_if(enabled_by_id.begin(), enabled_by_id.end(),
                                                [](const auto& kv) { return kv.second; });
  if (auto fits = checkListenerBudget(env, countEnabledPorts(*stored), after); !fits) {
    return mapErrorResponse(fits.error());
  }
  auto n = applyBackup(*env.deps.Store, b);
  if (!n) return mapErrorResponse(n.error());
  audit(env, r, "backup.restore",
        fmt::format("upstreams={} ports={}{}", n->Upstreams, n->Ports,
                    n->Skipped.empty() ? "" : fmt::format(" skipped={}", n->Skipped.size())));
  asyncReloadAndReconcile(env);
  Response w;
  writeJSON(w, 200, *n);
  return w;
}

}  // namespace

void registerBackupRoutes(Api& api) {
  api.Handle("GET", "/api/backup", Exec::kPool, handleBackup);
  api.Handle("POST", "/api/restore", Exec::kPool, handleRestore);
}

}  // namespace server
