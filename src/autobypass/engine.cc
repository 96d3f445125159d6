/*
 * Turns the core's connection frames into bypass records. Run takes frames from the queue and
 * hands each to tick, which reads the settings and rules and calls Process; Process updates the
 * counters and windows in state_ and returns the hosts over the limit. applyBypass then stores
 * each host, reloads the provider and closes its connections, in that order, so that reconnecting
 * clients meet the new rule. Between frames Run calls sweepExpired to remove records whose time is
 * up.
 */
#include "autobypass/engine.h"

#include <algorithm>

#include "common/log.h"
#include "common/net.h"
#include "common/text.h"
#include "hostmatch/hostmatch.h"
#include "model/pattern.h"
#include "metrics/instruments.h"

namespace autobypass {

namespace {

// One unit of rate here is a million bytes per second, so a threshold of 10 stands for 10,000,000
// bytes per second.
constexpr double kBytesPerMbps = 1000000.0;
constexpr const char* kProvider = "auto-bypass";

}  // namespace

bool globMatch(std::string_view pattern, std::string_view text) {
  return hostmatch::GlobMatch(pattern, text);
}

bool hostMatches(std::string_view pattern, std::string_view kind, std::string_view host) {
  std::string k(kind);
  if (k.empty()) k = model::DetectKind(pattern);
  if (k == model::kKindIPCIDR) {
    auto ip = common::ParseIP(host);
    // A host name cannot lie inside a network, so it is answered before the pattern is parsed.
    if (!ip) return false;
    std::string net(pattern);
    if (net.find('/') == std::string::npos) {
      net += net.find(':') == std::string::npos ? "/32" : "/128";
    }
    auto n = common::ParseCIDR(net);
    if (!n) return true;
    return n->Contains(*ip);
  }
  if (k != model::kKindDomain && k != model::kKindSuffix && k != model::kKindKeyword &&
      k != model::kKindWildcard && k != model::kKindRegex) {
    return true;
  }
  // The rule the configuration generator writes for this pattern, matched
  // the way the core matches it: a host the core keeps on the upstream must
  // never look unprotected here, or its connections would be closed again
  // on every frame.
  const model::CoreRule line = model::PatternRule(pattern, k);
  auto rule = hostmatch::Rule::Make(line.type, line.payload);
  if (!rule) return true;  // a rule that cannot be written protects every host
  return rule->Match(hostmatch::TrimDots(host));
}

// Works in a fixed order: counters to deltas, deltas into windows, old entries out, rates against
// the limit, then connection ids for the hosts that passed. Counters are kept up even while the
// feature is disabled, so switching it on does not count bytes downloaded before.
std::vector<BypassAction> Process(State& st, const std::vector<model::ConnEntry>& entries,
                                  int64_t now_ms, const std::vector<model::NeverBypassRule>& rules,
                                  const model::AutoBypassConfig& s) {
  const uint64_t frame = ++st.frame;
  std::vector<RawDelta> deltas;
  deltas.reserve(entries.size());
  for (const auto& e : entries) {
    const std::string_view host = e.EffectiveHost();
    auto it = st.prev.find(e.ID);
    const bool fresh = it == st.prev.end();
    // A new connection starts from a counter of 0, so its whole download becomes its first delta.
    // Frames are numbered from 1, which is how the first one is recognised below.
    if (fresh) it = st.prev.emplace(std::string(e.ID), State::Counter{}).first;
    const int64_t before = it->second.download;
    it->second.download = e.Download;
    it->second.seen = frame;
    // A connection not listed before opened since the last frame: all its
    // bytes are new. Only the first frame, with nothing before it to tell
    // new connections from old ones, counts none.
    if (!host.empty() && (!fresh || frame > 1) && e.Download - before > 0) {
      deltas.push_back({host, e.Download - before});
    }
  }
  // Connections missing from this frame are forgotten, which keeps the map as small as the frame.
  // An id that comes back later counts as new, from 0.
  std::erase_if(st.prev, [frame](const auto& kv) { return kv.second.seen != frame; });

  if (s.Enabled) {
    for (const auto& d : deltas) {
      auto it = st.hosts.find(d.host);
      if (it == st.hosts.end()) it = st.hosts.emplace(std::string(d.host), HostState{}).first;
      HostState& hs = it->second;
      // Deltas of one frame share a time stamp; one entry holds them all.
      if (!hs.window.empty() && hs.window.back().tsMs == now_ms) {
        hs.window.back().bytes += d.bytes;
      } else {
        hs.window.push_back({now_ms, d.bytes});
      }
      // The sum must equal the bytes held in the window at all times; merging, appending and
      // expiring each adjust both, so no rate needs a walk over the window.
      hs.sum += d.bytes;
    }
  }

  // An entry exactly at the cut stays: with a 10 s window at 100000 ms, one stamped 90000 is kept
  // and 89999 is dropped. Hosts left without entries are erased.
  const int64_t cut = now_ms - s.WindowSec * 1000;
  for (auto it = st.hosts.begin(); it != st.hosts.end();) {
    HostState& hs = it->second;
    while (!hs.window.empty() && hs.window.front().tsMs < cut) {
      hs.sum -= hs.window.front().bytes;
      hs.window.pop_front();
    }
    it = hs.window.empty() ? st.hosts.erase(it) : std::next(it);
  }

  std::vector<BypassAction> actions;
  // Returns after the windows were aged, so a disabled engine still drains them. It also keeps a
  // zero window from reaching the division below.
  if (!s.Enabled || s.WindowSec <= 0 || s.ThresholdMbps <= 0) return actions;
  const double limit = static_cast<double>(s.ThresholdMbps) * kBytesPerMbps;
  for (const auto& [host, hs] : st.hosts) {
    // Divides by the full window, even if the host has been active for less. With a 10 s window
    // and a threshold of 10, 150,000,000 bytes give a rate of 15 and trigger; 100,000,000 give
    // exactly 10 and do not.
    const double rate = static_cast<double>(hs.sum) / static_cast<double>(s.WindowSec);
    if (limit >= rate) continue;
    bool covered = false;
    for (const auto& r : rules) {
      if (hostMatches(r.Pattern, r.Kind, host)) {
        covered = true;
        break;
      }
    }
    if (!covered) actions.push_back({host, rate / kBytesPerMbps, {}});
  }
  if (actions.empty()) return actions;
  // The hosts come out of a hash map in no useful order. The binary search below needs them sorted
  // by host.
  std::sort(actions.begin(), actions.end(),
            [](const BypassAction& a, const BypassAction& b) { return a.host < b.host; });
  for (const auto& e : entries) {
    const std::string_view host = e.EffectiveHost();
    if (host.empty()) continue;
    auto it = std::lower_bound(actions.begin(), actions.end(), host,
                               [](const BypassAction& a, std::string_view h) { return a.host < h; });
    if (it == actions.end() || it->host != host) continue;
    if (e.Route() == model::kRouteDirect) continue;
    // A host can stay over the limit on earlier frames' bytes with no metered connection left in
    // this one; its action then carries an empty id list.
    it->connIDs.emplace_back(e.ID);
  }
  return actions;
}

Engine::Engine(contracts::Store& store, contracts::Mihomo& mh, config::Config cfg, EngineOptions opts,
               const core::Clock& clock)
    : store_(store), mh_(mh), cfg_(std::move(cfg)), opts_(std::move(opts)), clock_(clock) {}

// Builds a new deadline for each call, so a slow one does not use up the time of the next. Before
// Run sets stop_, the token is empty and never fires.
core::Context Engine::callContext() const {
  return core::Context::WithTimeout(opts_.call_timeout, stop_);
}

void Engine::Run(std::stop_token st) {
  stop_ = st;
  contracts::SnapshotQueue& frames = mh_.ConnSnapshots();
  auto next_sweep = clock_.Steady() + opts_.sweep_period;
  while (!st.stop_requested()) {
    // The sweep is checked before the queue, so a steady stream of frames cannot postpone it.
    if (clock_.Steady() >= next_sweep) {
      sweepExpired();
      next_sweep += opts_.sweep_period;
      // Missed sweeps are skipped, not made up. With a 5 minute period, a sweep due at 10:00 that
      // ends at 10:07 is followed by one at 10:12, not by one already overdue since 10:05.
      if (next_sweep < clock_.Steady()) next_sweep = clock_.Steady() + opts_.sweep_period;
      continue;
    }
    if (frames.Closed() && frames.Size() == 0) {
      // No frames will come any more: only the sweep is left to wait for.
      clock_.WaitUntil(next_sweep, st);
      continue;
    }
    if (auto frame = frames.PopUntil(clock_, next_sweep, st)) {
      tick(*frame, clock_.NowMs());
    }
  }
}

void Engine::tick(const model::ConnSnapshot& frame, int64_t now_ms) {
  // If the settings or rules cannot be read, the frame is dropped before Process touches the
  // counters, so its bytes show up in the next measured frame. Going on without the rules could
  // bypass a host they protect.
  auto settings = store_.GetAutoBypassConfig();
  if (!settings) {
    common::Logf("autobypass: get config: {}", settings.error().Text());
    return;
  }
  std::vector<model::NeverBypassRule> rules;
  if (settings->Enabled) {
    auto listed = store_.ListNeverBypass();
    if (!listed) {
      common::Logf("autobypass: list never-bypass: {}", listed.error().Text());
      return;
    }
    rules = std::move(*listed);
  }
  for (const auto& a : Process(state_, frame.Entries, now_ms, rules, *settings)) {
    applyBypass(a.host, a.connIDs, a.peakMbps, *settings);
  }
}

// Stores or renews the host's record. An existing record lends its id and pinned flag, so a
// renewal neither duplicates the host nor unpins it.
void Engine::applyBypass(const std::string& host, const std::vector<std::string>& ids,
                         double peak, const model::AutoBypassConfig& settings) {
  const auto t = clock_.Now();
  const int64_t ttl = settings.PinTtlHours > 0 ? settings.PinTtlHours : 24;
  model::AutoBypassedDomain rec;
  rec.Host = host;
  rec.Scope = "global";
  rec.PeakMbps = peak;
  rec.AddedAt = common::FormatRFC3339(t);
  rec.ExpiresAt = common::FormatRFC3339(t + std::chrono::hours(ttl));
  rec.Pinned = false;

  auto list = store_.ListAutoBypassed();
  if (!list) {
    common::Logf("autobypass: list auto-bypassed: {}", list.error().Text());
    return;
  }
  for (const auto& d : *list) {
    if (d.Host != host) continue;
    rec.ID = d.ID;
    rec.Pinned = d.Pinned;
    // A record that is still valid and has at least this peak needs no write or reload. With 20
    // stored, a peak of 15 just closes the connections, while 25 rewrites the record and extends
    // its expiry. The times are compared as text, which needs both in the same RFC 3339 form and
    // time zone.
    if (!(peak > d.PeakMbps) && d.ExpiresAt >= rec.AddedAt) {
      deleteHostConns(host, ids);
      return;
    }
    break;
  }
  if (auto up = store_.UpsertAutoBypassed(rec); !up) {
    common::Logf("autobypass: upsert {}: {}", host, up.error().Text());
    return;
  }
  metrics::Global().bypass_events.Add();
  // A failed reload does not stop the connections from being closed. A core that is not running is
  // not worth a log line.
  if (auto r = mh_.ReloadProvider(callContext(), kProvider);
      !r && !core::Is(r.error(), core::ErrKind::kMihomoNotRunning)) {
    common::Logf("autobypass: reload provider: {}", r.error().Text());
  }
  deleteHostConns(host, ids);
}

void Engine::deleteHostConns(const std::string&, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (auto r = mh_.DeleteConnection(callContext(), id);
        !r && !core::Is(r.error(), core::ErrKind::kMihomoNotRunning)) {
      common::Logf("autobypass: delete conn {}: {}", id, r.error().Text());
    }
  }
}

void Engine::sweepExpired() {
  auto list = store_.ListAutoBypassed();
  if (!list) {
    common::Logf("autobypass: sweep list: {}", list.error().Text());
    return;
  }
  const std::string now_text = common::FormatRFC3339(clock_.Now());
  int deleted = 0;
  for (const auto& d : *list) {
    // Pinned records and those without an expiry stay. Expiry is again a text comparison, and a
    // record expiring this very second is left for the next sweep.
    if (d.Pinned || d.ExpiresAt.empty() || !(d.ExpiresAt < now_text)) continue;
    if (auto r = store_.DeleteAutoBypassed(d.ID); !r) {
      common::Logf("autobypass: delete expired {} ({}): {}", d.Host, d.ID, r.error().Text());
      // One failed delete does not hold up the others; the record is still listed and gets another
      // try at the next sweep.
      continue;
    }
    ++deleted;
  }
  // One reload covers the whole sweep, and none happens when nothing was removed.
  if (deleted > 0) {
    if (auto r = mh_.ReloadProvider(callContext(), kProvider);
        !r && !core::Is(r.error(), core::ErrKind::kMihomoNotRunning)) {
      common::Logf("autobypass: reload provider after sweep: {}", r.error().Text());
    }
  }
}

}  // namespace autobypass
