#include "stats/plans.h"

#include <algorithm>

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "store/settings.h"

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

PlanKeeper::PlanKeeper(contracts::Store& store, contracts::Mihomo& mihomo, PlanKeeperOptions opts,
                       const core::Clock& clock)
    : store_(store), mihomo_(mihomo), opts_(std::move(opts)), clock_(clock) {}

int64_t PlanKeeper::now() const { return clock_.NowMs(); }

void PlanKeeper::Run(std::stop_token st) {
  if (auto r = Load(); !r) common::Logf("plans: load used figures: {}", r.error().Text());
  while (clock_.WaitFor(opts_.tick, st)) Tick();
  if (auto r = Save(); !r) common::Logf("plans: save used figures: {}", r.error().Text());
}

core::Result<void> PlanKeeper::Load() {
  auto saved = store_.ListPlanUsage();
  if (!saved) return core::Fail(saved.error());
  auto held = store_.GetSetting(store::kSettingPlanHeld);
  core::MutexLock lk(mu_);
  saved_ = std::move(*saved);
  // The configuration the core runs was built from these holds: the first
  // round asks for a reload only when it finds another set.
  if (held) {
    // Unreadable text counts as no holds, as the generator reads it.
    if (held->has_value() && !common::DecodeJSON(**held, held_)) held_.clear();
    held_published_ = true;
  }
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
  for (const std::string& key : opts_.not_enforced) {
    if ((key == "maxConnections" && plan.MaxConnections > 0) ||
        (key == "maxClients" && plan.MaxClients > 0)) {
      s.NotEnforced.push_back(key);
    }
  }
  return s;
}

std::string PlanKeeper::holdOf(const model::PortPlan& plan, const model::PlanState& s) const {
  if (opts_.hold_listeners && (s.Expired || (s.OverQuota && !plan.BypassOnly()))) {
    return std::string(model::kHoldClosed);
  }
  // Expiry refuses the whole port even in "bypass only": what the customer
  // paid for has ended, free routes included (the edge refuses it itself).
  if (s.OverQuota && plan.BypassOnly() && !s.Expired) return std::string(model::kHoldPaid);
  return {};
}

bool PlanKeeper::publishHeld() {
  // A round and a reset may both publish: whoever wrote an older set than
  // the newest writes again, so the store always ends with the newest.
  size_t count = 0;
  for (;;) {
    uint64_t gen = 0;
    std::string text;
    {
      core::MutexLock lk(mu_);
      gen = held_gen_;
      text = common::ToJSON(held_);
      count = held_.size();
    }
    if (auto r = store_.SetSetting(store::kSettingPlanHeld, text); !r) {
      common::Logf("plans: save the ports held back: {}", r.error().Text());
      return false;
    }
    core::MutexLock lk(mu_);
    if (held_gen_ == gen) break;
  }
  common::Logf("plans: {} port(s) held back in the core's configuration; reloading it", count);
  return !opts_.reload || opts_.reload();
}

void PlanKeeper::Tick() {
  // Once a second: the plans alone, without unsealing every password.
  auto ports = store_.ListPortPlans();
  if (!ports) {
    common::Logf("plans: list ports: {}", ports.error().Text());
    return;
  }
  const std::map<std::string, model::RouteTotals> totals = mihomo_.PortRouteTotals();
  const int64_t at = now();
  std::vector<Warning> warnings;
  std::vector<std::pair<std::string, std::string>> period_resets;  // id, identity
  std::vector<std::pair<std::string, std::string_view>> cut;         // identity, route ("": all)
  std::optional<std::set<std::string>> publish;
  bool publish_held = false;
  bool save = false;
  {
    core::MutexLock lk(mu_);
    std::set<std::string> live, refused;
    std::map<std::string, std::string> held;
    for (const model::PortPlanRef& p : *ports) {
      if (p.Plan.Empty()) continue;
      const model::PortPlan plan = p.Plan.Normalized();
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
      if (!t.has_base) {
        // The first look counts from the previous round on: a port created
        // with its plan counts from its first byte, and after a start from
        // the first byte of this process; bytes before a plan was added to
        // a port belong to no plan.
        const auto before = prev_totals_.find(identity);
        t.base = before == prev_totals_.end() ? 0 : counted(before->second, plan.CountsAll());
      }
      if (counter > t.base) {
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
      std::string hold = holdOf(plan, t.state);
      if (hold == model::kHoldClosed && t.state.Expired) {
        // A closed listener stops new clients only; the core keeps the
        // connections it accepted, so they go too.
        cut.emplace_back(identity, std::string_view());
      } else if (t.state.OverQuota) {
        cut.emplace_back(identity, model::kRouteUpstream);
      }
      if (t.state.OverQuota && !plan.BypassOnly()) refused.insert(p.ID);
      if (!hold.empty()) held[p.ID] = std::move(hold);
    }
    std::erase_if(tracked_, [&](const auto& kv) { return !live.contains(kv.first); });
    prev_totals_ = totals;
    if (!held_published_ || held != held_) {
      held_ = std::move(held);
      held_gen_++;
      held_published_ = true;
      publish_held = true;
    }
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
  if (publish_held && !publishHeld()) {
    core::MutexLock lk(mu_);
    held_published_ = false;  // the next round tries again
  }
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
  for (const auto& [identity, route] : cut) {
    for (const std::string& id : mihomo_.PortConnectionIDs(identity, route)) {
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
  bool publish_held = false;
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
    // The paid route (or the listener) comes back at once, unless the
    // port is held for its expiry.
    const std::string hold = holdOf(plan, t.state);
    auto h = held_.find(port_id);
    const std::string before = h == held_.end() ? std::string() : h->second;
    if (hold != before) {
      if (hold.empty()) {
        held_.erase(port_id);
      } else {
        held_[port_id] = hold;
      }
      held_gen_++;
      publish_held = true;
    }
  }
  if (publish && opts_.publish_refused) opts_.publish_refused(*publish);
  if (publish_held && !publishHeld()) {
    core::MutexLock lk(mu_);
    held_published_ = false;
  }
  if (auto r = Save(); !r) return core::Fail(core::Wrap("plans: save", r.error()));
  return state;
}

}  // namespace stats
