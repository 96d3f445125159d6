#include "mihomo/connstream.h"

#include <algorithm>
#include <thread>

#include "common/log.h"
#include "common/text.h"
#include "mihomo/feed_queue.h"
#include "mihomo/supervisor.h"

namespace mihomo {

namespace {

constexpr size_t kUpstream = 0, kResource = 1, kDirect = 2, kReject = 3, kUnknown = 4;

size_t RouteIndex(std::string_view r) {
  for (size_t i = 0; i < 5; ++i) {
    if (model::AllRoutes[i] == r) return i;
  }
  return kUnknown;
}

void AddRoute(model::RouteTotals& t, size_t route, int64_t up, int64_t down) {
  auto& b = t.Of(model::AllRoutes[route]);
  b.Up += up;
  b.Down += down;
}

bool PortLike(const std::string& s) { return s.size() >= 5 && s.starts_with("port-"); }

}  // namespace

std::string dominantRoute(const std::array<int64_t, 5>& bytes,
                          const std::array<int64_t, 5>& conns) {
  int64_t total = 0;
  for (auto b : bytes) total += b;
  const auto& by = total >= 1 ? bytes : conns;
  size_t best = 5;
  for (size_t i = 0; i < 5; ++i) {
    if (by[i] > 0 && (best == 5 || by[i] > by[best])) best = i;
  }
  return std::string(best == 5 ? model::kRouteUnknown : model::AllRoutes[best]);
}

ConnStream::ConnStream(const ApiClient* api, NowFn now, ConnStreamTimings t,
                       PortAttribution attribution)
    : api_(api), attribution_(attribution), now_(now ? std::move(now) : NowFn([] { return common::NowMs(); })), t_(t) {
  domainSinceMs_ = now_();
}

void ConnStream::Run(std::stop_token st) {
  if (api_ == nullptr) return;  // a stream fed only through HandleMessage
  auto delay = t_.reconnect_first;
  while (!st.stop_requested()) {
    core::Result<void> end;
    {
      FeedQueue<std::vector<ConnRaw>> q(4);
      std::thread feed([&] {
        q.Finish(api_->WatchConnections(
            core::Context{core::Context::Clock::time_point::max(), st}, q));
      });
      for (;;) {
        std::optional<std::vector<ConnRaw>> msg;
        auto ev = q.Wait(st, msg, end);
        if (ev == FeedQueue<std::vector<ConnRaw>>::Event::kMessage) {
          HandleMessage(std::move(*msg));
          delay = t_.reconnect_first;
          continue;
        }
        break;
      }
      feed.join();
    }
    if (st.stop_requested()) return;
    common::Logf("[mihomo/connstream] disconnected: {} — retry in {}",
                 end ? std::string("feed closed") : end.error().Text(),
                 common::FormatDuration(delay));
    if (!SleepFor(st, delay)) return;
    if (delay < t_.reconnect_cap) delay *= 2;
  }
}

void ConnStream::HandleMessage(std::vector<ConnRaw>&& msg) {
  last_frame_at_.store(now_());
  model::ConnSnapshot frame = convertSnapshot(std::move(msg));
  updateLive(frame);
  ch_.Push(std::move(frame));
}

model::ConnSnapshot ConnStream::convertSnapshot(std::vector<ConnRaw>&& msg) {
  model::ConnSnapshot f;
  f.At = now_();
  f.Entries.reserve(msg.size());
  for (auto& c : msg) {
    model::ConnEntry e;
    if (attribution_ == PortAttribution::kUserThenName && PortLike(c.Metadata.InboundUser)) {
      e.PortID = c.Metadata.InboundUser;
    } else if (PortLike(c.Metadata.InboundName)) {
      e.PortID = c.Metadata.InboundName;
    }
    e.ID = std::move(c.ID);
    e.Host = std::move(c.Metadata.Host);
    e.SniffHost = std::move(c.Metadata.SniffHost);
    e.Download = c.Download;
    e.Upload = c.Upload;
    e.Chains = std::move(c.Chains);
    e.Rule = std::move(c.Rule);
    e.RulePayload = std::move(c.RulePayload);
    f.Entries.push_back(std::move(e));
  }
  return f;
}

void ConnStream::HostAccum::addBytes(int64_t minute, int64_t u, int64_t d, size_t route) {
  up += u;
  down += d;
  routeBytes[route] += u + d;
  if (!buckets.empty() && buckets.back().minute == minute) {
    buckets.back().up += u;
    buckets.back().down += d;
  } else {
    buckets.push_back({minute, u, d});
  }
  while (!buckets.empty() && buckets.front().minute < minute - kBucketMinutes) buckets.pop_front();
}

void ConnStream::addRouteBucketLocked(int64_t minute, size_t route, int64_t up, int64_t down) {
  if (routeBuckets_.empty() || routeBuckets_.back().minute != minute) {
    routeBuckets_.push_back({minute, {}});
    while (!routeBuckets_.empty() && routeBuckets_.front().minute < minute - kBucketMinutes) {
      routeBuckets_.pop_front();
    }
  }
  AddRoute(routeBuckets_.back().totals, route, up, down);
}

model::RouteTotals ConnStream::windowRouteTotalsLocked(int64_t first_minute) const {
  model::RouteTotals t;
  for (const auto& b : routeBuckets_) {
    if (b.minute >= first_minute) t.AddTotals(b.totals);
  }
  return t;
}

void ConnStream::pruneHostStatsLocked() {
  if (hostStats_.size() <= kMaxHosts) return;
  // Removing the least recently seen hosts all at once gives the same result
  // as removing them one by one, in one pass instead of one scan per host.
  size_t excess = hostStats_.size() - kMaxHosts;
  std::vector<std::pair<int64_t, const std::string*>> seen;
  seen.reserve(hostStats_.size());
  for (const auto& [h, ha] : hostStats_) seen.emplace_back(ha.lastSeenMs, &h);
  std::nth_element(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(excess - 1), seen.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> victims;
  victims.reserve(excess);
  for (size_t i = 0; i < excess; ++i) victims.push_back(*seen[i].second);
  for (const auto& h : victims) hostStats_.erase(h);
}

void ConnStream::updateLive(const model::ConnSnapshot& frame) {
  core::MutexLock lk(mu_);
  const int64_t at = frame.At;
  const double x = prevAt_ > 0 && prevAt_ < at ? static_cast<double>(at - prevAt_) / 1000.0 : 0;
  const bool anyWatched = !watched_.empty();
  const int64_t minute = at / 60000;

  const uint64_t frameNo = ++frameNo_;
  std::map<std::string, model::PortLive> nextPerPort;
  std::unordered_map<std::string, ConnTrack> nextWatched;
  std::map<std::string, std::map<std::string, DomAccum>> dom;
  int64_t bypass = 0, total = 0, rejectN = 0;
  bool hostCreated = false;

  for (const auto& e : frame.Entries) {
    // Seen: present in the previous frame. Its counters are read before
    // this frame's values replace them.
    auto [slot, inserted] = prevBytes_.try_emplace(e.ID);
    const bool seen = !inserted && slot->second.frame == frameNo - 1;
    const ConnBytes before = slot->second.bytes;
    if (slot->second.frame != frameNo) {
      slot->second = {{e.Upload, e.Download}, frameNo};
    } else {
      slot->second.bytes = {e.Upload, e.Download};  // a repeated id: the last one wins
    }
    const size_t r = RouteIndex(e.Route());
    if (r == kReject) {
      ++rejectN;
      if (!seen) ++rejectTotal_;
    }
    int64_t up = 0, down = 0;
    if (x > 0 && seen) {
      up = std::max<int64_t>(0, e.Upload - before.up);
      down = std::max<int64_t>(0, e.Download - before.down);
    }
    const int64_t bytes = up + down;
    if (bytes > 0) {
      if (r == kDirect || r == kResource) {
        bypass += bytes;
        total += bytes;
      } else if (r == kUpstream) {
        total += bytes;
      }
    }
    const bool moved = up > 0 || down > 0;
    if (moved) {
      AddRoute(cumTotals_, r, up, down);
      AddRoute(domainCumTotals_, r, up, down);
      addRouteBucketLocked(minute, r, up, down);
    }
    const std::string& h = e.EffectiveHost();
    if (!h.empty()) {
      auto it = hostStats_.find(h);
      if (it == hostStats_.end() && moved) {
        it = hostStats_.emplace(h, HostAccum{}).first;
        hostCreated = true;
      }
      if (it != hostStats_.end()) {
        HostAccum& ha = it->second;
        ha.lastSeenMs = at;
        ha.lastRoute = model::AllRoutes[r];
        if (!e.Rule.empty()) {
          ha.rule = e.Rule;
          ha.rulePayload = e.RulePayload;
        }
        if (moved) ha.addBytes(minute, up, down, r);
      }
    }
    if (!e.PortID.empty() && anyWatched && !h.empty() && watched_.contains(e.PortID)) {
      nextWatched[e.ID] = ConnTrack{e.PortID, h, e.Upload, e.Download, r};
      DomAccum& d = dom[e.PortID][h];
      d.conns++;
      d.routeConns[r]++;
      if (bytes > 0) d.routeBytes[r] += bytes;
      if (up > 0) d.upBps += static_cast<int64_t>(static_cast<double>(up) / x);
      if (down > 0) d.downBps += static_cast<int64_t>(static_cast<double>(down) / x);
    }
    if (!e.PortID.empty()) {
      model::PortLive& pl = nextPerPort[e.PortID];
      pl.Connections++;
      pl.Active = true;
      if (up > 0) pl.UpBps += static_cast<int64_t>(static_cast<double>(up) / x);
      if (down > 0) pl.DownBps += static_cast<int64_t>(static_cast<double>(down) / x);
      if (moved) {
        ConnBytes& pt = portTotals_[e.PortID];
        pt.up += up;
        pt.down += down;
      }
    }
  }
  if (hostCreated) pruneHostStatsLocked();

  savedHist_[savedHistIx_] = {bypass, total};
  savedHistIx_ = (savedHistIx_ + 1) % kSavedFrames;
  int64_t sb = 0, st = 0;
  for (const auto& [b, t] : savedHist_) {
    sb += b;
    st += t;
  }
  savedRatio_ = st < 1 ? 0 : static_cast<double>(sb) / static_cast<double>(st);

  if (anyWatched) {
    std::vector<std::string> grown;
    for (const auto& [id, tr] : watchedConns_) {
      if (nextWatched.contains(id) || !watched_.contains(tr.portID)) continue;
      auto& hosts = portClosed_[tr.portID];
      auto [it, inserted] = hosts.try_emplace(tr.host);
      ClosedAccum& c = it->second;
      c.upBytes += tr.up;
      c.downBytes += tr.down;
      c.conns++;
      c.routeConns[tr.route]++;
      c.routeBytes[tr.route] += tr.up + tr.down;
      c.lastClosedMs = at;
      if (inserted) grown.push_back(tr.portID);
    }
    for (const auto& port : grown) {
      auto& hosts = portClosed_[port];
      while (hosts.size() > kMaxClosedHosts) {
        auto oldest = hosts.begin();
        for (auto it = hosts.begin(); it != hosts.end(); ++it) {
          if (it->second.lastClosedMs < oldest->second.lastClosedMs) oldest = it;
        }
        hosts.erase(oldest);
      }
    }
    portDomains_.clear();
    for (const auto& [port, n] : watched_) {
      auto& out = portDomains_[port];
      auto it = dom.find(port);
      if (it == dom.end()) continue;
      for (const auto& [h, d] : it->second) {
        out[h] = model::DomainLive{h, d.upBps, d.downBps, d.conns,
                                   dominantRoute(d.routeBytes, d.routeConns)};
      }
    }
  } else {
    portDomains_.clear();
  }

  perPort_ = std::move(nextPerPort);
  watchedConns_ = std::move(nextWatched);
  connCount_ = static_cast<int64_t>(frame.Entries.size());
  rejectConns_ = rejectN;
  if (x > 0) {
    bypassBps_ = static_cast<int64_t>(static_cast<double>(bypass) / x);
    upstreamBps_ = static_cast<int64_t>(static_cast<double>(total - bypass) / x);
  }
  // Connections missing from this frame are gone.
  std::erase_if(prevBytes_, [frameNo](const auto& kv) { return kv.second.frame != frameNo; });
  prevAt_ = at;
}

double ConnStream::SavedRatio() {
  core::MutexLock lk(mu_);
  return savedRatio_;
}

model::RouteTotals ConnStream::TrafficTotals() {
  core::MutexLock lk(mu_);
  return cumTotals_;
}

std::pair<std::map<std::string, model::PortLive>, int64_t> ConnStream::LivePorts() {
  core::MutexLock lk(mu_);
  auto out = perPort_;
  for (const auto& [port, b] : portTotals_) {
    auto& pl = out[port];
    pl.UpBytes += b.up;
    pl.DownBytes += b.down;
  }
  return {std::move(out), connCount_};
}

ConnStream::Extra ConnStream::LiveExtra() {
  core::MutexLock lk(mu_);
  return {rejectConns_, rejectTotal_, bypassBps_, upstreamBps_};
}

void ConnStream::WatchPort(const std::string& port) {
  core::MutexLock lk(mu_);
  watched_[port]++;
}

void ConnStream::UnwatchPort(const std::string& port) {
  core::MutexLock lk(mu_);
  auto it = watched_.find(port);
  if (it == watched_.end() || it->second < 2) {
    watched_.erase(port);
    portDomains_.erase(port);
    portClosed_.erase(port);
    return;
  }
  it->second--;
}

std::pair<std::vector<model::DomainLive>, model::PortLive> ConnStream::PortDomains(
    const std::string& port, int limit) {
  std::vector<model::DomainLive> out;
  model::PortLive pl;
  {
    core::MutexLock lk(mu_);
    if (auto it = portDomains_.find(port); it != portDomains_.end()) {
      for (const auto& [h, d] : it->second) out.push_back(d);
    }
    if (auto it = perPort_.find(port); it != perPort_.end()) pl = it->second;
    if (auto it = portTotals_.find(port); it != portTotals_.end()) {
      pl.UpBytes = it->second.up;
      pl.DownBytes = it->second.down;
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    int64_t ra = a.UpBps + a.DownBps, rb = b.UpBps + b.DownBps;
    if (ra != rb) return ra > rb;
    if (a.Connections != b.Connections) return a.Connections > b.Connections;
    return a.Host < b.Host;
  });
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.resize(static_cast<size_t>(limit));
  return {std::move(out), pl};
}

std::vector<model::DomainClosed> ConnStream::PortClosed(const std::string& port, int limit) {
  std::vector<model::DomainClosed> out;
  {
    core::MutexLock lk(mu_);
    if (auto it = portClosed_.find(port); it != portClosed_.end()) {
      for (const auto& [h, c] : it->second) {
        out.push_back({h, c.upBytes, c.downBytes, c.conns,
                       dominantRoute(c.routeBytes, c.routeConns), c.lastClosedMs});
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.LastClosedMs != b.LastClosedMs) return a.LastClosedMs > b.LastClosedMs;
    return a.Host < b.Host;
  });
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.resize(static_cast<size_t>(limit));
  return out;
}

model::DomainReport ConnStream::DomainStats(int64_t since_ms) {
  model::DomainReport rep;
  rep.SinceMs = since_ms;
  {
    core::MutexLock lk(mu_);
    rep.DataSinceMs = domainSinceMs_;
    int64_t first = since_ms > 0 ? since_ms / 60000 : 0;
    rep.Totals = since_ms > 0 ? windowRouteTotalsLocked(first) : domainCumTotals_;
    for (const auto& [h, ha] : hostStats_) {
      int64_t up = ha.up, down = ha.down;
      if (since_ms > 0) {
        up = down = 0;
        for (const auto& b : ha.buckets) {
          if (b.minute >= first) {
            up += b.up;
            down += b.down;
          }
        }
      }
      if (up == 0 && down == 0) continue;
      std::string route = dominantRoute(ha.routeBytes, RouteArr{});
      if (route == model::kRouteUnknown) {
        route = ha.lastRoute.empty() ? std::string(model::kRouteUnknown) : ha.lastRoute;
      }
      rep.Domains.push_back({h, up, down, route, ha.rule, ha.rulePayload, ha.lastSeenMs});
    }
  }
  std::sort(rep.Domains.begin(), rep.Domains.end(), [](const auto& a, const auto& b) {
    int64_t ta = a.UpBytes + a.DownBytes, tb = b.UpBytes + b.DownBytes;
    if (ta != tb) return ta > tb;
    return a.Host < b.Host;
  });
  return rep;
}

void ConnStream::ResetDomainStats() {
  core::MutexLock lk(mu_);
  hostStats_.clear();
  routeBuckets_.clear();
  domainCumTotals_ = {};
  domainSinceMs_ = now_();
}

}  // namespace mihomo
