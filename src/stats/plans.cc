#include "stats/plans.h"

#include <algorithm>

#include "common/json.h"
#include "common/log.h"
#include "common/sleep.h"
#include "common/text.h"

namespace stats {

namespace {

// A paid quota counts the upstream's bytes and the bytes whose route is not
// known (a connection that ended before the core listed it): those may have
// gone through the upstream, and a quota that let them pass uncounted could
// be spent for free by short connections.
int64_t counted(const model::RouteTotals& t, bool all) {
  if (all) return t.TotalBytes();
  return t.Upstream.Up + t.Upstream.Down + t.Unattributed.Up + t.Unattributed.Down;
}

struct WarningNotice {
  std::string Event;
  std::string PortID;
  std::string Port;
  int64_t Percent = 0;
  int64_t UsedBytes = 0;
  int64_t QuotaBytes = 0;
  int64_t PeriodEndMs = 0;
  std::string At;
  static constexpr auto kFields = std::make_tuple(
      common::F("event", &WarningNotice::Event), common::F("portId", &WarningNotice::PortID),
      common::F("port", &WarningNotice::Port), common::F("percent", &WarningNotice::Percent),
      common::F("usedBytes", &WarningNotice::UsedBytes),
      common::F("quotaBytes", &WarningNotice::QuotaBytes),
      common::F("periodEndMs", &WarningNotice::PeriodEndMs), common::F("at", &WarningNotice::At));
};

std::string atText(int64_t ms) {
  return common::FormatRFC3339(common::SysTime(std::chrono::milliseconds(ms)));
}

}  // namespace

PlanKeeper::PlanKeeper(contracts::Store& store, contracts::Mihomo& mihomo, PlanKeeperOptions opts)
    : store_(store), mihomo_(mihomo), opts_(std::move(opts)) {}

int64_t PlanKeeper::now() const { return opts_.now ? opts_.now() : common::NowMs(); }

void PlanKeeper::Run(std::stop_token st) {
  if (auto r = Load(); !r) common::Logf("plans: load used figures: {}", r.error().Text());
  while (common::SleepFor(st, opts_.tick)) Tick();
  if (auto r = Save(); !r) common::Logf("plans: save used figures: {}", r.error().Text());
}

core::Result<void> PlanKeeper::Load() {
  auto saved = store_.ListPlanUsage();
  if (!saved) return core::Fail(saved.error());
  core::MutexLock lk(mu_);
  saved_ = std::move(*saved);
  return {};
}

core::Result<void> PlanKeeper::Save() {
  std::map<std::string, model::PlanUsage> out;
  {
    core::MutexLock lk(mu_);
    for (const auto& [id, t] : tracked_) out[id] = t.usage;
    dirty_ = false;
    saved_at_ = now();
  }
  return store_.SavePlanUsage(out);
}

void PlanKeeper::audit(const std::string& action, const std::string& detail) {
  model::AuditEntry e;
  e.TS = atText(now());
  e.Actor = "system";
  e.Action = action;
  e.Detail = detail;
  (void)store_.AppendAudit(e);
}

model::PlanState PlanKeeper::stateOf(const model::PortPlan& plan, const model::PlanUsage& u,
                                     int64_t at) const {
  model::PlanState s;
  s.UsedBytes = u.UsedBytes;
  s.QuotaBytes = plan.QuotaBytes;
  if (plan.QuotaBytes > 0) {
    s.Percent = static_cast<int64_t>(static_cast<long double>(u.UsedBytes) * 100.0L /
                                     static_cast<long double>(plan.QuotaBytes));
    s.OverQuota = u.UsedBytes >= plan.QuotaBytes;
  }
  s.PeriodStartMs = u.PeriodStartMs;
  s.PeriodEndMs = u.PeriodEndMs;
  s.ExpiresAtMs = plan.ExpiresAtMs().value_or(0);
  s.Expired = s.ExpiresAtMs != 0 && at >= s.ExpiresAtMs;
  s.WarnedPercent = u.WarnedPercent;
  if (s.OverQuota || s.Expired) {
    s.Warning = "over";
  } else if (u.WarnedPercent > 0) {
    s.Warning = "near";
  }
  s.ResetAtMs = u.ResetAtMs;
  s.Enforcement = opts_.enforcement;
  s.EnforcementLagMs = opts_.enforcement_lag.count();
  return s;
}

void PlanKeeper::Tick() {
  auto ports = store_.ListPorts();
  if (!ports) {
    common::Logf("plans: list ports: {}", ports.error().Text());
    return;
  }
  const std::map<std::string, model::RouteTotals> totals = mihomo_.PortRouteTotals();
  const int64_t at = now();
  std::vector<Warning> warnings;
  std::vector<std::pair<std::string, std::string>> period_resets;  // id, identity
  std::vector<std::string> cut;                                     // identities
  std::optional<std::set<std::string>> publish;
  bool save = false;
  {
    core::MutexLock lk(mu_);
    std::set<std::string> live, refused;
    for (const model::Port& p : *ports) {
      if (!p.Plan || p.Plan->Empty()) continue;
      const model::PortPlan plan = p.Plan->Normalized();
      live.insert(p.ID);
      auto [it, fresh] = tracked_.try_emplace(p.ID);
      Tracked& t = it->second;
      if (fresh) {
        if (auto s = saved_.find(p.ID); s != saved_.end()) t.usage = s->second;
      }
      const std::string identity = model::PortIdentity(p.PortNumber);
      const auto tot = totals.find(identity);
      const int64_t counter = tot == totals.end() ? 0 : counted(tot->second, plan.CountsAll());
      // Another port number or another way of counting: a new baseline, so
      // bytes counted under the old one are not counted twice.
      if (t.identity != identity || t.counts_all != plan.CountsAll()) t.has_base = false;
      if (t.has_base && counter > t.base) {
        t.usage.UsedBytes += counter - t.base;
        dirty_ = true;
      }
      t.base = counter;
      t.has_base = true;
      t.identity = identity;
      t.counts_all = plan.CountsAll();

      bool reset = false;
      const std::string key_before = t.usage.PeriodKey;
      t.usage = model::RollPlanUsage(plan, t.usage, at, &reset);
      if (reset) period_resets.emplace_back(p.ID, identity);
      if (reset || key_before != t.usage.PeriodKey) dirty_ = true;
      for (int64_t pct : model::PlanWarningsDue(plan, t.usage.UsedBytes, t.usage.WarnedPercent)) {
        warnings.push_back({p.ID, identity, pct, t.usage.UsedBytes, plan.QuotaBytes});
        t.usage.WarnedPercent = pct;
        dirty_ = true;
      }
      t.state = stateOf(plan, t.usage, at);
      if (t.state.OverQuota) {
        cut.push_back(identity);
        if (!plan.BypassOnly()) refused.insert(p.ID);
      }
    }
    std::erase_if(tracked_, [&](const auto& kv) { return !live.contains(kv.first); });
    if (!refused_published_ || refused != refused_) {
      refused_ = refused;
      refused_published_ = true;
      publish = std::move(refused);
    }
    save = dirty_ && at - saved_at_ >= opts_.save_every.count();
    // A warning or a new period is saved at once: a restart must not send
    // the warning again nor bring back the old period's figure.
    if (!warnings.empty() || !period_resets.empty()) save = true;
  }
  if (publish && opts_.publish_refused) opts_.publish_refused(*publish);
  for (const auto& [id, identity] : period_resets) {
    common::Logf("plans: {} (port {}): a new quota period begins, used figure reset", identity, id);
    audit("port.plan.period", "id=" + id);
  }
  for (const Warning& w : warnings) {
    common::Logf("plans: {} (port {}) has used {}% of its quota ({} of {} bytes)", w.identity,
                 w.port_id, w.percent, w.used, w.quota);
    audit("port.plan.warn", "id=" + w.port_id + " percent=" + std::to_string(w.percent));
    if (opts_.notify) {
      WarningNotice n{w.percent >= 100 ? "quota.exhausted" : "quota.warning",
                      w.port_id,
                      w.identity,
                      w.percent,
                      w.used,
                      w.quota,
                      0,
                      atText(at)};
      {
        core::MutexLock lk(mu_);
        if (auto it = tracked_.find(w.port_id); it != tracked_.end()) {
          n.PeriodEndMs = it->second.usage.PeriodEndMs;
        }
      }
      opts_.notify(common::ToJSON(n));
    }
  }
  // Spent quotas: the live connections through the paid upstream close now;
  // direct ones run on.
  for (const std::string& identity : cut) {
    for (const std::string& id : mihomo_.PortConnectionIDs(identity, model::kRouteUpstream)) {
      auto ctx = core::Context::WithTimeout(std::chrono::seconds(2));
      if (auto r = mihomo_.DeleteConnection(ctx, id); !r) {
        common::Logf("plans: close {} connection {}: {}", identity, id, r.error().Text());
      }
    }
  }
  if (save) {
    if (auto r = Save(); !r) common::Logf("plans: save used figures: {}", r.error().Text());
  }
}

std::map<std::string, model::PlanState> PlanKeeper::States() {
  std::map<std::string, model::PlanState> out;
  core::MutexLock lk(mu_);
  for (const auto& [id, t] : tracked_) out[id] = t.state;
  return out;
}

core::Result<model::PlanState> PlanKeeper::Reset(const std::string& port_id) {
  auto p = store_.GetPort(port_id);
  if (!p) return core::Fail(p.error());
  if (!p->Plan || p->Plan->Empty()) {
    return core::Fail(core::ValidationErrorf("port {} has no plan", port_id));
  }
  const model::PortPlan plan = p->Plan->Normalized();
  const int64_t at = now();
  model::PlanState state;
  std::optional<std::set<std::string>> publish;
  {
    core::MutexLock lk(mu_);
    Tracked& t = tracked_[port_id];
    if (t.usage.PeriodKey.empty()) {
      if (auto s = saved_.find(port_id); s != saved_.end()) t.usage = s->second;
    }
    t.usage = model::RollPlanUsage(plan, t.usage, at);
    t.usage.UsedBytes = 0;
    t.usage.WarnedPercent = 0;
    t.usage.ResetAtMs = at;
    t.state = stateOf(plan, t.usage, at);
    state = t.state;
    dirty_ = true;
    if (refused_.erase(port_id) > 0) publish = refused_;
  }
  if (publish && opts_.publish_refused) opts_.publish_refused(*publish);
  if (auto r = Save(); !r) return core::Fail(core::Wrap("plans: save", r.error()));
  return state;
}

}  // namespace stats
