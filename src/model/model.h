// The records, enumerations and pure functions that every component exchanges.
// No state and no I/O; JSON keys are the panel API's and the backup's wire format.
// Enumerations are plain texts (as stored and sent); the constants name the values.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/net.h"
#include "core/error.h"
#include "model/frame.h"
#include "model/plan.h"

namespace model {

using common::F;
using common::FOmit;

using ProxyType = std::string;
inline constexpr std::string_view kProxyHTTP = "http";
inline constexpr std::string_view kProxySOCKS5 = "socks5";

using UpstreamStatus = std::string;
inline constexpr std::string_view kStatusUnknown = "unknown";
inline constexpr std::string_view kStatusOnline = "online";
inline constexpr std::string_view kStatusOffline = "offline";
// Checked in the background but no answer yet (since the service started or
// the proxy was added): neither online nor offline.
inline constexpr std::string_view kStatusChecking = "checking";

using AuthMode = std::string;
inline constexpr std::string_view kAuthOpen = "open";
inline constexpr std::string_view kAuthUserPass = "userpass";
inline constexpr std::string_view kAuthWhitelist = "whitelist";
inline constexpr std::string_view kAuthWhitelistUserPass = "whitelist_userpass";

using PortState = std::string;
inline constexpr std::string_view kPortIdle = "idle";
inline constexpr std::string_view kPortActive = "active";
inline constexpr std::string_view kPortDown = "down";

using RoutingMode = std::string;
inline constexpr std::string_view kModeBypassList = "bypass_list";
inline constexpr std::string_view kModeProxyList = "proxy_list";

using RuleAction = std::string;
inline constexpr std::string_view kActionDirect = "direct";
inline constexpr std::string_view kActionProxy = "proxy";
inline constexpr std::string_view kActionResource = "resource";
inline constexpr std::string_view kActionReject = "reject";

using DomainKind = std::string;
inline constexpr std::string_view kKindDomain = "domain";
inline constexpr std::string_view kKindSuffix = "suffix";
inline constexpr std::string_view kKindKeyword = "keyword";
inline constexpr std::string_view kKindIPCIDR = "ipcidr";
inline constexpr std::string_view kKindRegex = "regex";
inline constexpr std::string_view kKindWildcard = "wildcard";

using Route = std::string;
inline constexpr std::string_view kRouteUpstream = "upstream";
inline constexpr std::string_view kRouteResource = "resource";
inline constexpr std::string_view kRouteDirect = "direct";
inline constexpr std::string_view kRouteReject = "reject";
inline constexpr std::string_view kRouteUnknown = "unknown";
// Bytes the service counted itself (the edge's relay) for a connection the
// core never listed, so nobody can say which way they went. Kept apart from
// "unknown" (the core listed the connection through a chain that names no
// class) and never folded into any real route.
inline constexpr std::string_view kRouteUnattributed = "unattributed";

// The route classes in their fixed order for listings and tie-breaks.
inline constexpr std::string_view AllRoutes[] = {kRouteUpstream, kRouteResource, kRouteDirect,
                                                kRouteReject,   kRouteUnknown,  kRouteUnattributed};
inline constexpr size_t kRouteCount = std::size(AllRoutes);

// "port-%04d": the per-port identity on the core and in live figures.
std::string PortIdentity(int64_t port_number);

// ---- persisted configuration records ----

struct Upstream {
  std::string ID;
  std::string Name;
  ProxyType Type;
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string Geo;
  UpstreamStatus Status;
  std::optional<int64_t> LatencyMs;
  std::string LastCheckAt;
  int64_t Seq = 0;

  static constexpr auto kFields = std::make_tuple(
      F("id", &Upstream::ID), F("name", &Upstream::Name), F("type", &Upstream::Type),
      F("host", &Upstream::Host), F("port", &Upstream::Port),
      FOmit("username", &Upstream::Username), FOmit("password", &Upstream::Password),
      FOmit("geo", &Upstream::Geo), F("status", &Upstream::Status),
      FOmit("latencyMs", &Upstream::LatencyMs), FOmit("lastCheckAt", &Upstream::LastCheckAt),
      FOmit("seq", &Upstream::Seq));

  // First failure wins; plain errors (callers choose the status code).
  core::Result<void> Validate() const;
};

struct Port {
  std::string ID;
  int64_t PortNumber = 0;
  std::string UpstreamID;
  std::string ProfileID;
  std::string AuthMode;  // an AuthMode value
  std::string Username;
  std::string Password;
  std::string Group;
  bool Enabled = false;
  int64_t ShardID = 0;
  PortState Status;
  int64_t UpBps = 0;
  int64_t DownBps = 0;
  int64_t Connections = 0;
  // Upstreams that carry the port, in order, while the ones before them fail
  // their health checks. Never contains UpstreamID itself.
  std::vector<std::string> BackupUpstreamIDs;
  // The limits the port is sold with; none means no limits.
  std::optional<PortPlan> Plan;

  static constexpr auto kFields = std::make_tuple(
      F("id", &Port::ID), F("portNumber", &Port::PortNumber), F("upstreamId", &Port::UpstreamID),
      F("backupUpstreamIds", &Port::BackupUpstreamIDs),
      F("profileId", &Port::ProfileID), F("authMode", &Port::AuthMode),
      FOmit("username", &Port::Username), FOmit("password", &Port::Password),
      FOmit("group", &Port::Group), F("enabled", &Port::Enabled), FOmit("shardId", &Port::ShardID),
      F("status", &Port::Status), F("upBps", &Port::UpBps), F("downBps", &Port::DownBps),
      F("connections", &Port::Connections), FOmit("plan", &Port::Plan));
};

// A port's ID and number, nothing else: what a reader that only tells ports
// apart needs, without opening any sealed password.
struct PortRef {
  std::string ID;
  int64_t PortNumber = 0;
};

// A port's ID, number and plan: what the plan keeper reads every second.
struct PortPlanRef {
  std::string ID;
  int64_t PortNumber = 0;
  PortPlan Plan;
};

// Why a port cannot carry traffic because a record it names is gone (an
// upstream deleted while in use, a profile removed by a restore), or empty.
// `has_upstream` / `has_profile` answer whether an ID exists.
template <class HasUpstream, class HasProfile>
std::string PortBrokenReason(const Port& p, HasUpstream&& has_upstream, HasProfile&& has_profile) {
  if (!has_upstream(p.UpstreamID)) {
    return p.UpstreamID.empty() ? std::string("no upstream set")
                                : "upstream " + p.UpstreamID + " does not exist";
  }
  if (!p.ProfileID.empty() && !has_profile(p.ProfileID)) {
    return "profile " + p.ProfileID + " does not exist";
  }
  return {};
}

struct RuleProfile {
  std::string ID;
  std::string Name;
  RoutingMode Mode;
  RuleAction CatchAll;
  int64_t RuleCount = 0;

  static constexpr auto kFields = std::make_tuple(
      F("id", &RuleProfile::ID), F("name", &RuleProfile::Name), F("mode", &RuleProfile::Mode),
      FOmit("catchAll", &RuleProfile::CatchAll), F("ruleCount", &RuleProfile::RuleCount));

  core::Result<void> Validate() const;
};

struct DomainRule {
  std::string ID;
  std::string ProfileID;
  std::string Pattern;
  DomainKind Kind;
  RuleAction Action;
  std::string Note;
  std::string ResourceGroup;

  static constexpr auto kFields = std::make_tuple(
      F("id", &DomainRule::ID), F("profileId", &DomainRule::ProfileID),
      F("pattern", &DomainRule::Pattern), F("kind", &DomainRule::Kind),
      F("action", &DomainRule::Action), FOmit("note", &DomainRule::Note),
      FOmit("resourceGroup", &DomainRule::ResourceGroup));
};

struct WhitelistIP {
  std::string ID;
  std::string CIDR;
  std::string Note;
  std::string AddedAt;

  static constexpr auto kFields =
      std::make_tuple(F("id", &WhitelistIP::ID), F("cidr", &WhitelistIP::CIDR),
                      FOmit("note", &WhitelistIP::Note), F("addedAt", &WhitelistIP::AddedAt));
};

// The one reading of a whitelist entry's `CIDR` text, shared by the edge, the
// panel and the maintenance command: surrounding blanks are ignored; an address
// is a single host; a network is in prefix notation. IPv4-mapped IPv6 forms
// (::ffff:203.0.113.5, ::ffff:203.0.113.0/120) mean the IPv4 host or network,
// so they match IPv4 clients.
std::optional<common::IPNet> ParseWhitelistCIDR(std::string_view text);

enum class WhitelistCIDRCheck {
  kOK,
  kInvalid,   // neither an address nor a network
  kLoopback,  // a loopback address, or a network written with one: always allowed, never stored
};
WhitelistCIDRCheck CheckWhitelistCIDR(std::string_view text);

struct ResourceProxy {
  std::string ID;
  std::string Name;
  ProxyType Type;
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string Group;
  UpstreamStatus Status;
  std::optional<int64_t> LatencyMs;

  static constexpr auto kFields = std::make_tuple(
      F("id", &ResourceProxy::ID), F("name", &ResourceProxy::Name),
      F("type", &ResourceProxy::Type), F("host", &ResourceProxy::Host),
      F("port", &ResourceProxy::Port), FOmit("username", &ResourceProxy::Username),
      FOmit("password", &ResourceProxy::Password), F("group", &ResourceProxy::Group),
      F("status", &ResourceProxy::Status), FOmit("latencyMs", &ResourceProxy::LatencyMs));
};

struct NeverBypassRule {
  std::string ID;
  std::string Pattern;
  DomainKind Kind;
  std::string Note;

  static constexpr auto kFields = std::make_tuple(
      F("id", &NeverBypassRule::ID), F("pattern", &NeverBypassRule::Pattern),
      F("kind", &NeverBypassRule::Kind), FOmit("note", &NeverBypassRule::Note));
};

struct AutoBypassConfig {
  bool Enabled = false;
  int64_t ThresholdMbps = 0;
  int64_t WindowSec = 0;
  bool IncludeRootWildcard = false;
  int64_t PinTtlHours = 0;

  static constexpr auto kFields = std::make_tuple(
      F("enabled", &AutoBypassConfig::Enabled),
      F("thresholdMbps", &AutoBypassConfig::ThresholdMbps),
      F("windowSec", &AutoBypassConfig::WindowSec),
      F("includeRootWildcard", &AutoBypassConfig::IncludeRootWildcard),
      F("pinTtlHours", &AutoBypassConfig::PinTtlHours));
};

struct AutoBypassedDomain {
  std::string ID;
  std::string Host;
  std::string Scope;
  double PeakMbps = 0;
  std::string AddedAt;
  std::string ExpiresAt;
  bool Pinned = false;

  static constexpr auto kFields = std::make_tuple(
      F("id", &AutoBypassedDomain::ID), F("host", &AutoBypassedDomain::Host),
      F("scope", &AutoBypassedDomain::Scope), F("peakMbps", &AutoBypassedDomain::PeakMbps),
      F("addedAt", &AutoBypassedDomain::AddedAt),
      FOmit("expiresAt", &AutoBypassedDomain::ExpiresAt),
      F("pinned", &AutoBypassedDomain::Pinned));
};

struct Admin {
  std::string ID;
  std::string Username;
  std::string PasswordHash;  // never serialised
  std::string CreatedAt;

  static constexpr auto kFields =
      std::make_tuple(F("id", &Admin::ID), F("username", &Admin::Username),
                      F("createdAt", &Admin::CreatedAt));
};

struct AuditEntry {
  std::string ID;
  std::string TS;
  std::string Actor;
  std::string Action;
  std::string Detail;

  static constexpr auto kFields = std::make_tuple(
      F("id", &AuditEntry::ID), F("ts", &AuditEntry::TS), F("actor", &AuditEntry::Actor),
      F("action", &AuditEntry::Action), F("detail", &AuditEntry::Detail));
};

// Settings values stored as JSON text: {"enable": bool}.
struct SnifferConfig {
  bool Enable = false;
  static constexpr auto kFields = std::make_tuple(F("enable", &SnifferConfig::Enable));
};
struct Rules2Config {
  bool Enable = false;
  static constexpr auto kFields = std::make_tuple(F("enable", &Rules2Config::Enable));
};
struct DirectAllConfig {
  bool Enable = false;
  static constexpr auto kFields = std::make_tuple(F("enable", &DirectAllConfig::Enable));
};
// "local-access-config": true lets proxy clients reach the server's own and
// local addresses (the self-destination guard is off).
struct LocalAccessConfig {
  bool Enable = false;
  static constexpr auto kFields = std::make_tuple(F("enable", &LocalAccessConfig::Enable));
};
// The per-connection access log of the edge listeners.
// How the service checks its upstreams and resource proxies in the
// background, and how long a recovered upstream must stay healthy before a
// port returns to it.
struct HealthCheckConfig {
  std::string Target = "1.1.1.1:443";  // host:port opened through each proxy
  int64_t IntervalSec = 30;
  int64_t TimeoutSec = 5;
  int64_t HoldDownSec = 60;
  int64_t Concurrency = 4;
  static constexpr auto kFields = std::make_tuple(
      F("target", &HealthCheckConfig::Target), F("intervalSec", &HealthCheckConfig::IntervalSec),
      F("timeoutSec", &HealthCheckConfig::TimeoutSec),
      F("holdDownSec", &HealthCheckConfig::HoldDownSec),
      F("concurrency", &HealthCheckConfig::Concurrency));
  core::Result<void> Validate() const;
};

// The health of one upstream or resource proxy as the background checks see it.
struct ProxyHealth {
  std::string ID;
  std::string Kind;  // "upstream" or "resource"
  std::string Name;
  std::string Status;  // kStatusChecking, kStatusOnline or kStatusOffline
  std::optional<int64_t> LatencyMs;
  std::string LastCheckAt;   // RFC 3339, empty before the first answer
  std::string ChangedAt;     // when Status last changed (RFC 3339)
  std::string LastError;     // why the last check failed
  static constexpr auto kFields = std::make_tuple(
      F("id", &ProxyHealth::ID), F("kind", &ProxyHealth::Kind), F("name", &ProxyHealth::Name),
      F("status", &ProxyHealth::Status), FOmit("latencyMs", &ProxyHealth::LatencyMs),
      F("lastCheckAt", &ProxyHealth::LastCheckAt), F("changedAt", &ProxyHealth::ChangedAt),
      FOmit("lastError", &ProxyHealth::LastError));
};

// Which of a port's listed upstreams carries it now.
struct PortFailover {
  std::string PortID;
  int64_t PortNumber = 0;
  std::string ActiveUpstreamID;
  std::string MovedAt;  // last time traffic moved to another upstream; empty if never
  static constexpr auto kFields = std::make_tuple(
      F("portId", &PortFailover::PortID), F("portNumber", &PortFailover::PortNumber),
      F("activeUpstreamId", &PortFailover::ActiveUpstreamID),
      F("movedAt", &PortFailover::MovedAt));
};

struct HealthReport {
  HealthCheckConfig Config;
  std::vector<ProxyHealth> Proxies;
  std::vector<PortFailover> Ports;
  static constexpr auto kFields = std::make_tuple(F("config", &HealthReport::Config),
                                                  F("proxies", &HealthReport::Proxies),
                                                  F("ports", &HealthReport::Ports));
};

struct AccessLogConfig {
  bool Enable = false;
  static constexpr auto kFields = std::make_tuple(F("enable", &AccessLogConfig::Enable));
};

// ---- traffic and telemetry ----

// The per-frame types (TextArena, ConnEntry, ConnSnapshot) are in model/frame.h.

struct RouteBytes {
  int64_t Up = 0;
  int64_t Down = 0;
  int64_t Total() const { return Up + Down; }
  static constexpr auto kFields =
      std::make_tuple(F("up", &RouteBytes::Up), F("down", &RouteBytes::Down));
};

struct RouteTotals {
  RouteBytes Upstream;
  RouteBytes Resource;
  RouteBytes Direct;
  RouteBytes Reject;
  RouteBytes Unknown;
  RouteBytes Unattributed;

  static constexpr auto kFields = std::make_tuple(
      F("upstream", &RouteTotals::Upstream), F("resource", &RouteTotals::Resource),
      F("direct", &RouteTotals::Direct), F("reject", &RouteTotals::Reject),
      F("unknown", &RouteTotals::Unknown), F("unattributed", &RouteTotals::Unattributed));

  // The bucket of a route class; an unrecognised class counts as unknown.
  RouteBytes& Of(std::string_view route);
  const RouteBytes& Of(std::string_view route) const;
  void AddTotals(const RouteTotals& other);
  int64_t SavedBytes() const;
  int64_t UpstreamBytes() const;
  int64_t TotalBytes() const;
  double SavedRatio() const;
};

struct RouteBandwidthSample {
  int64_t TSBucket = 0;
  model::Route Route;
  int64_t UpBytes = 0;
  int64_t DownBytes = 0;
};

struct RouteBandwidthPoint {
  int64_t TS = 0;
  model::Route Route;
  int64_t Up = 0;
  int64_t Down = 0;
  static constexpr auto kFields =
      std::make_tuple(F("ts", &RouteBandwidthPoint::TS), F("route", &RouteBandwidthPoint::Route),
                      F("up", &RouteBandwidthPoint::Up), F("down", &RouteBandwidthPoint::Down));
};

struct RouteSeriesPoint {
  int64_t TS = 0;
  int64_t Direct = 0;
  int64_t Resource = 0;
  int64_t Upstream = 0;
  int64_t Reject = 0;
  int64_t Unknown = 0;
  int64_t Unattributed = 0;
  static constexpr auto kFields = std::make_tuple(
      F("ts", &RouteSeriesPoint::TS), F("direct", &RouteSeriesPoint::Direct),
      F("resource", &RouteSeriesPoint::Resource), F("upstream", &RouteSeriesPoint::Upstream),
      F("reject", &RouteSeriesPoint::Reject), F("unknown", &RouteSeriesPoint::Unknown),
      F("unattributed", &RouteSeriesPoint::Unattributed));
};

// One port's bytes by route class over the windows an operator bills by:
// since local midnight, the last 24 hours and 7 days (whole hours, the
// current one included), and since the last reset (or the service's start).
struct PortTotals {
  RouteTotals Today;
  RouteTotals Last24h;
  RouteTotals Last7d;
  RouteTotals SinceReset;
  int64_t ResetAtMs = 0;
  static constexpr auto kFields = std::make_tuple(
      F("today", &PortTotals::Today), F("last24h", &PortTotals::Last24h),
      F("last7d", &PortTotals::Last7d), F("sinceReset", &PortTotals::SinceReset),
      F("resetAtMs", &PortTotals::ResetAtMs));
};

struct BandwidthSample {
  std::string PortID;
  int64_t TSBucket = 0;
  int64_t UpBytes = 0;
  int64_t DownBytes = 0;
};

struct BandwidthPoint {
  int64_t TS = 0;
  int64_t Up = 0;
  int64_t Down = 0;
  static constexpr auto kFields = std::make_tuple(
      F("ts", &BandwidthPoint::TS), F("up", &BandwidthPoint::Up), F("down", &BandwidthPoint::Down));
};

struct PortLive {
  int64_t UpBps = 0;
  int64_t DownBps = 0;
  int64_t UpBytes = 0;
  int64_t DownBytes = 0;
  int64_t Connections = 0;
  bool Active = false;
};

struct LiveStats {
  int64_t UpBps = 0;
  int64_t DownBps = 0;
  int64_t Connections = 0;
  std::map<std::string, PortLive> PerPort;
  int64_t RejectConns = 0;
  int64_t RejectTotal = 0;
  int64_t BypassBps = 0;
  int64_t UpstreamBps = 0;
};

struct DomainLive {
  std::string Host;
  int64_t UpBps = 0;
  int64_t DownBps = 0;
  int64_t Connections = 0;
  model::Route Route;
  static constexpr auto kFields = std::make_tuple(
      F("host", &DomainLive::Host), F("upBps", &DomainLive::UpBps),
      F("downBps", &DomainLive::DownBps), F("connections", &DomainLive::Connections),
      F("route", &DomainLive::Route));
};

struct DomainClosed {
  std::string Host;
  int64_t UpBytes = 0;
  int64_t DownBytes = 0;
  int64_t Conns = 0;
  model::Route Route;
  int64_t LastClosedMs = 0;
  static constexpr auto kFields = std::make_tuple(
      F("host", &DomainClosed::Host), F("upBytes", &DomainClosed::UpBytes),
      F("downBytes", &DomainClosed::DownBytes), F("conns", &DomainClosed::Conns),
      F("route", &DomainClosed::Route), F("lastClosedMs", &DomainClosed::LastClosedMs));
};

struct DomainStat {
  std::string Host;
  int64_t UpBytes = 0;
  int64_t DownBytes = 0;
  model::Route Route;
  std::string Rule;
  std::string RulePayload;
  int64_t LastSeenMs = 0;
  static constexpr auto kFields = std::make_tuple(
      F("host", &DomainStat::Host), F("upBytes", &DomainStat::UpBytes),
      F("downBytes", &DomainStat::DownBytes), F("route", &DomainStat::Route),
      F("rule", &DomainStat::Rule), F("rulePayload", &DomainStat::RulePayload),
      F("lastSeenMs", &DomainStat::LastSeenMs));
};

struct DomainReport {
  std::string Range;
  int64_t SinceMs = 0;
  int64_t DataSinceMs = 0;
  RouteTotals Totals;
  std::vector<DomainStat> Domains;
  static constexpr auto kFields = std::make_tuple(
      F("range", &DomainReport::Range), F("sinceMs", &DomainReport::SinceMs),
      F("dataSinceMs", &DomainReport::DataSinceMs), F("totals", &DomainReport::Totals),
      F("domains", &DomainReport::Domains));
};

struct StatsSummary {
  std::string Range;
  int64_t SinceMs = 0;
  RouteTotals Routes;
  int64_t SavedBytes = 0;
  int64_t UpstreamBytes = 0;
  int64_t TotalBytes = 0;
  double SavedRatio = 0;
  double LiveSavedRatio = 0;
  // Since the service started: edge connection reports the accounting had
  // to drop, and their bytes, missing from every figure above.
  int64_t LostReports = 0;
  int64_t LostBytes = 0;
  static constexpr auto kFields = std::make_tuple(
      F("range", &StatsSummary::Range), F("sinceMs", &StatsSummary::SinceMs),
      F("routes", &StatsSummary::Routes), F("savedBytes", &StatsSummary::SavedBytes),
      F("upstreamBytes", &StatsSummary::UpstreamBytes),
      F("totalBytes", &StatsSummary::TotalBytes), F("savedRatio", &StatsSummary::SavedRatio),
      F("liveSavedRatio", &StatsSummary::LiveSavedRatio),
      F("lostReports", &StatsSummary::LostReports), F("lostBytes", &StatsSummary::LostBytes));
};

// ---- status records ----

struct MihomoStatus {
  bool Running = false;
  std::string State;  // "running", "stopped" or "restarting"
  std::string Version;
  int64_t UptimeSec = 0;
  int64_t Pid = 0;
  bool Configured = false;
  // Times the core ended and was brought back within RestartWindowSec, and
  // whether that many make a crash loop (the service then reports degraded).
  int64_t RecentRestarts = 0;
  int64_t RestartWindowSec = 0;
  bool CrashLoop = false;
  // The back-off the supervisor waits before the next restart: the one under
  // way while restarting, the one a death now would get while running; 0
  // when no restart loop looks after the core.
  int64_t NextRestartDelayMs = 0;
};

struct ReportHealth {
  bool Stalled = false;
  int64_t TrafficAgeMs = 0;
  int64_t ConnAgeMs = 0;
  int64_t LastResetMs = 0;
  int64_t Restarts = 0;
  std::string Reason;
  static constexpr auto kFields = std::make_tuple(
      F("stalled", &ReportHealth::Stalled), F("trafficAgeMs", &ReportHealth::TrafficAgeMs),
      F("connAgeMs", &ReportHealth::ConnAgeMs), F("lastResetMs", &ReportHealth::LastResetMs),
      F("restarts", &ReportHealth::Restarts), F("reason", &ReportHealth::Reason));
};

// The kernel guard that keeps the core from dialing the server itself.
struct EgressGuardStatus {
  // "active" (loaded, or being repaired), "unavailable" (no nft, no
  // permission, a failed load) or "off" (switched off by the operator).
  std::string State;
  bool Healthy = false;
  // The rule-level guard the configuration carries: "literal" (addresses
  // only, no lookups), "resolving" or "none".
  std::string RuleGuard;
  int64_t Gid = 0;  // the core's group while active
  std::string LastError;
  std::string LastDrift;
  int64_t CheckedAtMs = 0;
  static constexpr auto kFields = std::make_tuple(
      F("state", &EgressGuardStatus::State), F("healthy", &EgressGuardStatus::Healthy),
      F("ruleGuard", &EgressGuardStatus::RuleGuard), F("gid", &EgressGuardStatus::Gid),
      FOmit("lastError", &EgressGuardStatus::LastError),
      FOmit("lastDrift", &EgressGuardStatus::LastDrift),
      F("checkedAtMs", &EgressGuardStatus::CheckedAtMs));
};

struct FirewallStatus {
  std::string Mode;
  bool Enabled = false;
  std::vector<int64_t> ManagedPorts;
  int64_t WhitelistSize = 0;
  bool Healthy = false;
  std::string LastError;
  std::string LastDrift;
  std::vector<std::string> Warnings;
  int64_t CheckedAtMs = 0;
  EgressGuardStatus EgressGuard;
  static constexpr auto kFields = std::make_tuple(
      F("mode", &FirewallStatus::Mode), F("enabled", &FirewallStatus::Enabled),
      F("managedPorts", &FirewallStatus::ManagedPorts),
      F("whitelistSize", &FirewallStatus::WhitelistSize), F("healthy", &FirewallStatus::Healthy),
      FOmit("lastError", &FirewallStatus::LastError), FOmit("lastDrift", &FirewallStatus::LastDrift),
      FOmit("warnings", &FirewallStatus::Warnings), F("checkedAtMs", &FirewallStatus::CheckedAtMs),
      F("egressGuard", &FirewallStatus::EgressGuard));
};

struct InboundModeStatus {
  std::string Active;
  std::string Desired;
  bool PendingRestart = false;
  bool AutoRestart = false;
  std::string Platform;
  bool NativeSupported = false;
  static constexpr auto kFields = std::make_tuple(
      F("active", &InboundModeStatus::Active), F("desired", &InboundModeStatus::Desired),
      F("pendingRestart", &InboundModeStatus::PendingRestart),
      F("autoRestart", &InboundModeStatus::AutoRestart),
      F("platform", &InboundModeStatus::Platform),
      F("nativeSupported", &InboundModeStatus::NativeSupported));
};

struct SystemInfo {
  std::string AppVersion;
  std::string MihomoVersion;
  bool MihomoPinned = false;
  std::string MihomoStatus;
  int64_t UptimeSec = 0;
  int64_t TotalPorts = 0;
  int64_t ActivePorts = 0;
  int64_t TotalUpstreams = 0;
  int64_t OnlineUpstreams = 0;
  // Upstreams whose first background check has not answered yet.
  int64_t CheckingUpstreams = 0;
  int64_t FDLimit = 0;
  int64_t FDInUse = 0;
  int64_t Shards = 0;
  bool RemoteAccess = false;
  bool TLS = false;
  bool DirectAll = false;
  // The core's recent restarts (see MihomoStatus) for the panel to show.
  int64_t MihomoRestarts = 0;
  int64_t MihomoRestartWindowSec = 0;
  bool MihomoCrashLoop = false;
  int64_t MihomoRestartDelayMs = 0;
  static constexpr auto kFields = std::make_tuple(
      F("appVersion", &SystemInfo::AppVersion), F("mihomoVersion", &SystemInfo::MihomoVersion),
      F("mihomoPinned", &SystemInfo::MihomoPinned), F("mihomoStatus", &SystemInfo::MihomoStatus),
      F("uptimeSec", &SystemInfo::UptimeSec), F("totalPorts", &SystemInfo::TotalPorts),
      F("activePorts", &SystemInfo::ActivePorts), F("totalUpstreams", &SystemInfo::TotalUpstreams),
      F("onlineUpstreams", &SystemInfo::OnlineUpstreams),
      F("checkingUpstreams", &SystemInfo::CheckingUpstreams), F("fdLimit", &SystemInfo::FDLimit),
      F("fdInUse", &SystemInfo::FDInUse), F("shards", &SystemInfo::Shards),
      F("remoteAccess", &SystemInfo::RemoteAccess), F("tls", &SystemInfo::TLS),
      F("directAll", &SystemInfo::DirectAll), F("mihomoRestarts", &SystemInfo::MihomoRestarts),
      F("mihomoRestartWindowSec", &SystemInfo::MihomoRestartWindowSec),
      F("mihomoCrashLoop", &SystemInfo::MihomoCrashLoop),
      F("mihomoRestartDelayMs", &SystemInfo::MihomoRestartDelayMs));
};

struct Overview {
  SystemInfo System;
  int64_t TotalUpBps = 0;
  int64_t TotalDownBps = 0;
  int64_t TotalConnections = 0;
  double SavedBypassRatio = 0;
  int64_t RejectConnections = 0;
  ReportHealth Report;
  static constexpr auto kFields = std::make_tuple(
      F("system", &Overview::System), F("totalUpBps", &Overview::TotalUpBps),
      F("totalDownBps", &Overview::TotalDownBps),
      F("totalConnections", &Overview::TotalConnections),
      F("savedBypassRatio", &Overview::SavedBypassRatio),
      F("rejectConnections", &Overview::RejectConnections), F("report", &Overview::Report));
};

// ---- pure functions ----

// "ipcidr" for an address or prefix network, "suffix" for "*.x", "keyword" for
// "*x*", otherwise "domain"; regex and wildcard are only ever chosen explicitly.
DomainKind DetectKind(std::string_view pattern);

// host:port, host:port:user:pass, user:pass@host:port, optionally behind "scheme://".
// Every stored TCP port (upstreams, resource proxies, proxy ports) is
// 1-65535; the one check all writers share.
bool ValidPortNumber(int64_t port);

std::optional<Upstream> ParseUpstreamLine(std::string_view line);

}  // namespace model
