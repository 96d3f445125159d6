// The dashboard's read-only routes: the overview, traffic series and totals
// from the per-minute route samples, the per-host report and its reset, the
// audit list, and the two live WebSocket feeds.
#include <dirent.h>
#include <sys/resource.h>

#include <memory>
#include <unordered_map>

#include "common/json_read.h"
#include "common/log.h"
#include "common/text.h"
#include "server/insight.h"
#include "metrics/instruments.h"
#include "server/util.h"
#include "store/settings.h"

namespace server {

namespace {

// Window lengths in milliseconds, the unit of nowMs and of a window's start.
constexpr int64_t kMinuteMs = 60000;
constexpr int64_t kHourMs = 60 * kMinuteMs;
constexpr int64_t kDayMs = 24 * kHourMs;
// Caps both lists of the port feed, the live hosts and the closed ones, each on its own.
constexpr int kFeedHostLimit = 50;

// One port's figures in the live feed. liveMessage fills it by position, and the first five fields
// share a type, so reordering them would compile and send numbers under the wrong names.
struct WsPortLive {
  int64_t UpBps = 0;
  int64_t DownBps = 0;
  int64_t UpBytes = 0;
  int64_t DownBytes = 0;
  int64_t Connections = 0;
  bool Active = false;
  static constexpr auto kFields = std::make_tuple(
      common::F("upBps", &WsPortLive::UpBps), common::F("downBps", &WsPortLive::DownBps),
      common::F("upBytes", &WsPortLive::UpBytes), common::F("downBytes", &WsPortLive::DownBytes),
      common::F("connections", &WsPortLive::Connections), common::F("active", &WsPortLive::Active));
};

// The message of the live feed. PerPort is keyed by the port's record ID, not by the identity
// under which the core reports it; liveMessage translates between the two.
struct WsLiveMsg {
  int64_t TotalUpBps = 0;
  int64_t TotalDownBps = 0;
  int64_t TotalConnections = 0;
  std::map<std::string, WsPortLive> PerPort;
  double SavedRatio = 0;
  bool Stalled = false;
  int64_t BypassBps = 0;
  int64_t UpstreamBps = 0;
  int64_t RejectConns = 0;
  int64_t RejectTotal = 0;
  static constexpr auto kFields = std::make_tuple(
      common::F("totalUpBps", &WsLiveMsg::TotalUpBps),
      common::F("totalDownBps", &WsLiveMsg::TotalDownBps),
      common::F("totalConnections", &WsLiveMsg::TotalConnections),
      common::F("perPort", &WsLiveMsg::PerPort), common::F("savedRatio", &WsLiveMsg::SavedRatio),
      common::F("stalled", &WsLiveMsg::Stalled), common::F("bypassBps", &WsLiveMsg::BypassBps),
      common::F("upstreamBps", &WsLiveMsg::UpstreamBps),
      common::F("rejectConns", &WsLiveMsg::RejectConns),
      common::F("rejectTotal", &WsLiveMsg::RejectTotal));
};

// The message of the single-port feed: the port's totals plus its live and its closed hosts.
struct WsPortTrafficMsg {
  std::string Port;
  int64_t UpBps = 0;
  int64_t DownBps = 0;
  int64_t UpBytes = 0;
  int64_t DownBytes = 0;
  int64_t Connections = 0;
  std::vector<model::DomainLive> Domains;
  std::vector<model::DomainClosed> Closed;
  static constexpr auto kFields = std::make_tuple(
      common::F("port", &WsPortTrafficMsg::Port), common::F("upBps", &WsPortTrafficMsg::UpBps),
      common::F("downBps", &WsPortTrafficMsg::DownBps),
      common::F("upBytes", &WsPortTrafficMsg::UpBytes),
      common::F("downBytes", &WsPortTrafficMsg::DownBytes),
      common::F("connections", &WsPortTrafficMsg::Connections),
      common::F("domains", &WsPortTrafficMsg::Domains),
      common::F("closed", &WsPortTrafficMsg::Closed));
};

int64_t nowMs(const Env& env) { return common::UnixMilli(env.clock->Now()); }

Response plainError(int status, std::string_view text) {
  Response w;
  w.status = status;
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Set("X-Content-Type-Options", "nosniff");
  // The nosniff header above keeps a browser from guessing another type for this text; the body
  // gets a closing newline.
  w.body = std::string(text) + "\n";
  return w;
}

// Per-minute byte sums as average bytes per second, rounded half up.
int64_t perSecond(int64_t minute_bytes) { return (minute_bytes + 30) / 60; }

// Gathers one picture from the core, the store and the process. No failed read turns into an error
// answer: the figure concerned stays at zero or false, so the page still loads when the store does
// not answer.
Response handleOverview(const Env& env, Request&) {
  const Deps& d = env.deps;
  model::LiveStats live = d.Mihomo->Live();
  model::MihomoStatus st = d.Mihomo->Status();
  auto ports = d.Store->ListPorts();
  auto ups = d.Store->ListUpstreams();
  auto [fd_limit, fd_in_use] = sysFDInfo();

  model::Overview o;
  model::SystemInfo& s = o.System;
  s.AppVersion = d.Version.empty() ? "dev" : d.Version;
  s.MihomoVersion = st.Version;
  s.MihomoPinned = mihomoPinned(st);
  // An empty state from the core is shown as "stopped", so the panel gets a word in every case.
  s.MihomoStatus = st.State.empty() ? "stopped" : st.State;
  s.UptimeSec = st.UptimeSec;
  s.MihomoRestarts = st.RecentRestarts;
  s.MihomoRestartWindowSec = st.RestartWindowSec;
  s.MihomoCrashLoop = st.CrashLoop;
  s.MihomoRestartDelayMs = st.NextRestartDelayMs;
  s.TotalPorts = ports ? static_cast<int64_t>(ports->size()) : 0;
  // Counted from the core's live figures, while TotalPorts comes from the store; the two can be
  // out of step for a moment.
  for (const auto& [id, p] : live.PerPort) s.ActivePorts += p.Active ? 1 : 0;
  if (ups) {
    s.TotalUpstreams = static_cast<int64_t>(ups->size());
    for (const auto& u : *ups) {
      // Every upstream is checked in the background, so one that is neither
      // online nor offline (just added, never answered) is awaiting its
      // first check, not down.
      s.OnlineUpstreams += u.Status == model::kStatusOnline ? 1 : 0;
      // Online, offline and checking split the total: with 10 upstreams, 6 online and 3 checking,
      // the one left over is offline.
      s.CheckingUpstreams +=
          u.Status != model::kStatusOnline && u.Status != model::kStatusOffline ? 1 : 0;
    }
  }
  s.FDLimit = fd_limit;
  s.FDInUse = fd_in_use;
  s.Shards = 1;
  s.RemoteAccess = isRemoteAccess(d.Cfg.PanelAddr);
  // Either way of getting a certificate counts: the automatic one or a configured file.
  s.TLS = d.Cfg.AutoTLS || !d.Cfg.TLSCertFile.empty();
  // The overview shows what it can; a failed read leaves the flag off like the
  // other figures a failing store leaves at zero.
  s.DirectAll = store::ReadEnableSetting(*d.Store, store::kSettingDirectAll).value_or(false);
  o.TotalUpBps = live.UpBps;
  o.TotalDownBps = live.DownBps;
  o.TotalConnections = live.Connections;
  o.SavedBypassRatio = d.Mihomo->SavedRatio();
  // Takes the live RejectTotal, not RejectConns; the live feed sends both.
  o.RejectConnections = live.RejectTotal;
  o.Report = d.Mihomo->ReportHealth();
  return ok(o);
}

// The samples since the window's start, one group per time stamp in order of
// first appearance; `add` folds one sample into its group's value.
template <class Point, class Add>
core::Result<std::vector<Point>> grouped(const Env& env, int64_t since, Add add) {
  // For rows stamped 100, 100, 160, 100 the result has two points, 100 and 160, and the last row
  // still joins the first point through the map.
  auto rows = env.deps.Store->QueryRouteSeries(since);
  if (!rows) return core::Fail(rows.error());
  std::vector<Point> out;
  std::unordered_map<int64_t, size_t> at;
  // Only a size hint that assumes about four rows per stamp: 400 rows reserve room for 101 groups.
  // A wrong guess costs time, not correctness.
  at.reserve(rows->size() / 4 + 1);
  for (const auto& row : *rows) {
    // An index and not a pointer, because push_back may move the points already in the vector.
    size_t i;
    // Rows come ordered by time, so the group is nearly always the last one.
    if (!out.empty() && out.back().TS == row.TS) {
      i = out.size() - 1;
    } else if (auto it = at.find(row.TS); it != at.end()) {
      i = it->second;
    } else {
      // Taken before push_back, so it is the position the new point is about to get.
      i = out.size();
      at.emplace(row.TS, i);
      out.push_back(Point{});
      out.back().TS = row.TS;
    }
    add(out[i], row);
  }
  return out;
}

// Adds up the routes within each time stamp, so the graph shows one up and one down value per
// point. Stamps without a sample get no point; gaps are not filled with zeros.
Response handleStatsBW(const Env& env, Request& r) {
  Window w = statsWindow(r.Query("range"), nowMs(env));
  auto pts = grouped<model::BandwidthPoint>(
      env, w.since, [](model::BandwidthPoint& p, const model::RouteBandwidthPoint& row) {
        p.Up += row.Up;
        p.Down += row.Down;
      });
  if (!pts) return mapErrorResponse(pts.error());
  // Converted only after all rows are summed, because rounding each row would lose small flows:
  // two rows of 29 bytes give 0 and 0 alone, but 58 bytes together give (58 + 30) / 60 = 1.
  for (auto& p : *pts) {
    p.Up = perSecond(p.Up);
    p.Down = perSecond(p.Down);
  }
  return ok(*pts);
}

Response handleStatsRouteSeries(const Env& env, Request& r) {
  Window w = routeSeriesWindow(r.Query("range"), nowMs(env));
  auto pts = grouped<model::RouteSeriesPoint>(
      env, w.since, [](model::RouteSeriesPoint& p, const model::RouteBandwidthPoint& row) {
        // Up and down are merged here; this series splits traffic by route, not by direction.
        int64_t n = row.Up + row.Down;
        if (row.Route == model::kRouteDirect) {
          p.Direct += n;
        } else if (row.Route == model::kRouteResource) {
          p.Resource += n;
        } else if (row.Route == model::kRouteUpstream) {
          p.Upstream += n;
        } else if (row.Route == model::kRouteReject) {
          p.Reject += n;
        } else if (row.Route == model::kRouteUnattributed) {
          p.Unattributed += n;
        } else {
          // Catches any route value not named above, so its bytes still appear in the graph.
          p.Unknown += n;
        }
      });
  if (!pts) return mapErrorResponse(pts.error());
  for (auto& p : *pts) {
    // The pointers let one loop convert the fields in place. A route field added to the point must
    // be listed here too, or it would stay in bytes per minute.
    for (int64_t* v : {&p.Direct, &p.Resource, &p.Upstream, &p.Reject, &p.Unknown, &p.Unattributed}) {
      *v = perSecond(*v);
    }
  }
  return ok(*pts);
}

// Sums from the store cover the chosen window, while the live ratio and the lost counters do not
// depend on it.
Response handleStatsSummary(const Env& env, Request& r) {
  Window w = statsWindow(r.Query("range"), nowMs(env));
  auto totals = env.deps.Store->QueryRouteSummary(w.since);
  if (!totals) return mapErrorResponse(totals.error());
  model::StatsSummary s;
  // The window actually used, which may differ from the one asked for: a range of "30d" is
  // answered as "24h".
  s.Range = w.range;
  s.SinceMs = w.since;
  s.Routes = *totals;
  s.SavedBytes = totals->SavedBytes();
  s.UpstreamBytes = totals->UpstreamBytes();
  s.TotalBytes = totals->TotalBytes();
  s.SavedRatio = totals->SavedRatio();
  s.LiveSavedRatio = env.deps.Mihomo->SavedRatio();
  // Read from the global counters, which take no window, so these two stay the same whichever
  // range is asked for.
  s.LostReports = static_cast<int64_t>(metrics::Global().accounting_reports_lost.Value());
  s.LostBytes = static_cast<int64_t>(metrics::Global().accounting_bytes_lost.Value());
  return ok(s);
}

Response handleStatsDomains(const Env& env, Request& r) {
  Window w = domainWindow(r.Query("range"), nowMs(env));
  // This report comes from the core object and not from the store's samples; a start of 0 asks for
  // everything it holds.
  model::DomainReport rep = env.deps.Mihomo->DomainStats(w.since);
  rep.Range = w.range;
  return ok(rep);
}

Response handleStatsDomainsReset(const Env& env, Request&) {
  env.deps.Mihomo->ResetDomainStats();
  Response w;
  w.status = 204;
  return w;
}

Response handleAudit(const Env& env, Request&) {
  auto list = env.deps.Store->ListAudit(200);
  if (!list) return mapErrorResponse(list.error());
  return ok(*list);
}

Response handleWSLive(const Env& env, Request&) {
  Response w;
  WSFeed feed;
  // Each feed gets its own notes, kept alive by the lambda, so a port error is logged once per
  // open feed and not once per tick. env is held by reference and has to outlive the feed.
  feed.tick = [&env, notes = std::make_shared<LiveFeedNotes>()]() -> std::optional<std::string> {
    return liveMessage(env, *notes);
  };
  w.ws = std::move(feed);
  return w;
}

Response handleWSPortTraffic(const Env& env, Request& r) {
  const std::string port_id = r.Query("port");
  if (port_id.empty()) return plainError(400, "missing port");
  auto ports = env.deps.Store->ListPorts();
  // Points into the list read above, so it is usable only while that list lives; the feed keeps
  // copies of strings instead.
  const model::Port* found = nullptr;
  if (ports) {
    for (const auto& p : *ports) {
      if (p.ID == port_id) {
        found = &p;
        break;
      }
    }
  }
  if (found == nullptr) return plainError(404, "unknown port");
  // Worked out once, when the feed opens. If the port number is changed later, this feed goes on
  // reporting the old identity until it is reopened.
  const std::string identity = model::PortIdentity(found->PortNumber);
  contracts::Mihomo* mh = env.deps.Mihomo;
  // Held for the feed's life; the transport ends the feed (and so releases
  // the watch) on every way out, a refused upgrade included.
  mh->WatchPort(identity);
  Response w;
  WSFeed feed;
  // The ID and the identity are captured by value, since the request and the port list are gone by
  // the time the first tick runs.
  feed.tick = [&env, port_id, identity]() -> std::optional<std::string> {
    return portTrafficMessage(env, port_id, identity);
  };
  // Pairs with the WatchPort call above and must name the same identity, or the watch would not be
  // released.
  feed.on_end = [mh, identity] { mh->UnwatchPort(identity); };
  w.ws = std::move(feed);
  return w;
}

}  // namespace

// Drops a single leading v: "v1.2.3" becomes "1.2.3", and an empty string stays empty. The result
// points into the caller's text and must not outlive it.
std::string_view bareVersion(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  return v;
}

// False whenever the core is not running, whatever version it last reported. Only the reported
// side loses its v, so the pinned constant has to be written without one.
bool mihomoPinned(const model::MihomoStatus& st) {
  return st.Running && bareVersion(st.Version) == kPinnedMihomoVersion;
}

// An unknown or empty range falls back to 24 hours, and the returned name says which window was
// used. With now_ms at 1,000,000,000, "7d" starts at 1,000,000,000 - 604,800,000 = 395,200,000.
Window statsWindow(std::string_view range, int64_t now_ms) {
  if (range == "7d") return {"7d", now_ms - 7 * kDayMs};
  return {"24h", now_ms - kDayMs};
}

// Like statsWindow, with one hour as an extra choice.
Window routeSeriesWindow(std::string_view range, int64_t now_ms) {
  if (range == "1h") return {"1h", now_ms - kHourMs};
  if (range == "7d") return {"7d", now_ms - 7 * kDayMs};
  return {"24h", now_ms - kDayMs};
}

// Here an unknown range means no lower bound at all: the start is 0 and the name is "cumulative".
Window domainWindow(std::string_view range, int64_t now_ms) {
  if (range == "1m") return {"1m", now_ms - kMinuteMs};
  if (range == "10m") return {"10m", now_ms - 10 * kMinuteMs};
  if (range == "1h") return {"1h", now_ms - kHourMs};
  if (range == "24h") return {"24h", now_ms - kDayMs};
  return {"cumulative", 0};
}

// Returns the limit and the number in use; each is 0 on its own if it cannot be read.
std::pair<int64_t, int64_t> sysFDInfo() {
  int64_t limit = 0, in_use = 0;
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    // "No limit" is a huge unsigned value that would turn negative in a signed number, so it is
    // mapped to the largest one.
    limit = rl.rlim_cur == RLIM_INFINITY ? INT64_MAX : static_cast<int64_t>(rl.rlim_cur);
  }
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(dir)) {
      // Skips "." and ".."; the other entries are one per open descriptor, including the one
      // opendir holds during the scan.
      if (e->d_name[0] != '.') ++in_use;
    }
    closedir(dir);
  }
  return {limit, in_use};
}

// Built anew on each tick. The notes carry the last port error from tick to tick, so the log gets
// a line when the error first appears, when its text changes and when it ends.
std::string liveMessage(const Env& env, LiveFeedNotes& notes) {
  const Deps& d = env.deps;
  model::LiveStats live = d.Mihomo->Live();
  // Once a second for every open panel: the IDs and numbers only, never the
  // sealed passwords a full port record would open.
  auto ports = d.Store->ListPortRefs();
  if (!ports && ports.error().Text() != notes.portsError) {
    notes.portsError = ports.error().Text();
    common::Logf("server: live feed: cannot read the ports (sending totals without per-port "
                 "figures): {}",
                 notes.portsError);
  } else if (ports && !notes.portsError.empty()) {
    // Emptying the text marks the ports as readable, so the same error is logged again if it comes
    // back later.
    notes.portsError.clear();
    common::Logf("server: live feed: the ports can be read again");
  }
  WsLiveMsg m;
  if (ports) {
    for (const auto& p : *ports) {
      auto it = live.PerPort.find(model::PortIdentity(p.PortNumber));
      // A port without live figures is left out of the message, so a reader must treat an absent
      // port as having no data.
      if (it == live.PerPort.end()) continue;
      const model::PortLive& pl = it->second;
      m.PerPort.emplace(p.ID, WsPortLive{pl.UpBps, pl.DownBps, pl.UpBytes, pl.DownBytes,
                                         pl.Connections, pl.Active});
    }
  }
  m.Stalled = d.Mihomo->ReportHealth().Stalled;
  m.SavedRatio = d.Mihomo->SavedRatio();
  m.TotalUpBps = live.UpBps;
  m.TotalDownBps = live.DownBps;
  m.TotalConnections = live.Connections;
  m.BypassBps = live.BypassBps;
  m.UpstreamBps = live.UpstreamBps;
  m.RejectConns = live.RejectConns;
  m.RejectTotal = live.RejectTotal;
  return common::ToJSON(m);
}

// The identity is used for the lookups; the record ID is only echoed, so that the client can tell
// which port the message belongs to.
std::string portTrafficMessage(const Env& env, const std::string& port_id,
                               const std::string& identity) {
  auto [domains, totals] = env.deps.Mihomo->PortDomains(identity, kFeedHostLimit);
  WsPortTrafficMsg m;
  m.Port = port_id;
  m.UpBps = totals.UpBps;
  m.DownBps = totals.DownBps;
  m.UpBytes = totals.UpBytes;
  m.DownBytes = totals.DownBytes;
  m.Connections = totals.Connections;
  m.Domains = std::move(domains);
  m.Closed = env.deps.Mihomo->PortClosed(identity, kFeedHostLimit);
  return common::ToJSON(m);
}

void registerInsightRoutes(Api& api) {
  const Exec P = Exec::kPool;
  api.Handle("GET", "/api/overview", P, handleOverview);
  api.Handle("GET", "/api/stats/bw", P, handleStatsBW);
  api.Handle("GET", "/api/stats/route-series", P, handleStatsRouteSeries);
  api.Handle("GET", "/api/stats/summary", P, handleStatsSummary);
  api.Handle("GET", "/api/stats/domains", P, handleStatsDomains);
  api.Handle("POST", "/api/stats/domains/reset", P, handleStatsDomainsReset);
  api.Handle("GET", "/api/audit", P, handleAudit);
  // The one inline route of this group: its handler only sets up the feed. The port feed below
  // reads the port list first, so it runs on the pool.
  api.Handle("GET", "/api/ws/live", Exec::kInline, handleWSLive);
  api.Handle("GET", "/api/ws/port-traffic", P, handleWSPortTraffic);
}

}  // namespace server
