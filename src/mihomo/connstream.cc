/*
 * Turns the core's connection frames and the edge's byte reports into live rates, running totals
 * by route and statistics by host and port. Run starts a feed thread that decodes frames into a
 * queue and passes each one through HandleEntries to updateLive, which compares its counters with
 * those of the frame before. AccountRelayed is the second source of bytes: with edge accounting
 * on, a connection that has a port gets its route and rates from the frames but its totals from
 * there, so no byte counts twice. Both writers and the getters work under mu_, and methods ending
 * in Locked expect it held.
 */
#include "mihomo/connstream.h"

#include <algorithm>
#include <ctime>
#include <thread>

#include "common/log.h"
#include "common/text.h"
#include "mihomo/feed_queue.h"
#include "mihomo/supervisor.h"

namespace mihomo {

namespace {

// Positions in model::AllRoutes and in the arrays kept per route, so they must follow its order;
// the assertion below checks only the last of them.
constexpr size_t kUpstream = 0, kResource = 1, kDirect = 2, kReject = 3, kUnknown = 4,
                 kUnattributed = 5;
static_assert(model::AllRoutes[kUnattributed] == model::kRouteUnattributed);

// A route that AllRoutes does not list becomes kUnknown, so the result can always be used as an
// index.
size_t routeIndex(std::string_view r) {
  for (size_t i = 0; i < model::kRouteCount; ++i) {
    if (model::AllRoutes[i] == r) return i;
  }
  return kUnknown;
}

void addRoute(model::RouteTotals& t, size_t route, int64_t up, int64_t down) {
  auto& b = t.Of(model::AllRoutes[route]);
  b.Up += up;
  b.Down += down;
}

}  // namespace

// Bytes decide as soon as there are any; before that the connection counts do. The comparison is
// strict, so a tie goes to the lower index: with 50 bytes each on routes 1 and 2 the answer is
// route 1. All zeros give kRouteUnknown.
std::string dominantRoute(const RouteCounts& bytes, const RouteCounts& conns) {
  int64_t total = 0;
  for (auto b : bytes) total += b;
  const auto& by = total >= 1 ? bytes : conns;
  constexpr size_t kNone = model::kRouteCount;
  size_t best = kNone;
  for (size_t i = 0; i < kNone; ++i) {
    if (by[i] > 0 && (best == kNone || by[i] > by[best])) best = i;
  }
  return std::string(best == kNone ? model::kRouteUnknown : model::AllRoutes[best]);
}

// startedMs_ later serves as the reset time of ports that were never reset, while domainSinceMs_
// moves with each ResetDomainStats.
ConnStream::ConnStream(const ApiClient* api, const core::Clock& clock, ConnStreamTimings t,
                       PortAttribution attribution)
    : api_(api),
      attribution_(attribution),
      clock_(clock),
      t_(t),
      startedMs_(clock_.NowMs()) {
  domainSinceMs_ = clock_.NowMs();
}

// Blocks until `st` asks it to stop. Each pass of the loop is one attempt at the feed, with a
// queue and a thread of its own, so nothing left from a broken feed reaches the next one.
void ConnStream::Run(std::stop_token st) {
  if (api_ == nullptr) return;  // a stream fed only through HandleEntries
  auto delay = t_.reconnect_first;
  while (!st.stop_requested()) {
    core::Result<void> end;
    {
      using Queue = FeedQueue<model::ConnSnapshot>;
      Queue q(4);
      // The thread holds `q` and `this` by reference, so it has to be joined before the block ends
      // and the queue goes away. Its context has no deadline; only the stop token ends the watch
      // early.
      std::thread feed([&] {
        q.Finish(api_->WatchConnections(
            core::Context{core::Context::Clock::time_point::max(), st}, attribution_, q));
      });
      for (;;) {
        std::optional<model::ConnSnapshot> msg;
        auto ev = q.Wait(st, msg, end);
        if (ev == Queue::Event::kMessage) {
          HandleEntries(std::move(*msg));
          // One received message is enough to bring the delay back to its first value, so only
          // attempts that deliver nothing lengthen the wait.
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
    if (!clock_.WaitFor(delay, st)) return;
    // The cap is tested before doubling: with a cap of 30 s, a delay of 16 s still becomes 32 s
    // and then stays there.
    if (delay < t_.reconnect_cap) delay *= 2;
  }
}

// Overwrites the frame's time with the local clock; all rates and minute buckets are computed from
// this arrival time.
void ConnStream::HandleEntries(model::ConnSnapshot&& frame) {
  last_frame_at_.store(clock_.NowMs());
  frame.At = clock_.NowMs();
  publish(std::move(frame));
}

// The order matters: Push comes last because it gives the frame away. The observer runs after
// updateLive has released mu_, so it may call the getters without blocking itself.
void ConnStream::publish(model::ConnSnapshot&& frame) {
  updateLive(frame);
  if (observer_) observer_(frame);
  ch_.Push(std::move(frame));
}

// Only the newest bucket is compared, as minutes are expected in rising order. Buckets from
// `minute` - kBucketMinutes up to `minute` stay, both ends included; older ones fall off the
// front, though their bytes remain in `up`, `down` and routeBytes.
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

// The same minute buckets for all hosts together. Old ones are dropped only when a new minute
// opens, and the bucket just added keeps the queue from running empty.
void ConnStream::addRouteBucketLocked(int64_t minute, size_t route, int64_t up, int64_t down) {
  if (routeBuckets_.empty() || routeBuckets_.back().minute != minute) {
    routeBuckets_.push_back({minute, {}});
    while (!routeBuckets_.empty() && routeBuckets_.front().minute < minute - kBucketMinutes) {
      routeBuckets_.pop_front();
    }
  }
  addRoute(routeBuckets_.back().totals, route, up, down);
}

// Sums whole buckets, the one of `first_minute` included; it can reach back no further than the
// buckets that are still kept.
model::RouteTotals ConnStream::windowRouteTotalsLocked(int64_t first_minute) const {
  model::RouteTotals t;
  for (const auto& b : routeBuckets_) {
    if (b.minute >= first_minute) t.AddTotals(b.totals);
  }
  return t;
}

// Removes the least recently touched hosts until kMaxHosts remain. The list holds pointers to the
// map's own keys, so the key is looked up through the pointer before its record is erased.
// updateLive calls this once after its loop, so the map may exceed the limit while a frame is
// being read.
void ConnStream::pruneHostStatsLocked() {
  while (hostStats_.size() > kMaxHosts && !hostLru_.empty()) {
    auto it = hostStats_.find(*hostLru_.front());
    hostLru_.pop_front();
    if (it != hostStats_.end()) hostStats_.erase(it);
  }
}

// Finds or creates the host's record and makes it the most recently used one, which keeps it
// furthest from pruning.
ConnStream::HostAccum& ConnStream::touchHostLocked(std::string_view host, bool& created) {
  auto it = hostStats_.find(host);
  created = it == hostStats_.end();
  if (created) {
    it = hostStats_.emplace(std::string(host), HostAccum{}).first;
    // The list entry points at the key inside the map, so a record may only be erased together
    // with its list entry.
    it->second.lru = hostLru_.insert(hostLru_.end(), &it->first);
  } else {
    // Splicing moves the existing node, so the iterator stored in the record stays valid.
    hostLru_.splice(hostLru_.end(), hostLru_, it->second.lru);
  }
  return it->second;
}

namespace {

// Lower-case hexadecimal digits by byte; -1 for any other byte. Upper-case
// ids are rare and stay with the text map, as they are different ids.
constexpr std::array<int8_t, 256> kHex = [] {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<size_t>(c)] = static_cast<int8_t>(c - 'a' + 10);
  return t;
}();

// Packs `n` hexadecimal digits from `p` onto `w`; false on any other byte.
bool packHex(const char* p, int n, uint64_t& w) {
  // Collects every looked-up value by OR. Valid digits are 0 to 15 and leave it non-negative,
  // while a single -1 sets the sign bit for good, so one test after the loop replaces a test per
  // character. The digits "7f" packed onto 0 give 7, then 7 * 16 + 15 = 127.
  int bad = 0;
  for (int i = 0; i < n; ++i) {
    const int d = kHex[static_cast<unsigned char>(p[i])];
    bad |= d;
    w = (w << 4) | static_cast<uint64_t>(d & 0xF);
  }
  return bad >= 0;
}

// The 128 bits of an id in lower-case UUID text form (8-4-4-4-12
// hexadecimal digits), or false for any other id.
bool packUUID(std::string_view id, uint64_t& hi, uint64_t& lo) {
  // The length is tested first, which keeps the fixed positions read here and below within the
  // text.
  if (id.size() != 36 || id[8] != '-' || id[13] != '-' || id[18] != '-' || id[23] != '-') {
    return false;
  }
  const char* p = id.data();
  uint64_t a = 0, b = 0;
  // The offsets 9, 14, 19 and 24 step over the dashes. Digits 8 + 4 + 4 fill the 64 bits of `a`
  // and 4 + 12 those of `b`; the caller's variables are written only once all five groups are
  // good.
  if (!packHex(p, 8, a) || !packHex(p + 9, 4, a) || !packHex(p + 14, 4, a) ||
      !packHex(p + 19, 4, b) || !packHex(p + 24, 12, b)) {
    return false;
  }
  hi = a;
  lo = b;
  return true;
}

}  // namespace

// Packs the id of entry `i` and asks for its table slot ahead of use. An id in another form gives
// an unpacked key, which sends connDeltaLocked to the text map; an index past the end gives one
// that is never used.
ConnStream::IdKey ConnStream::prefetchSlotLocked(const model::ConnSnapshot& frame, size_t i) const {
  IdKey k;
  if (i < frame.Entries.size() && packUUID(frame.Entries[i].ID, k.hi, k.lo)) {
    k.packed = true;
    prevBytes_.Prefetch(k.hi, k.lo);
  }
  return k;
}

ConnStream::FrameTally ConnStream::beginFrameLocked(int64_t at) {
  FrameTally f;
  f.at = at;
  // Zero seconds means that nothing can be counted: there is no earlier frame, or the clock did
  // not move forward. Times of 10000 and 11500 ms give 1.5.
  f.secs = prevAt_ > 0 && prevAt_ < at ? static_cast<double>(at - prevAt_) / 1000.0 : 0;
  f.minute = at / 60000;
  f.frameNo = ++frameNo_;
  f.anyWatched = !watched_.empty();
  return f;
}

// The core's counters are cumulative. A connection listed in the previous
// frame moved the difference; one that was not listed opened since then, so
// all its bytes are new. Only the very first frame, with nothing before it
// to tell new connections from old ones, counts nothing.
ConnStream::Delta ConnStream::connDeltaLocked(const model::ConnEntry& e, const IdKey& key,
                                              const FrameTally& f) {
  // The old counters and frame number are copied out before this frame's values replace them, in
  // the table and in the text map alike. The new values are stored even when the frame counts
  // nothing, so the next one has something to compare with.
  ConnBytes before;
  uint64_t last = 0;  // the frame that listed it before this one
  bool inserted = false;
  if (key.packed) {
    ConnTable::Slot& s = prevBytes_.Find(key.hi, key.lo, f.frameNo, inserted);
    before = {s.up, s.down};
    last = s.frame;
    s.up = e.Upload;
    s.down = e.Download;
    s.frame = f.frameNo;
  } else {
    auto it = prevBytesText_.find(e.ID);
    inserted = it == prevBytesText_.end();
    if (inserted) it = prevBytesText_.emplace(std::string(e.ID), PrevBytes{}).first;
    before = it->second.bytes;
    last = it->second.frame;
    it->second = {{e.Upload, e.Download}, f.frameNo};
  }
  // A repeated id in one frame: the last one wins and none counts twice.
  const bool seen = !inserted && last == f.frameNo - 1;
  Delta d;
  // Set even when f.secs is 0, so rejected connections listed in the very first frame do enter
  // rejectTotal_ although their bytes do not count.
  d.fresh = inserted;
  // In frame 7, an id last listed in frame 6 counts its difference: 500 then 800 bytes give 300.
  // If its last frame is already 7 it is a repeat and gives 0. A counter that went down also gives
  // 0, never a negative amount.
  if (f.secs > 0 && (seen || d.fresh)) {
    d.up = std::max<int64_t>(0, e.Upload - before.up);
    d.down = std::max<int64_t>(0, e.Download - before.down);
  }
  return d;
}

// `cumulative` is false for connections whose bytes the edge reports: they still shape the saved
// ratio and the current rates, but not the running totals.
void ConnStream::countRouteLocked(size_t r, const Delta& d, FrameTally& f, bool cumulative) {
  if (r == kReject) {
    ++f.rejects;
    if (d.fresh) ++rejectTotal_;
  }
  const int64_t bytes = d.up + d.down;
  // Only direct, resource and upstream bytes enter f.total, so rejected and unknown traffic does
  // not dilute the saved ratio.
  if (bytes > 0) {
    if (r == kDirect || r == kResource) {
      f.bypass += bytes;
      f.total += bytes;
    } else if (r == kUpstream) {
      f.total += bytes;
    }
  }
  if (cumulative && d.moved()) {
    addRoute(cumTotals_, r, d.up, d.down);
    addRoute(domainCumTotals_, r, d.up, d.down);
    addRouteBucketLocked(f.minute, r, d.up, d.down);
  }
}

void ConnStream::countHostLocked(const model::ConnEntry& e, size_t r, const Delta& d,
                                 FrameTally& f) {
  const std::string_view h = e.StatsHost();
  if (h.empty()) return;
  // An idle connection does not create a host record, but it does refresh one that exists.
  if (!d.moved() && !hostStats_.contains(h)) return;
  bool created = false;
  HostAccum& ha = touchHostLocked(h, created);
  if (created) f.hostCreated = true;
  ha.lastSeenMs = f.at;
  ha.lastRoute = static_cast<int8_t>(r);
  // A connection without a rule leaves the last known rule in place. The payload changes only
  // along with a rule, so the two stay a pair.
  if (!e.Rule.empty()) {
    if (ha.rule != e.Rule) ha.rule = e.Rule;
    if (ha.rulePayload != e.RulePayload) ha.rulePayload = e.RulePayload;
  }
  if (d.moved()) ha.addBytes(f.minute, d.up, d.down, r);
}

// Gathers a watched port's connections by host for publishDomainsLocked, and remembers each one's
// counters so that closeGoneLocked can report it once it disappears.
void ConnStream::countWatchedLocked(const model::ConnEntry& e, size_t r, const Delta& d,
                                    FrameTally& f, bool relayed) {
  const std::string_view h = e.StatsHost();
  if (e.PortID.empty() || h.empty() || !watched_.contains(e.PortID)) return;
  // A relayed connection's closing is reported by the edge, with its bytes.
  if (!relayed) {
    f.watchedConns[std::string(e.ID)] =
        ConnTrack{std::string(e.PortID), std::string(h), e.Upload, e.Download, r};
  }
  // Looked up before inserting, so the key is copied into a string only for the first connection
  // of a port or host.
  auto port = f.dom.find(e.PortID);
  if (port == f.dom.end()) port = f.dom.emplace(std::string(e.PortID), decltype(port->second){}).first;
  auto host = port->second.find(h);
  if (host == port->second.end()) host = port->second.emplace(std::string(h), DomAccum{}).first;
  DomAccum& a = host->second;
  a.conns++;
  a.routeConns[r]++;
  if (d.up + d.down > 0) a.routeBytes[r] += d.up + d.down;
  // The division is sound because connDeltaLocked yields no bytes when f.secs is 0. Each
  // connection's rate is cut to a whole number before adding: 1500 bytes in 2 s add 750.
  if (d.up > 0) a.upBps += static_cast<int64_t>(static_cast<double>(d.up) / f.secs);
  if (d.down > 0) a.downBps += static_cast<int64_t>(static_cast<double>(d.down) / f.secs);
}

// Rates and the connection count include relayed connections; `moved`, which feeds the port's
// totals, leaves them out because countRelayedLocked adds those bytes.
void ConnStream::countPort(const model::ConnEntry& e, const Delta& d, FrameTally& f,
                           bool cumulative) {
  if (e.PortID.empty()) return;
  PortTally& p = f.ports[e.PortID];
  p.live.Connections++;
  p.live.Active = true;
  if (d.up > 0) p.live.UpBps += static_cast<int64_t>(static_cast<double>(d.up) / f.secs);
  if (d.down > 0) p.live.DownBps += static_cast<int64_t>(static_cast<double>(d.down) / f.secs);
  if (cumulative) {
    p.moved.up += d.up;
    p.moved.down += d.down;
  }
}

// Replaces the oldest of the last kSavedFrames samples and divides the sums, so busy frames weigh
// more than quiet ones. Samples of 300 bypassed out of 400 and 0 out of 600 give 0.3, not the
// 0.375 that averaging the two ratios would give.
void ConnStream::saveRatioLocked(const FrameTally& f) {
  savedHist_[savedHistIx_] = {f.bypass, f.total};
  savedHistIx_ = (savedHistIx_ + 1) % kSavedFrames;
  int64_t sb = 0, st = 0;
  for (const auto& [b, t] : savedHist_) {
    sb += b;
    st += t;
  }
  savedRatio_ = st < 1 ? 0 : static_cast<double>(sb) / static_cast<double>(st);
}

// Connections of watched ports that the frame no longer lists have closed:
// their last counters go to the port's closed hosts.
void ConnStream::closeGoneLocked(const FrameTally& f) {
  // watchedConns_ still holds the previous frame here, so this must run before finishFrameLocked
  // replaces it. Ports no longer watched are skipped, as closedHostLocked would otherwise create
  // their list again.
  for (const auto& [id, tr] : watchedConns_) {
    if (f.watchedConns.contains(id) || !watched_.contains(tr.portID)) continue;
    ClosedAccum& c = closedHostLocked(tr.portID, tr.host);
    // These are the connection's whole counters as last listed, not differences: 900 up and 4000
    // down add 4900 to its route.
    c.upBytes += tr.up;
    c.downBytes += tr.down;
    c.conns++;
    c.routeConns[tr.route]++;
    c.routeBytes[tr.route] += tr.up + tr.down;
    c.lastClosedMs = f.at;
  }
}

// Returns the host's record as the port's most recently closed one, creating it if needed.
ConnStream::ClosedAccum& ConnStream::closedHostLocked(const std::string& port,
                                                      std::string_view host) {
  ClosedHosts& ch = portClosed_[port];
  auto it = ch.byHost.find(host);
  if (it != ch.byHost.end()) {
    ch.lru.splice(ch.lru.end(), ch.lru, it->second.lru);
    return it->second;
  }
  // One host makes room before the new one goes in, so a port never holds more than
  // kMaxClosedHosts. As with hostLru_, the pointer is read before the record that owns the key is
  // erased.
  if (ch.byHost.size() >= kMaxClosedHosts && !ch.lru.empty()) {
    auto oldest = ch.byHost.find(*ch.lru.front());
    ch.lru.pop_front();
    if (oldest != ch.byHost.end()) ch.byHost.erase(oldest);
  }
  it = ch.byHost.emplace(std::string(host), ClosedAccum{}).first;
  it->second.lru = ch.lru.insert(ch.lru.end(), &it->first);
  return it->second;
}

// Rebuilt from nothing for each frame. A watched port without connections gets an empty map, so
// its old rates do not linger.
void ConnStream::publishDomainsLocked(const FrameTally& f) {
  portDomains_.clear();
  for (const auto& [port, n] : watched_) {
    auto& out = portDomains_[port];
    auto it = f.dom.find(port);
    if (it == f.dom.end()) continue;
    for (const auto& [h, d] : it->second) {
      out[h] = model::DomainLive{h, d.upBps, d.downBps, d.conns,
                                 dominantRoute(d.routeBytes, d.routeConns)};
    }
  }
}

// Must come last in a frame, since it overwrites the previous frame's state that the steps before
// it compare against.
void ConnStream::finishFrameLocked(FrameTally& f, size_t entries) {
  // The live figures cover this frame alone, while portTotals_ keeps the bytes of ports that have
  // no connection left.
  perPort_.clear();
  for (const auto& [port, p] : f.ports) {
    perPort_.emplace(std::string(port), p.live);
    if (p.moved.up > 0 || p.moved.down > 0) {
      ConnBytes& pt = portTotals_[std::string(port)];
      pt.up += p.moved.up;
      pt.down += p.moved.down;
    }
  }
  watchedConns_ = std::move(f.watchedConns);
  connCount_ = static_cast<int64_t>(entries);
  rejectConns_ = f.rejects;
  // Without a time span there is no rate to compute, so the earlier ones stay.
  if (f.secs > 0) {
    bypassBps_ = static_cast<int64_t>(static_cast<double>(f.bypass) / f.secs);
    upstreamBps_ = static_cast<int64_t>(static_cast<double>(f.total - f.bypass) / f.secs);
  }
  // Connections missing from this frame are gone.
  const uint64_t frameNo = f.frameNo;
  prevBytes_.Trim(frameNo, entries);
  if (!prevBytesText_.empty()) {
    std::erase_if(prevBytesText_, [frameNo](const auto& kv) { return kv.second.frame != frameNo; });
  }
  prevAt_ = f.at;
}

// Compares the growth of the core's own totals with the bytes counted per connection and books the
// excess as unattributed, such as the traffic of connections that opened and closed between two
// frames.
void ConnStream::reconcileLocked(const model::ConnSnapshot& frame, const FrameTally& f) {
  // The edge counts its connections itself, and the core's counters also
  // hold its own traffic towards the upstreams.
  if (edgeAccounting_ || frame.UploadTotal < 0 || frame.DownloadTotal < 0) return;
  CoreCounters& c = coreCounters_;
  // The first usable frame only sets the starting point; what the core moved before it is not
  // counted.
  if (!c.known) {
    c = {true, frame.UploadTotal, frame.DownloadTotal, 0, 0};
    return;
  }
  // A frame that counted nothing per connection leaves the difference to
  // the next one, which then shows those bytes as unattributed.
  if (f.secs <= 0) return;
  // The core's counters start again from zero when it restarts; its new
  // connections are all counted in full.
  const bool restarted = frame.UploadTotal < c.up || frame.DownloadTotal < c.down;
  if (restarted) c.creditUp = c.creditDown = 0;
  auto gap = [restarted](int64_t total, int64_t before, int64_t seen, int64_t& credit) {
    // Totals going from 1000 to 1600 with 500 seen leave 100 unattributed. After a restart the new
    // total is itself the growth.
    const int64_t g = (restarted ? total : total - before) - seen + credit;
    // When the connections showed more than the total grew, the shortfall is carried into the next
    // frame, and only that one. A gap of -50 counts 0 now; if 200 bytes follow with 120 seen, the
    // next gap is 200 - 120 - 50 = 30 and the credit is used up.
    credit = g < 0 && credit == 0 ? g : 0;
    return std::max<int64_t>(0, g);
  };
  const int64_t up = gap(frame.UploadTotal, c.up, f.seenUp, c.creditUp);
  const int64_t down = gap(frame.DownloadTotal, c.down, f.seenDown, c.creditDown);
  c.up = frame.UploadTotal;
  c.down = frame.DownloadTotal;
  if (up == 0 && down == 0) return;
  addRoute(cumTotals_, kUnattributed, up, down);
  addRoute(domainCumTotals_, kUnattributed, up, down);
  addRouteBucketLocked(f.minute, kUnattributed, up, down);
  // No port is known for them: under the empty key, as other bytes no
  // port claims.
  addRoute(portRouteTotals_[std::string()], kUnattributed, up, down);
}

// One lock covers the whole frame, so getters never see half of it. The steps after the loop
// depend on its tallies and run in a fixed order.
void ConnStream::updateLive(const model::ConnSnapshot& frame) {
  core::MutexLock lk(mu_);
  FrameTally f = beginFrameLocked(frame.At);
  // The counters' table is far larger than the caches at many connections:
  // ask for an entry's slot a few entries before it is needed.
  // The keys wait in a ring until their entries come.
  constexpr size_t kAhead = 8;
  std::array<IdKey, kAhead> keys;
  for (size_t i = 0; i < kAhead; ++i) keys[i] = prefetchSlotLocked(frame, i);
  // Only the count starts over; the records stay, so their strings keep their memory for the next
  // frame. Entries beyond nativeCount_ are leftovers and must not be read.
  nativeCount_ = 0;
  for (size_t i = 0; i < frame.Entries.size(); ++i) {
    // The key is taken before its place in the ring is reused: entry 3 reads place 3, which then
    // receives the key of entry 11.
    const IdKey key = keys[i % kAhead];
    keys[i % kAhead] = prefetchSlotLocked(frame, i + kAhead);
    const model::ConnEntry& e = frame.Entries[i];
    const Delta d = connDeltaLocked(e, key, f);
    const size_t r = routeIndex(e.Route());
    // The edge counts the bytes of the connections it relays itself; the
    // frame gives their routes and the live rates.
    const bool relayed = edgeAccounting_ && !e.PortID.empty();
    if (relayed) noteCoreSeenLocked(e, r, f.frameNo);
    if (!edgeAccounting_ && !e.PortID.empty()) {
      if (nativeCount_ == nativeConns_.size()) nativeConns_.emplace_back();
      NativeConn& c = nativeConns_[nativeCount_++];
      c.port.assign(e.PortID);
      c.id.assign(e.ID);
      c.route = static_cast<uint8_t>(r);
    }
    if (!relayed && d.moved() && !e.PortID.empty()) {
      addPortRouteLocked(e.PortID, r, d.up, d.down, f.at);
    }
    countRouteLocked(r, d, f, !relayed);
    // Only bytes that enter the totals from this frame count as seen; reconcileLocked sets them
    // against the core's own figures.
    if (!relayed) {
      f.seenUp += d.up;
      f.seenDown += d.down;
    }
    // A relayed connection passes a zero difference, which refreshes the host's time, route and
    // rule without adding bytes.
    countHostLocked(e, r, relayed ? Delta{0, 0, d.fresh} : d, f);
    if (f.anyWatched) countWatchedLocked(e, r, d, f, relayed);
    // Bytes no port claims still count, under the empty key.
    if (e.PortID.empty() && d.moved()) addRoute(portRouteTotals_[std::string()], r, d.up, d.down);
    countPort(e, d, f, !relayed);
  }
  if (edgeAccounting_) expireRelayedLocked(f.at);
  reconcileLocked(frame, f);
  if (f.hostCreated) pruneHostStatsLocked();
  saveRatioLocked(f);
  if (f.anyWatched) {
    closeGoneLocked(f);
    publishDomainsLocked(f);
  } else {
    portDomains_.clear();
  }
  finishFrameLocked(f, frame.Entries.size());
}

// Files what the core says about a connection under its source port, the number by which
// AccountRelayed looks it up. Port 0 means that none was read. Texts are assigned only when they
// differ, as most repeat from frame to frame.
void ConnStream::noteCoreSeenLocked(const model::ConnEntry& e, size_t route, uint64_t frame) {
  if (e.SourcePort == 0) return;
  CoreSeen& c = coreBySource_[e.SourcePort];
  if (c.port != e.PortID) c.port.assign(e.PortID);
  // The edge names the destination as the client gave it: a name or an
  // address (which the core's sniffer may have named since).
  if (c.host != e.Host) c.host.assign(e.Host);
  if (c.ip != e.DestinationIP) c.ip.assign(e.DestinationIP);
  if (c.rule != e.Rule) c.rule.assign(e.Rule);
  if (c.rulePayload != e.RulePayload) c.rulePayload.assign(e.RulePayload);
  if (c.id != e.ID) c.id.assign(e.ID);
  c.route = static_cast<uint8_t>(route);
  c.frame = frame;
}

// An empty `route` matches every route. Without edge accounting the ids come from the latest
// frame; with it, from what the core listed by source port.
std::vector<std::string> ConnStream::PortConnectionIDs(std::string_view port,
                                                       std::string_view route) {
  std::vector<std::string> out;
  auto onRoute = [route](uint8_t r) {
    return r < model::kRouteCount && (route.empty() || model::AllRoutes[r] == route);
  };
  core::MutexLock lk(mu_);
  if (!edgeAccounting_) {
    for (size_t i = 0; i < nativeCount_; ++i) {
      const NativeConn& c = nativeConns_[i];
      if (c.port == port && onRoute(c.route)) out.push_back(c.id);
    }
    return out;
  }
  // A connection still qualifies if the latest frame or the one before it listed it: at frame 20,
  // those marked 19 or 20. Adding on the left avoids an unsigned subtraction that could wrap at
  // the start.
  for (const auto& [source, c] : coreBySource_) {
    if (c.frame + 1 >= frameNo_ && c.port == port && onRoute(c.route)) out.push_back(c.id);
  }
  return out;
}

// Edge connections that stopped reporting (their closing report was lost to
// a full queue) are forgotten after a while; bytes still waiting for a route
// count as unattributed then. Listed connections the core has not shown for
// a few frames have closed.
void ConnStream::expireRelayedLocked(int64_t at) {
  const uint64_t frame = frameNo_;
  std::erase_if(coreBySource_,
                [frame](const auto& kv) { return kv.second.frame + kCoreSeenFrames < frame; });
  // One minute and ten minutes. Listed connections are cleared at each call, but idle relays only
  // once a minute, so one may stay almost a minute beyond its ten.
  constexpr int64_t kSweepMs = 60000, kIdleMs = 600000;
  if (at - relayedSweptAt_ < kSweepMs) return;
  relayedSweptAt_ = at;
  for (auto it = openRelays_.begin(); it != openRelays_.end();) {
    if (at - it->second.lastMs < kIdleMs) {
      ++it;
      continue;
    }
    if (it->second.up > 0 || it->second.down > 0) {
      addRoute(cumTotals_, kUnattributed, it->second.up, it->second.down);
      addRoute(domainCumTotals_, kUnattributed, it->second.up, it->second.down);
      addRouteBucketLocked(at / 60000, kUnattributed, it->second.up, it->second.down);
    }
    it = openRelays_.erase(it);
  }
}

// The edge's counterpart to the counting done per frame entry. `up` and `down` are the bytes to
// add now, including any that were waiting, while r.total_up and r.total_down cover the
// connection's whole life and serve only its closing record.
void ConnStream::countRelayedLocked(const RelayedBytes& r, size_t route, const CoreSeen* seen,
                                    int64_t up, int64_t down, int64_t at) {
  const int64_t minute = at / 60000;
  if (up > 0 || down > 0) {
    addRoute(cumTotals_, route, up, down);
    addRoute(domainCumTotals_, route, up, down);
    addRouteBucketLocked(minute, route, up, down);
    if (!r.port_id.empty()) {
      ConnBytes& pt = portTotals_[r.port_id];
      pt.up += up;
      pt.down += down;
      addPortRouteLocked(r.port_id, route, up, down, at);
    }
  }
  // The same rule as in countHostLocked: a report without bytes refreshes a known host but does
  // not create one.
  if (!r.host.empty() && (up > 0 || down > 0 || hostStats_.contains(r.host))) {
    bool created = false;
    HostAccum& ha = touchHostLocked(r.host, created);
    ha.lastSeenMs = at;
    ha.lastRoute = static_cast<int8_t>(route);
    if (seen != nullptr && !seen->rule.empty()) {
      if (ha.rule != seen->rule) ha.rule = seen->rule;
      if (ha.rulePayload != seen->rulePayload) ha.rulePayload = seen->rulePayload;
    }
    if (up > 0 || down > 0) ha.addBytes(minute, up, down, route);
    if (created) pruneHostStatsLocked();
  }
  if (r.closed && !r.port_id.empty() && !r.host.empty() && watched_.contains(r.port_id)) {
    ClosedAccum& c = closedHostLocked(r.port_id, r.host);
    c.upBytes += r.total_up;
    c.downBytes += r.total_down;
    c.conns++;
    c.routeConns[route]++;
    c.routeBytes[route] += r.total_up + r.total_down;
    c.lastClosedMs = at;
  }
}

// Returns one route name per report, in the order of the batch. The route comes from the core's
// listing if there is one, else from an earlier report of the connection, and at closing from the
// rules. Until it is known the bytes wait in openRelays_ and the answer is unattributed.
std::vector<std::string> ConnStream::AccountRelayed(std::span<const RelayedBytes> batch) {
  std::vector<std::string> routes;
  routes.reserve(batch.size());
  core::MutexLock lk(mu_);
  const int64_t at = clock_.NowMs();
  for (const RelayedBytes& r : batch) {
    // The core's own report of this connection, when it listed it.
    const CoreSeen* seen = nullptr;
    // A source port can pass to another connection, so the port identity and the destination, as
    // name or address, must match as well.
    if (r.core_port != 0) {
      auto it = coreBySource_.find(r.core_port);
      if (it != coreBySource_.end() && it->second.port == r.port_id &&
          (it->second.host == r.host || it->second.ip == r.host)) {
        seen = &it->second;
      }
    }
    auto open = openRelays_.find(r.conn_id);
    int64_t up = r.up, down = r.down;
    int route = seen != nullptr ? seen->route : -1;
    if (open != openRelays_.end()) {
      if (route < 0) route = open->second.route;
      if (route >= 0) {
        // Taking the waiting bytes sets them to zero, so they count once: 700 waiting and 300
        // reported now add 1000 to the route just learned.
        up += std::exchange(open->second.up, 0);
        down += std::exchange(open->second.down, 0);
        open->second.route = static_cast<int8_t>(route);
      }
    }
    if (route < 0 && !r.closed) {
      // Not listed yet: the bytes wait for the core's next frame.
      if (open == openRelays_.end() && openRelays_.size() < kMaxOpenRelays) {
        open = openRelays_.emplace(r.conn_id, OpenRelay{}).first;
      }
      // If the table is full and holds no entry for this connection, its bytes cannot wait; the
      // route is then decided below although the connection is still open.
      if (open != openRelays_.end()) {
        open->second.up += up;
        open->second.down += down;
        open->second.lastMs = at;
        routes.emplace_back(model::kRouteUnattributed);
        continue;
      }
    }
    if (route < 0) {
      // Closed before the core ever listed it: the rules the core was given
      // say where it went, where they can without the core's DNS.
      route = routes_ == nullptr
                  ? static_cast<int>(kUnattributed)
                  : static_cast<int>(routes_->Decide({r.port_id, r.host, r.dst_port,
                                                      r.total_down > 0 || r.down > 0}));
      if (open != openRelays_.end()) {
        up += std::exchange(open->second.up, 0);
        down += std::exchange(open->second.down, 0);
      }
    }
    countRelayedLocked(r, static_cast<size_t>(route), seen, up, down, at);
    // Cleaning up follows the counting because `seen` points into coreBySource_ and would dangle
    // once its entry is erased.
    if (r.closed) {
      if (open != openRelays_.end()) openRelays_.erase(open);
      // The port may be used again by a later connection.
      if (seen != nullptr) coreBySource_.erase(r.core_port);
    } else if (open != openRelays_.end()) {
      open->second.lastMs = at;
    } else if (openRelays_.size() < kMaxOpenRelays) {
      // Remembers the route, so later reports keep it even after the core's listing has expired.
      openRelays_.emplace(r.conn_id, OpenRelay{static_cast<int8_t>(route), 0, 0, at});
    }
    routes.emplace_back(model::AllRoutes[static_cast<size_t>(route)]);
  }
  return routes;
}

// Books bytes three ways: by hour for the recent windows, since the last reset, and in a running
// figure.
void ConnStream::addPortRouteLocked(std::string_view port, size_t route, int64_t up, int64_t down,
                                    int64_t at) {
  auto it = portAccounts_.find(port);
  if (it == portAccounts_.end()) {
    it = portAccounts_.emplace(std::string(port), PortAccount{}).first;
    it->second.resetAtMs = startedMs_;
  }
  PortAccount& a = it->second;
  // Hours since the epoch; the bucket's `minute` field holds this hour number here.
  const int64_t hour = at / 3600000;
  if (a.hours.empty() || a.hours.back().minute != hour) {
    a.hours.push_back({hour, {}});
    while (a.hours.front().minute <= hour - kPortHours) a.hours.pop_front();
  }
  addRoute(a.hours.back().totals, route, up, down);
  addRoute(a.sinceReset, route, up, down);
  // The running figure never resets: scrapers take it as a counter.
  addRoute(portRouteTotals_[std::string(port)], route, up, down);
}

std::map<std::string, model::PortTotals> ConnStream::PortTotals() {
  const int64_t now = clock_.NowMs();
  // Local midnight: "today" as the operator's clock shows it.
  const time_t secs = static_cast<time_t>(now / 1000);
  struct tm lt {};
  localtime_r(&secs, &lt);
  lt.tm_hour = lt.tm_min = lt.tm_sec = 0;
  // Lets mktime work out whether daylight saving time applied at midnight. Keeping the present
  // setting would be an hour off on the day the clocks change.
  lt.tm_isdst = -1;
  const int64_t midnight = static_cast<int64_t>(mktime(&lt)) * 1000;
  const int64_t hour = now / 3600000;
  std::map<std::string, model::PortTotals> out;
  core::MutexLock lk(mu_);
  for (const auto& [port, a] : portAccounts_) {
    model::PortTotals& t = out[port];
    t.SinceReset = a.sinceReset;
    t.ResetAtMs = a.resetAtMs;
    for (const auto& b : a.hours) {
      // Old hours are dropped only when a port moves bytes, so a quiet port may still hold them
      // and the limit is tested again here.
      if (b.minute > hour - kPortHours) t.Last7d.AddTotals(b.totals);
      // The current, unfinished hour and the 23 before it.
      if (b.minute > hour - 24) t.Last24h.AddTotals(b.totals);
      // Hours are whole UTC hours: in a time zone off by half an hour, the
      // hour that midnight splits counts with today.
      if (b.minute * 3600000 + 1800000 >= midnight) t.Today.AddTotals(b.totals);
    }
  }
  return out;
}

// Only the figure since the last reset starts over; the hourly windows and the running figure are
// untouched. A port not seen before gets an account.
void ConnStream::ResetPortTotals(const std::string& port) {
  const int64_t now = clock_.NowMs();
  core::MutexLock lk(mu_);
  PortAccount& a = portAccounts_[port];
  a.sinceReset = {};
  a.resetAtMs = now;
}

double ConnStream::SavedRatio() {
  core::MutexLock lk(mu_);
  return savedRatio_;
}

model::RouteTotals ConnStream::TrafficTotals() {
  core::MutexLock lk(mu_);
  return cumTotals_;
}

std::map<std::string, model::RouteTotals> ConnStream::PortRouteTotals() {
  core::MutexLock lk(mu_);
  return portRouteTotals_;
}

// Joins the latest frame's rates with the totals, so a port that has moved bytes is listed even
// when it has no connection now.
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

// Watchers are counted, so each WatchPort needs its own UnwatchPort before the port's domain data
// is dropped.
void ConnStream::WatchPort(const std::string& port) {
  core::MutexLock lk(mu_);
  watched_[port]++;
}

void ConnStream::UnwatchPort(const std::string& port) {
  core::MutexLock lk(mu_);
  auto it = watched_.find(port);
  // The last watcher leaves, or the port was not watched at all; in the second case the erasures
  // find nothing.
  if (it == watched_.end() || it->second < 2) {
    watched_.erase(port);
    portDomains_.erase(port);
    portClosed_.erase(port);
    return;
  }
  it->second--;
}

// Copies under the lock and sorts after releasing it, so a long list does not hold up the next
// frame. A limit of zero or less means no limit.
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
    // Equal rates fall back to the connection count and then the name, which keeps the order
    // steady between calls.
    if (a.Connections != b.Connections) return a.Connections > b.Connections;
    return a.Host < b.Host;
  });
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.resize(static_cast<size_t>(limit));
  return {std::move(out), pl};
}

// Most recently closed first, so a limit drops the oldest.
std::vector<model::DomainClosed> ConnStream::PortClosed(const std::string& port, int limit) {
  std::vector<model::DomainClosed> out;
  {
    core::MutexLock lk(mu_);
    if (auto it = portClosed_.find(port); it != portClosed_.end()) {
      for (const auto& [h, c] : it->second.byHost) {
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

// With `since_ms` above zero only buckets from that minute on are added up; otherwise everything
// since the last reset counts.
model::DomainReport ConnStream::DomainStats(int64_t since_ms) {
  model::DomainReport rep;
  rep.SinceMs = since_ms;
  {
    core::MutexLock lk(mu_);
    rep.DataSinceMs = domainSinceMs_;
    // The start is rounded down to its minute: 125000 ms gives minute 2, so bytes from 120000 ms
    // on are included.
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
      // The route is judged over all bytes in the host's record, even when the report covers a
      // shorter window.
      std::string route = dominantRoute(ha.routeBytes, RouteArr{});
      if (route == model::kRouteUnknown && ha.lastRoute >= 0) {
        route = model::AllRoutes[static_cast<size_t>(ha.lastRoute)];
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

// Clears the records and the list of pointers to their keys under one lock, so no pointer outlives
// its key in use. The totals for TrafficTotals and the ports' accounts stay.
void ConnStream::ResetDomainStats() {
  core::MutexLock lk(mu_);
  hostStats_.clear();
  hostLru_.clear();
  routeBuckets_.clear();
  domainCumTotals_ = {};
  domainSinceMs_ = clock_.NowMs();
}

}  // namespace mihomo
