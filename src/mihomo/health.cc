/*
 * Probes the stored proxies, keeps their online state and moves each port to whichever of its
 * listed upstreams should carry it. Run sleeps until the interval ends, Wake or Hint; it then
 * calls Round for everything or CheckHinted for the few upstreams that failed dials pointed at.
 * Both go through checkAll for the probes, record for the outcomes and settle for the ports, in
 * that order, because the choice of a carrier reads the states record has just written. mu_ guards
 * the proxy and port state and wake_mu_ the two wake flags; they are never held together, and
 * store calls, probes and the route callback run with neither held.
 */
#include "mihomo/health.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "mihomo/probe.h"
#include "store/settings.h"

namespace mihomo {

namespace {

using Dur = std::chrono::steady_clock::duration;

constexpr std::string_view kKindUpstream = "upstream";
constexpr std::string_view kKindResource = "resource";

// Gives a resource proxy the form of an upstream, so that one list of targets and one check
// function serve both kinds.
model::Upstream asUpstream(const model::ResourceProxy& r) {
  model::Upstream u;
  u.ID = r.ID;
  u.Name = r.Name;
  u.Type = r.Type;
  u.Host = r.Host;
  u.Port = r.Port;
  u.Username = r.Username;
  u.Password = r.Password;
  u.Status = r.Status;
  u.LatencyMs = r.LatencyMs;
  return u;
}

// Names a proxy in log lines: "upstream a1 (home)", or just "upstream a1" when it has no name.
std::string label(const std::string& kind, const std::string& id, const std::string& name) {
  return name.empty() ? fmt::format("{} {}", kind, id) : fmt::format("{} {} ({})", kind, id, name);
}

}  // namespace

// Example with a hold-down of 60s and the list A, B, carried by B, which is online: if A has
// answered for 30s the port stays on B; once A reaches 60s it goes back to A, provided the last
// move was also at least 60s ago. If B goes offline, neither wait applies and A takes over at
// once.
std::string ChooseCarrier(const std::vector<Candidate>& ordered, const std::string& current,
                          Dur since_move, Dur hold_down) {
  if (ordered.empty()) return current;
  auto pos = std::find_if(ordered.begin(), ordered.end(),
                          [&](const Candidate& c) { return c.id == current; });
  if (pos != ordered.end() && pos->online) {
    if (since_move < hold_down) return current;
    // Stops at the carrier itself, so a working carrier is never left for an upstream listed after
    // it, however long that one has been up.
    for (auto it = ordered.begin(); it != pos; ++it) {
      if (it->online && it->up_for >= hold_down) return it->id;
    }
    return current;
  }
  // The carrier is offline or not in the list. A steady upstream wins over an earlier one that has
  // just come back; the second loop accepts the latter if nothing steady exists.
  for (const auto& c : ordered) {
    if (c.online && c.up_for >= hold_down) return c.id;
  }
  for (const auto& c : ordered) {
    if (c.online) return c.id;
  }
  // Nothing answers. A listed carrier stays, since a move would gain nothing; one outside the list
  // gives way to the first entry.
  return pos != ordered.end() ? current : ordered.front().id;
}

// Threads draw indexes from a shared counter, and each writes only the slot of the index it drew,
// so `out` needs no lock and keeps the order of `targets`. record and CheckHinted rely on that
// order to match outcomes to proxies.
std::vector<HealthMonitor::Outcome> HealthMonitor::checkAll(const std::vector<Target>& targets,
                                                            const model::HealthCheckConfig& cfg,
                                                            const std::stop_token& stop) {
  std::vector<Outcome> out(targets.size());
  std::atomic<size_t> next{0};
  auto worker = [&] {
    // The increment is atomic, so no two threads draw the same index; a thread ends when its
    // number is past the last target.
    for (size_t i = next++; i < targets.size(); i = next++) {
      core::Result<int64_t> r =
          opts_.check ? opts_.check(targets[i].proxy, cfg)
                     : CheckThrough(core::Context{core::Context::Clock::time_point::max(), stop},
                                    targets[i].proxy, cfg.Target,
                                    std::chrono::seconds(cfg.TimeoutSec));
      if (r) {
        out[i] = Outcome{true, *r, {}};
      } else {
        out[i] = Outcome{false, 0, r.error().Text()};
      }
    }
  };
  // No more threads than targets and at least one if there are targets: 3 targets with a
  // concurrency of 10 give 3 threads, a concurrency of 0 gives 1, and an empty list starts none.
  const size_t n = std::min<size_t>(targets.size(), static_cast<size_t>(std::max<int64_t>(1, cfg.Concurrency)));
  std::vector<std::thread> pool;
  pool.reserve(n);
  for (size_t i = 0; i < n; ++i) pool.emplace_back(worker);
  // The threads use locals of this function by reference, so all must end before it returns.
  for (auto& t : pool) t.join();
  return out;
}

HealthMonitor::HealthMonitor(contracts::Store& store, HealthOptions opts, const core::Clock& clock)
    : store_(store), opts_(std::move(opts)), clock_(clock) {}

void HealthMonitor::Run(std::stop_token stop) {
  std::mt19937_64 rng(std::random_device{}());
  core::Clock::Time next_round = clock_.Steady();  // the first round starts at once
  while (!stop.stop_requested()) {
    bool full = false;
    {
      core::MutexLock l(wake_mu_);
      // The wait also ends when either flag was set before it began, so a Wake or Hint during the
      // previous round is not lost.
      clock_.WaitUntil(l, wake_cv_, next_round, stop, [this] {
        wake_mu_.AssertHeld();
        return woken_ || hint_waiting_;
      });
      // A hint alone leads to the short check; if a Wake or the round's time coincides with it,
      // the full round wins, as it covers the hinted upstreams too.
      full = woken_ || clock_.Steady() >= next_round;
      // Cleared before the work starts, not after: a Wake that arrives during the round sets the
      // flag again and brings another round straight after.
      woken_ = false;
      hint_waiting_ = false;
    }
    if (stop.stop_requested()) break;
    if (!full) {
      // Failed dials asked for a look at one upstream: the round's own time
      // stays where it was.
      (void)CheckHinted(stop);
      continue;
    }
    const model::HealthCheckConfig cfg = Round(stop);
    // Jitter keeps many services (and many proxies behind one provider) from
    // checking in lock step.
    const auto interval = std::chrono::milliseconds(cfg.IntervalSec * 1000);
    // An interval of 60s gives 60000ms and a shift between -6000 and +6000ms, so the next round
    // starts 54 to 66s after this one has ended.
    std::uniform_int_distribution<int64_t> jitter(-interval.count() / 10, interval.count() / 10);
    next_round = clock_.Steady() + interval + std::chrono::milliseconds(jitter(rng));
  }
}

void HealthMonitor::Wake() {
  core::MutexLock l(wake_mu_);
  woken_ = true;
  wake_cv_.NotifyAll();
}

// Queues the carrier under mu_, lets go of it, and then raises the flag under wake_mu_. The set is
// filled first, so that Run finds the upstream when it wakes.
void HealthMonitor::Hint(std::string_view port_identity) {
  {
    core::MutexLock l(mu_);
    auto id = port_by_identity_.find(port_identity);
    // The identities come from moveCarriers, so a hint before the first settled round, or for a
    // port not in the last listing, is ignored.
    if (id == port_by_identity_.end()) return;
    auto port = ports_.find(id->second);
    // A port with nowhere else to go gains nothing from an early check, and
    // every check costs the upstream a connection.
    if (port == ports_.end() || !port->second.has_backup || port->second.carrier.empty()) return;
    const std::string& up = port->second.carrier;
    const SteadyTime now = clock_.Steady();
    auto last = hinted_at_.find(up);
    // With hints for one upstream at 0s, 1s and 2s, the second is dropped and the third is queued,
    // since its gap is no longer below two seconds.
    if (last != hinted_at_.end() && now - last->second < kHintGap) return;
    hinted_at_[up] = now;
    hinted_.insert(up);
  }
  core::MutexLock l(wake_mu_);
  hint_waiting_ = true;
  wake_cv_.NotifyAll();
}

// Works on a snapshot of the hinted IDs, probes those still in the store, and repeats the failed
// ones before anything is recorded. An early return leaves states and carriers as they were.
std::vector<std::string> HealthMonitor::CheckHinted(std::stop_token stop) {
  std::set<std::string> ids;
  {
    core::MutexLock l(mu_);
    // The swap empties the shared set in one step; hints that come in during the checks gather for
    // the next call.
    ids.swap(hinted_);
  }
  if (ids.empty()) return {};
  const model::HealthCheckConfig cfg = readConfig();
  auto ups = store_.ListUpstreams();
  if (!ups) {
    common::Logf("[health] cannot list proxies: {}", ups.error().Text());
    return {};
  }
  std::vector<Target> targets;
  std::vector<std::string> checked;
  for (const auto& u : *ups) {
    if (!ids.contains(u.ID)) continue;
    targets.push_back({std::string(kKindUpstream), u});
    checked.push_back(u.ID);
  }
  if (targets.empty()) return {};
  std::vector<Outcome> outcomes = checkAll(targets, cfg, stop);
  // One failed probe is confirmed by a second before it counts, so that a
  // single lost handshake does not move a port.
  std::vector<Target> again;
  // Positions of the failed targets in `outcomes`. If the second and fourth of four fail, this
  // holds 1 and 3, and the result second[1] goes back to outcomes[3].
  std::vector<size_t> where;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    if (outcomes[i].ok) continue;
    again.push_back(targets[i]);
    where.push_back(i);
  }
  if (!again.empty() && !stop.stop_requested() &&
      clock_.WaitFor(std::chrono::milliseconds(200), stop)) {
    std::vector<Outcome> second = checkAll(again, cfg, stop);
    // The second answer replaces the first, so an upstream that fails once and then answers is
    // recorded as online.
    for (size_t i = 0; i < where.size(); ++i) outcomes[where[i]] = std::move(second[i]);
  }
  // Probes cut off by a stop look like failures, so none of them may be recorded.
  if (stop.stop_requested()) return {};
  record(targets, outcomes);
  settle(cfg, *ups);
  return checked;
}

void HealthMonitor::loadCarriersOnce() {
  {
    core::MutexLock l(mu_);
    if (loaded_) return;
    // Set under the lock before the store is read, so the saved carriers are loaded once and
    // cannot later overwrite moves made by this monitor.
    loaded_ = true;
  }
  // A restarted service goes on with the carriers it had, until the checks
  // say otherwise; the generator reads the same setting.
  auto saved = store::ReadJSONSetting(store_, store::kSettingFailoverActive,
                                      std::map<std::string, std::string>{});
  if (!saved) return;
  core::MutexLock l(mu_);
  // Fills in just the carrier. The time of the move stays at its zero value, which moveCarriers
  // takes as "has not moved", so a restart does not begin a new hold-down for the port.
  for (const auto& [port, up] : *saved) ports_[port].carrier = up;
}

// A setting that cannot be read or does not pass Validate is replaced as a whole by the defaults;
// no single fields are mended.
model::HealthCheckConfig HealthMonitor::readConfig() {
  model::HealthCheckConfig cfg =
      store::ReadJSONSetting(store_, store::kSettingHealthCheck, model::HealthCheckConfig{})
          .value_or(model::HealthCheckConfig{});
  if (!cfg.Validate()) cfg = model::HealthCheckConfig{};
  return cfg;
}

// Saved carriers are loaded first, because settle would otherwise start each port at its primary.
// Then the known proxies are matched to the store, all are probed, and the outcomes recorded and
// applied.
model::HealthCheckConfig HealthMonitor::Round(std::stop_token stop) {
  loadCarriersOnce();
  const model::HealthCheckConfig cfg = readConfig();

  auto ups = store_.ListUpstreams();
  auto res = store_.ListResourceProxies();
  // Both lists are needed: going on with one would treat the other's proxies as deleted and drop
  // their states. The settings are still kept for Report.
  if (!ups || !res) {
    common::Logf("[health] cannot list proxies: {}", (!ups ? ups.error() : res.error()).Text());
    core::MutexLock l(mu_);
    cfg_ = cfg;
    return cfg;
  }
  std::vector<Target> targets;
  for (const auto& u : *ups) targets.push_back({std::string(kKindUpstream), u});
  for (const auto& r : *res) targets.push_back({std::string(kKindResource), asUpstream(r)});

  // Proxies new to the monitor say "checking" until their first answer.
  std::vector<const Target*> fresh;
  {
    core::MutexLock l(mu_);
    cfg_ = cfg;
    std::set<std::string> present;
    for (const auto& t : targets) {
      present.insert(t.proxy.ID);
      // Leaves the state of a known proxy in place, so its status and online time carry over from
      // round to round; kind and name are refreshed.
      auto [it, added] = proxies_.try_emplace(t.proxy.ID);
      it->second.kind = t.kind;
      it->second.name = t.proxy.Name;
      if (added) {
        it->second.changed_at = common::FormatRFC3339(clock_.Now());
        // Points into `targets`, which must not grow or be reordered while `fresh` is in use.
        fresh.push_back(&t);
      }
    }
    std::erase_if(proxies_, [&](const auto& kv) { return !present.contains(kv.first); });
    std::erase_if(hinted_at_, [&](const auto& kv) { return !present.contains(kv.first); });
    hinted_.clear();  // this round checks them anyway
  }
  if (!fresh.empty()) {
    (void)store_.Transact([&]() -> core::Result<void> {
      for (const Target* t : fresh) {
        (void)store_.RecordProxyHealth(t->kind, t->proxy.ID, std::string(model::kStatusChecking),
                                       std::nullopt, t->proxy.LastCheckAt);
      }
      return {};
    });
  }

  const std::vector<Outcome> outcomes = checkAll(targets, cfg, stop);
  // A round cut short by the service's stop would read as every proxy down.
  if (stop.stop_requested()) return cfg;
  record(targets, outcomes);
  settle(cfg, *ups);
  return cfg;
}

// Updates the states under the lock and gathers log lines and store writes on the side, so that
// neither logging nor the disk holds up Report or Hint. `outcomes` must be as long as `targets`
// and in the same order.
void HealthMonitor::record(const std::vector<Target>& targets, const std::vector<Outcome>& outcomes) {
  struct Write {
    std::string kind, id, status;
    std::optional<int64_t> latency;
    std::string at;
  };
  std::vector<Write> writes;
  std::vector<std::string> changes;
  const auto steady = clock_.Steady();
  const std::string at = common::FormatRFC3339(clock_.Now());
  {
    core::MutexLock l(mu_);
    for (size_t i = 0; i < targets.size(); ++i) {
      auto it = proxies_.find(targets[i].proxy.ID);
      // CheckHinted lists the store anew and may probe an upstream that no round has registered,
      // or one already dropped; such an outcome is left out.
      if (it == proxies_.end()) continue;
      ProxyState& s = it->second;
      const Outcome& o = outcomes[i];
      const std::string status(o.ok ? model::kStatusOnline : model::kStatusOffline);
      if (status != s.status) {
        changes.push_back(o.ok ? fmt::format("[health] {} is online ({}ms)",
                                             label(s.kind, it->first, s.name), o.latency)
                               : fmt::format("[health] {} is offline: {}",
                                             label(s.kind, it->first, s.name), o.error));
        s.status = status;
        s.changed_at = at;
        // Set on the change to online and not on later successes. A proxy online since 0s and
        // checked at 60s and 120s thus counts as up for 120s, the figure the hold-down is compared
        // with.
        if (o.ok) s.online_since = steady;
      }
      s.latency = o.ok ? std::optional<int64_t>(o.latency) : std::nullopt;
      s.last_check_at = at;
      s.last_error = o.error;
      writes.push_back({s.kind, it->first, s.status, s.latency, at});
    }
  }
  for (const auto& line : changes) common::Logf("{}", line);
  // One transaction for all of them: one disk sync, however many proxies.
  auto recorded = store_.Transact([&]() -> core::Result<void> {
    for (const auto& w : writes) {
      if (auto r = store_.RecordProxyHealth(w.kind, w.id, w.status, w.latency, w.at); !r) return r;
    }
    return {};
  });
  if (!recorded) common::Logf("[health] cannot record the checks: {}", recorded.error().Text());
}

// The callback comes after moveCarriers has returned, when the lock is free and the save of the
// new carriers has been attempted, since the generator reads them from the setting.
void HealthMonitor::settle(const model::HealthCheckConfig& cfg,
                           const std::vector<model::Upstream>& ups) {
  auto ports = store_.ListPorts();
  if (!ports) {
    common::Logf("[health] cannot list ports: {}", ports.error().Text());
    return;
  }
  if (moveCarriers(cfg, *ports, ups) && opts_.on_route_change) opts_.on_route_change();
}

// Builds the port state afresh from the stored ports, taking over the old entry where one exists,
// so deleted ports drop out. Carriers are chosen under the lock; logging and saving follow once it
// is released.
bool HealthMonitor::moveCarriers(const model::HealthCheckConfig& cfg,
                                 const std::vector<model::Port>& ports,
                                 const std::vector<model::Upstream>& ups) {
  std::set<std::string> up_ids;
  for (const auto& u : ups) up_ids.insert(u.ID);
  const auto steady = clock_.Steady();
  const Dur hold = std::chrono::seconds(cfg.HoldDownSec);
  std::vector<std::string> moves;
  std::map<std::string, std::string> saved;  // ports off their primary
  bool changed = false;
  {
    core::MutexLock l(mu_);
    std::map<std::string, PortState> next;
    port_numbers_.clear();
    port_by_identity_.clear();
    for (const auto& p : ports) {
      port_numbers_[p.ID] = p.PortNumber;
      port_by_identity_[model::PortIdentity(p.PortNumber)] = p.ID;
      PortState st;
      if (auto it = ports_.find(p.ID); it != ports_.end()) st = it->second;
      std::vector<Candidate> ordered;
      // Appends an upstream in the port's order of preference. IDs not in the store and repeats
      // are skipped, so primary A with backups B, A and a deleted C yields A, B.
      auto add = [&](const std::string& id) {
        mu_.AssertHeld();  // called only below, under the lock
        if (!up_ids.contains(id)) return;
        if (std::any_of(ordered.begin(), ordered.end(), [&](const auto& c) { return c.id == id; })) return;
        Candidate c{id, false, {}};
        if (auto s = proxies_.find(id); s != proxies_.end() && s->second.status == model::kStatusOnline) {
          c.online = true;
          c.up_for = steady - s->second.online_since;
        }
        ordered.push_back(std::move(c));
      };
      add(p.UpstreamID);
      for (const auto& b : p.BackupUpstreamIDs) add(b);
      // A carrier the port no longer lists (the operator edited it) is
      // dropped before anything else: the port goes back to its primary.
      const bool listed = std::any_of(ordered.begin(), ordered.end(),
                                      [&](const auto& c) { return c.id == st.carrier; });
      if (st.carrier.empty() || !listed) {
        // A first assignment to the primary is no route change; falling back from a carrier that
        // is no longer listed is.
        if (!st.carrier.empty() && st.carrier != p.UpstreamID) changed = true;
        st.carrier = p.UpstreamID;
      }
      st.has_backup = ordered.size() > 1;
      if (ordered.size() > 1) {
        // A port that has not moved gets the longest duration, so its own hold-down never blocks
        // the choice.
        const Dur since = st.moved == SteadyTime{} ? Dur::max() : steady - st.moved;
        std::string chosen = ChooseCarrier(ordered, st.carrier, since, hold);
        if (chosen != st.carrier) {
          moves.push_back(fmt::format("[health] {} moves from upstream {} to {}",
                                      model::PortIdentity(p.PortNumber), st.carrier, chosen));
          st.carrier = chosen;
          st.moved = steady;
          st.moved_at = common::FormatRFC3339(clock_.Now());
          changed = true;
        }
      }
      // Ports on their primary are left out of the setting. When the last port goes back, the map
      // saved is empty, which clears the earlier entries.
      if (st.carrier != p.UpstreamID) saved[p.ID] = st.carrier;
      next[p.ID] = std::move(st);
    }
    ports_ = std::move(next);
  }
  for (const auto& line : moves) common::Logf("{}", line);
  if (!changed) return false;
  if (auto r = store_.SetSetting(store::kSettingFailoverActive, common::ToJSON(saved)); !r) {
    common::Logf("[health] cannot save the ports' carriers: {}", r.error().Text());
  }
  return true;
}

// Copies everything under one lock, so the proxies and ports in a report belong to the same
// moment.
model::HealthReport HealthMonitor::Report() const {
  model::HealthReport rep;
  core::MutexLock l(mu_);
  rep.Config = cfg_;
  for (const auto& [id, s] : proxies_) {
    rep.Proxies.push_back(model::ProxyHealth{id, s.kind, s.name, s.status, s.latency,
                                             s.last_check_at, s.changed_at, s.last_error});
  }
  for (const auto& [id, p] : ports_) {
    auto n = port_numbers_.find(id);
    // Carriers loaded from the setting can be here before any port listing has supplied numbers;
    // such a port is reported as 0.
    rep.Ports.push_back(model::PortFailover{id, n == port_numbers_.end() ? 0 : n->second,
                                            p.carrier, p.moved_at});
  }
  // The map is in order of port ID; the report is put in order of port number.
  std::sort(rep.Ports.begin(), rep.Ports.end(),
            [](const auto& a, const auto& b) { return a.PortNumber < b.PortNumber; });
  return rep;
}

}  // namespace mihomo
