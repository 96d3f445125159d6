// Connection telemetry: turns the core's once-a-second connection lists into
// live rates per port and host, route classes, the saved ratio, per-minute
// route totals, the domain report and the hosts of watched ports, and
// republishes each frame for the auto-bypass engine. The feed task (Run) is
// the main writer; queries may come from any thread. One lock `mu_`; sorting
// of query results happens on private copies after unlocking.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <span>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/text_hash.h"
#include "contracts/contracts.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "mihomo/client.h"
#include "mihomo/conntable.h"
#include "mihomo/feedmsg.h"
#include "mihomo/route_plan.h"
#include "model/model.h"

namespace mihomo {

// Bytes the edge relayed for one connection since its previous report.
struct RelayedBytes {
  std::string port_id;     // "port-NNNN"
  std::string host;        // the name, or the address, the client asked for
  uint64_t conn_id = 0;    // the edge's own id of the connection
  uint16_t core_port = 0;  // the edge's end of its connection to the core; 0 unknown
  uint16_t dst_port = 0;   // the port the client asked for
  int64_t up = 0;          // new bytes, client towards target
  int64_t down = 0;        // new bytes, target towards client
  bool closed = false;     // the connection's last report
  int64_t total_up = 0;    // the whole connection's bytes (closing reports)
  int64_t total_down = 0;
};

struct ConnStreamTimings {
  std::chrono::milliseconds reconnect_first{2000};
  std::chrono::milliseconds reconnect_cap{30000};  // doubling stops at or above this
};

class ConnStream {
 public:
  static constexpr size_t kMaxHosts = 2000;
  static constexpr size_t kMaxClosedHosts = 500;
  static constexpr int64_t kBucketMinutes = 1440;
  static constexpr size_t kSavedFrames = 10;

  // `api` may be null for a stream that is only fed frames directly; it must
  // outlive Run. Frames and figures are stamped with `clock`'s wall time, and
  // the redials wait on it; it must outlive the stream.
  explicit ConnStream(const ApiClient* api, const core::Clock& clock = core::SystemClock(),
                      ConnStreamTimings t = {},
                      PortAttribution attribution = PortAttribution::kUserThenName);

  // The feed loop: returns when `st` fires.
  void Run(std::stop_token st);

  contracts::SnapshotQueue& Snapshots() { return ch_; }
  double SavedRatio();
  model::RouteTotals TrafficTotals();
  // Running byte totals per port identity and route class since the stream
  // began; bytes of connections no port claimed are under the empty key.
  std::map<std::string, model::RouteTotals> PortRouteTotals();
  std::pair<std::map<std::string, model::PortLive>, int64_t> LivePorts();
  struct Extra {
    int64_t RejectConns = 0;
    int64_t RejectTotal = 0;
    int64_t BypassBps = 0;
    int64_t UpstreamBps = 0;
  };
  Extra LiveExtra();
  void MarkFresh() { last_frame_at_.store(clock_.NowMs()); }
  int64_t LastFrameAt() const { return last_frame_at_.load(); }
  void WatchPort(const std::string& port);
  void UnwatchPort(const std::string& port);
  std::pair<std::vector<model::DomainLive>, model::PortLive> PortDomains(const std::string& port,
                                                                        int limit);
  std::vector<model::DomainClosed> PortClosed(const std::string& port, int limit);
  model::DomainReport DomainStats(int64_t since_ms);
  void ResetDomainStats();
  // Every port that moved bytes since the start: its totals by route over
  // the billing windows ("today" from local midnight).
  std::map<std::string, model::PortTotals> PortTotals();
  // The core's IDs of the port's connections on a route class ("" for any),
  // as listed in its latest frame: in edge mode the connections the edge
  // relays, in native mode those of the port's own listener.
  std::vector<std::string> PortConnectionIDs(std::string_view port, std::string_view route);
  // Starts the port's since-reset figure again from now.
  void ResetPortTotals(const std::string& port);

  // Edge mode: the edge reports the bytes of every connection it relays
  // (AccountRelayed), so frames no longer add those connections' bytes to
  // the totals; they only give their routes and the live rates. Set before
  // the first frame.
  void SetEdgeAccounting(bool on) {
    core::MutexLock lk(mu_);
    edgeAccounting_ = on;
  }
  // Counts relayed bytes under the route the core gave that very connection
  // (found by the edge's port towards the core, which the core lists as the
  // connection's source port, and checked against port and host). Bytes of
  // a connection the core has not listed yet wait for it while it is open;
  // what is left when it closes unlisted takes the route the configured
  // rules give it (SetRoutes), or "unattributed" where they cannot tell.
  // Returns each record's route.
  std::vector<std::string> AccountRelayed(std::span<const RelayedBytes> batch);
  // The rules of the configuration the core runs: a connection that closes
  // unlisted gets the route they give it, where they give one without the
  // core's help (else "unattributed"). Null: every such one is unattributed.
  void SetRoutes(std::shared_ptr<const RouteDecider> routes) {
    core::MutexLock lk(mu_);
    routes_ = std::move(routes);
  }

  // Also sees every frame, after the accounting and before it is published
  // (the access log's route lookup). Set before Run; runs on the feed task.
  void SetFrameObserver(std::function<void(const model::ConnSnapshot&)> fn) {
    observer_ = std::move(fn);
  }

  // One feed message decoded into a frame (ParseConnectionEntries with this
  // stream's attribution): stamp, account and publish. Used by Run.
  void HandleEntries(model::ConnSnapshot&& frame);
  PortAttribution Attribution() const { return attribution_; }
  void updateLive(const model::ConnSnapshot& frame);

 private:
  // Accounts a frame, shows it to the observer, then queues it.
  void publish(model::ConnSnapshot&& frame);
  using RouteArr = std::array<int64_t, model::kRouteCount>;  // indexed like model::AllRoutes

  struct ConnBytes {
    int64_t up = 0;
    int64_t down = 0;
  };
  // A connection's counters as of the frame numbered `frame`; updated in
  // place so that connections living across frames cost no allocation.
  struct PrevBytes {
    ConnBytes bytes;
    uint64_t frame = 0;
  };
  struct HostBucket {
    int64_t minute = 0;
    int64_t up = 0;
    int64_t down = 0;
  };
  struct HostAccum {
    int64_t up = 0;
    int64_t down = 0;
    RouteArr routeBytes{};
    int8_t lastRoute = -1;  // index into model::AllRoutes; -1 before the first sight
    std::string rule;
    std::string rulePayload;
    int64_t lastSeenMs = 0;
    std::deque<HostBucket> buckets;
    std::list<const std::string*>::iterator lru;  // its place in hostLru_
    void addBytes(int64_t minute, int64_t up, int64_t down, size_t route);
  };
  struct DomAccum {
    int64_t conns = 0;
    int64_t upBps = 0;
    int64_t downBps = 0;
    RouteArr routeBytes{};
    RouteArr routeConns{};
  };
  struct ClosedAccum {
    int64_t upBytes = 0;
    int64_t downBytes = 0;
    int64_t conns = 0;
    RouteArr routeBytes{};
    RouteArr routeConns{};
    int64_t lastClosedMs = 0;
    std::list<const std::string*>::iterator lru;  // its place in ClosedHosts::lru
  };
  // One watched port's closed hosts, and their keys from the least to the
  // most recently closed (the one to drop is found without a scan).
  struct ClosedHosts {
    std::map<std::string, ClosedAccum, std::less<>> byHost;
    std::list<const std::string*> lru;
  };
  // The host's entry of the port, made the most recently closed; the
  // least recent one goes when the port holds too many.
  ClosedAccum& closedHostLocked(const std::string& port, std::string_view host) QL_REQUIRES(mu_);
  struct ConnTrack {
    std::string portID;
    std::string host;
    int64_t up = 0;
    int64_t down = 0;
    size_t route = 4;
  };
  struct RouteBucket {
    int64_t minute = 0;
    model::RouteTotals totals;
  };
  // One port's figures within a frame.
  struct PortTally {
    model::PortLive live;
    ConnBytes moved;
  };
  // Bytes one entry moved since the previous frame, and whether the entry is
  // a connection not listed in the previous frame.
  struct Delta {
    int64_t up = 0;
    int64_t down = 0;
    bool fresh = false;
    bool moved() const { return up > 0 || down > 0; }
  };
  // What one frame gathers before it replaces the live figures. Text views
  // point into the frame being accounted.
  struct FrameTally {
    int64_t at = 0;
    double secs = 0;  // since the previous frame; 0 counts no bytes
    int64_t minute = 0;
    uint64_t frameNo = 0;
    bool anyWatched = false;
    int64_t bypass = 0, total = 0, rejects = 0;
    int64_t seenUp = 0, seenDown = 0;  // counted from the frame's connections
    bool hostCreated = false;
    std::unordered_map<std::string_view, PortTally> ports;
    std::unordered_map<std::string, ConnTrack> watchedConns;
    std::map<std::string, std::map<std::string, DomAccum, std::less<>>, std::less<>> dom;
  };

  FrameTally beginFrameLocked(int64_t at) QL_REQUIRES(mu_);
  // A connection id packed for the counters' table; `packed` false for an
  // id that is not in UUID form.
  struct IdKey {
    uint64_t hi = 0;
    uint64_t lo = 0;
    bool packed = false;
  };
  IdKey prefetchSlotLocked(const model::ConnSnapshot& frame, size_t i) const QL_REQUIRES(mu_);
  Delta connDeltaLocked(const model::ConnEntry& e, const IdKey& key, const FrameTally& f)
      QL_REQUIRES(mu_);
  // `cumulative` false: the bytes count for the live figures only.
  void countRouteLocked(size_t route, const Delta& d, FrameTally& f, bool cumulative)
      QL_REQUIRES(mu_);
  void countHostLocked(const model::ConnEntry& e, size_t route, const Delta& d, FrameTally& f)
      QL_REQUIRES(mu_);
  void countWatchedLocked(const model::ConnEntry& e, size_t route, const Delta& d, FrameTally& f,
                          bool relayed) QL_REQUIRES(mu_);
  static void countPort(const model::ConnEntry& e, const Delta& d, FrameTally& f, bool cumulative);
  void saveRatioLocked(const FrameTally& f) QL_REQUIRES(mu_);
  void closeGoneLocked(const FrameTally& f) QL_REQUIRES(mu_);
  void publishDomainsLocked(const FrameTally& f) QL_REQUIRES(mu_);
  void finishFrameLocked(FrameTally& f, size_t entries) QL_REQUIRES(mu_);
  // Native mode: what the core's own counters moved beyond the frame's
  // connections (ones that opened and closed between two frames, the tail
  // of ones that closed) counts as unattributed.
  void reconcileLocked(const model::ConnSnapshot& frame, const FrameTally& f) QL_REQUIRES(mu_);
  struct CoreCounters {
    bool known = false;
    int64_t up = 0, down = 0;
    // The connections' counters may run a little ahead of the totals sent
    // with them; what they counted beyond the totals is taken off the next
    // frame's difference, once.
    int64_t creditUp = 0, creditDown = 0;
  };

  // Per port: hourly route totals for a week, and since the last reset.
  struct PortAccount {
    std::deque<RouteBucket> hours;  // RouteBucket::minute holds the hour
    model::RouteTotals sinceReset;
    int64_t resetAtMs = 0;
  };
  static constexpr int64_t kPortHours = 7 * 24;
  void addPortRouteLocked(std::string_view port, size_t route, int64_t up, int64_t down,
                          int64_t at) QL_REQUIRES(mu_);

  // Edge mode.
  struct CoreSeen {
    std::string port;
    std::string host;
    std::string ip;
    std::string rule;
    std::string rulePayload;
    std::string id;  // the core's connection ID
    uint8_t route = 0;
    uint64_t frame = 0;  // the last frame that listed it
  };
  struct OpenRelay {
    int8_t route = -1;  // -1 until the core listed it
    int64_t up = 0;     // bytes waiting for the route
    int64_t down = 0;
    int64_t lastMs = 0;
  };
  static constexpr size_t kMaxOpenRelays = 65536;
  static constexpr uint64_t kCoreSeenFrames = 5;  // a listed connection is remembered this long
  void noteCoreSeenLocked(const model::ConnEntry& e, size_t route, uint64_t frame)
      QL_REQUIRES(mu_);
  void countRelayedLocked(const RelayedBytes& r, size_t route, const CoreSeen* seen, int64_t up,
                          int64_t down, int64_t at) QL_REQUIRES(mu_);
  void expireRelayedLocked(int64_t at) QL_REQUIRES(mu_);

  void addRouteBucketLocked(int64_t minute, size_t route, int64_t up, int64_t down)
      QL_REQUIRES(mu_);
  model::RouteTotals windowRouteTotalsLocked(int64_t first_minute) const QL_REQUIRES(mu_);
  void pruneHostStatsLocked() QL_REQUIRES(mu_);
  // The host's entry, created when missing (`created` says so), and made
  // the most recently seen.
  HostAccum& touchHostLocked(std::string_view host, bool& created) QL_REQUIRES(mu_);

  const ApiClient* api_;
  const PortAttribution attribution_;
  const core::Clock& clock_;
  ConnStreamTimings t_;
  contracts::SnapshotQueue ch_{16};
  std::function<void(const model::ConnSnapshot&)> observer_;
  std::atomic<int64_t> last_frame_at_{0};

  mutable core::Mutex mu_;
  std::map<std::string, model::PortLive> perPort_ QL_GUARDED_BY(mu_);
  std::map<std::string, int, std::less<>> watched_ QL_GUARDED_BY(mu_);
  std::map<std::string, std::map<std::string, model::DomainLive>> portDomains_ QL_GUARDED_BY(mu_);
  std::unordered_map<std::string, ConnTrack> watchedConns_ QL_GUARDED_BY(mu_);
  std::map<std::string, ClosedHosts> portClosed_ QL_GUARDED_BY(mu_);
  int64_t connCount_ QL_GUARDED_BY(mu_) = 0;
  int64_t rejectConns_ QL_GUARDED_BY(mu_) = 0;
  int64_t rejectTotal_ QL_GUARDED_BY(mu_) = 0;
  int64_t bypassBps_ QL_GUARDED_BY(mu_) = 0;
  int64_t upstreamBps_ QL_GUARDED_BY(mu_) = 0;
  // The previous frame's counters: ids in UUID form (all of the core's)
  // packed into a flat table, any other id by its text.
  ConnTable prevBytes_ QL_GUARDED_BY(mu_);
  common::TextMap<PrevBytes> prevBytesText_
      QL_GUARDED_BY(mu_);
  uint64_t frameNo_ QL_GUARDED_BY(mu_) = 0;
  int64_t prevAt_ QL_GUARDED_BY(mu_) = 0;
  std::map<std::string, ConnBytes> portTotals_ QL_GUARDED_BY(mu_);
  std::map<std::string, model::RouteTotals> portRouteTotals_ QL_GUARDED_BY(mu_);
  double savedRatio_ QL_GUARDED_BY(mu_) = 0;
  std::array<std::pair<int64_t, int64_t>, kSavedFrames> savedHist_ QL_GUARDED_BY(mu_) = {};
  size_t savedHistIx_ QL_GUARDED_BY(mu_) = 0;
  model::RouteTotals cumTotals_ QL_GUARDED_BY(mu_);
  common::TextMap<HostAccum> hostStats_
      QL_GUARDED_BY(mu_);
  // The hosts' keys from the least to the most recently seen: with many
  // distinct hosts every new one evicts one, so finding the oldest must not
  // take a look at all of them.
  std::list<const std::string*> hostLru_ QL_GUARDED_BY(mu_);
  std::deque<RouteBucket> routeBuckets_ QL_GUARDED_BY(mu_);
  model::RouteTotals domainCumTotals_ QL_GUARDED_BY(mu_);
  bool edgeAccounting_ QL_GUARDED_BY(mu_) = false;
  std::shared_ptr<const RouteDecider> routes_ QL_GUARDED_BY(mu_);
  CoreCounters coreCounters_ QL_GUARDED_BY(mu_);
  std::map<std::string, PortAccount, std::less<>> portAccounts_ QL_GUARDED_BY(mu_);
  const int64_t startedMs_;
  std::unordered_map<uint16_t, CoreSeen> coreBySource_ QL_GUARDED_BY(mu_);
  std::unordered_map<uint64_t, OpenRelay> openRelays_ QL_GUARDED_BY(mu_);
  // Native mode: each port connection of the latest frame; the first
  // `nativeCount_` entries are current (kept to reuse their buffers).
  struct NativeConn {
    std::string port;
    std::string id;
    uint8_t route = 0;
  };
  std::vector<NativeConn> nativeConns_ QL_GUARDED_BY(mu_);
  size_t nativeCount_ QL_GUARDED_BY(mu_) = 0;
  int64_t relayedSweptAt_ QL_GUARDED_BY(mu_) = 0;
  int64_t domainSinceMs_ QL_GUARDED_BY(mu_) = 0;
};

// The route with the most bytes, else with the most connections; ties go to
// the earlier route class; "unknown" when both are empty.
using RouteCounts = std::array<int64_t, model::kRouteCount>;  // indexed like model::AllRoutes
std::string dominantRoute(const RouteCounts& bytes, const RouteCounts& conns);

}  // namespace mihomo
