/*
 * Runs each change of the guard's state as a lane job and publishes a snapshot after it, which the
 * readers use without queueing. Start decides whether the guard is in force, Apply loads a table
 * and remembers it, and the watchdog verifies that remembered table and loads it again when
 * needed. BuildWithGuard ties this to configuration building: it chooses the literal rules only
 * together with a loaded table. The thread handle has its own mutex, because joining the watchdog
 * while occupying the lane could block both.
 */
#include "mihomo/egress_keeper.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"

namespace mihomo {

namespace {

// Bit positions in the capability mask, not masks: 12 is tested as 1 << 12, which is 0x1000.
constexpr int kCapSetgid = 6;
constexpr int kCapNetAdmin = 12;

}  // namespace

std::string RuleGuardName(RuleGuard g) {
  switch (g) {
    case RuleGuard::kLiteral:
      return "literal";
    case RuleGuard::kResolving:
      return "resolving";
    case RuleGuard::kNone:
      return "none";
  }
  return "resolving";
}

// Parses the hexadecimal mask after "CapEff:". A value of 0x1040 has both bits and gives nullopt;
// 0x1000 gives "the service lacks CAP_SETGID". Text that does not parse leaves 0, so both count as
// missing.
std::optional<std::string> EgressPermissionProblem() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("CapEff:")) continue;
    uint64_t caps = 0;
    std::istringstream(line.substr(7)) >> std::hex >> caps;
    std::string missing;
    if (!(caps & (uint64_t{1} << kCapNetAdmin))) missing = "CAP_NET_ADMIN";
    if (!(caps & (uint64_t{1} << kCapSetgid))) missing += missing.empty() ? "CAP_SETGID" : " and CAP_SETGID";
    if (missing.empty()) return std::nullopt;
    return "the service lacks " + missing;
  }
  return "cannot read the service's capabilities from /proc/self/status";
}

// Callers capture locals by reference and use the result, so this must not return before fn has
// run.
template <class F>
auto EgressKeeper::onLane(F fn) {
  return lane_.CallThen(std::move(fn), [this] {
    lane_.AssertHeld();
    publishLocked();
  });
}

// Status and active flag go out in one immutable object, so a reader cannot combine values from
// two different jobs. A reader holding the previous view keeps it alive.
void EgressKeeper::publishLocked() {
  view_.store(std::make_shared<const View>(View{status_, active_}));
}

EgressKeeper::EgressKeeper(const config::Config& cfg, firewall::Runner& runner, EgressOptions opts,
                           const core::Clock& clock)
    : cfg_(cfg),
      guard_(runner),
      opts_(std::move(opts)),
      clock_(clock),
      fallback_(cfg.RuleGuardFallback == "none" ? RuleGuard::kNone : RuleGuard::kResolving) {
  // Publishes the first view; without it view() would be null and Mode, CoreGid and Status would
  // dereference it.
  onLane([this] {
    lane_.AssertHeld();
    status_.State = "unavailable";
    status_.RuleGuard = RuleGuardName(fallback_);
  });
}

EgressKeeper::~EgressKeeper() {
  std::jthread w;
  {
    // The handle is moved out under the mutex and joined after its release. The watchdog must end
    // before the lane shuts down, since its checks are lane jobs.
    core::MutexLock lk(watch_mu_);
    w = std::move(watch_);
  }
  if (w.joinable()) {
    w.request_stop();
    w.join();
  }
  lane_.Shutdown();  // before the state its jobs use goes away
}


void EgressKeeper::Start(const core::Context& ctx) {
  onLane([&] {
    lane_.AssertHeld();
    startLocked(ctx);
  });
}

void EgressKeeper::startLocked(const core::Context& ctx) {
  status_.CheckedAtMs = clock_.NowMs();
  if (cfg_.EgressGuard == "off") {
    status_.State = "off";
    status_.RuleGuard = RuleGuardName(fallback_);
    common::Logf("[egress] kernel guard switched off (-egress-guard off): the core's rules alone "
                 "keep clients off this server ({} rule guard)",
                 RuleGuardName(fallback_));
    return;
  }
  auto problem = opts_.permission_problem ? opts_.permission_problem() : EgressPermissionProblem();
  if (!problem) {
    core::Context nctx = ctx;
    // The earlier deadline wins: with the default 15 s limit and a caller that has 5 s left, the
    // nft probe gets 5 s.
    nctx.deadline = std::min(ctx.deadline, core::Context::Clock::now() + opts_.nft_timeout);
    if (auto a = guard_.Available(nctx); !a) problem = a.error().Text();
  }
  if (problem) {
    giveUpLocked(*problem);
    return;
  }
  active_ = true;
  status_.State = "active";
  status_.Gid = cfg_.CoreGid;
  // Until then Mode returns the fallback, although CoreGid already returns the configured group.
  status_.Healthy = false;  // until the first load
  status_.RuleGuard = RuleGuardName(fallback_);
  {
    core::MutexLock lk(watch_mu_);
    // A repeated Start keeps the running thread. Assigning over it would join it from inside a
    // lane job, while it may itself be waiting for the lane.
    if (!watch_.joinable()) watch_ = std::jthread([this](std::stop_token st) { watchdog(st); });
  }
  common::Logf("[egress] kernel guard in force: the core runs under group {} and nft table {} "
               "refuses its connections to this server; watchdog every {}",
               cfg_.CoreGid, firewall::kEgressTable, common::FormatDuration(opts_.watch_interval));
}

void EgressKeeper::giveUpLocked(const std::string& why) {
  active_ = false;
  status_.State = "unavailable";
  status_.Healthy = false;
  status_.Gid = 0;
  status_.LastError = why;
  status_.RuleGuard = RuleGuardName(fallback_);
  if (fallback_ == RuleGuard::kNone) {
    common::Logf("WARNING [egress] kernel guard UNAVAILABLE ({}): NOTHING keeps proxy clients from "
                 "reaching this server's loopback, link-local and own addresses through the core "
                 "(-rule-guard-fallback none). Run the service as root or with CAP_NET_ADMIN and "
                 "CAP_SETGID and nft installed.",
                 why);
  } else {
    common::Logf("WARNING [egress] kernel guard UNAVAILABLE ({}): falling back to resolving "
                 "address rules — every destination name is looked up on this server (a DNS "
                 "leak and a delay per connection), and a name whose addresses differ can still "
                 "reach this server. Run the service as root or with CAP_NET_ADMIN and CAP_SETGID "
                 "and nft installed.",
                 why);
  }
}

bool EgressKeeper::Apply(const firewall::EgressSpec& spec) {
  // Nothing to load (and no need to wait for the lane) while the guard is not
  // in force; only the lane changes that, and a later build asks again.
  if (!view()->active) return false;
  return onLane([&] {
    lane_.AssertHeld();
    return applyLocked(spec);
  });
}

bool EgressKeeper::applyLocked(const firewall::EgressSpec& in) {
  // Tested again on the lane, since a Stop may have run after Apply read the view.
  if (!active_) return false;
  firewall::EgressSpec spec = in;
  spec.gid = static_cast<uint32_t>(cfg_.CoreGid);
  // Remembered before the load, so that the watchdog can retry a table whose first load failed.
  last_ = spec;
  status_.CheckedAtMs = clock_.NowMs();
  auto r = guard_.Apply(core::Context::WithTimeout(opts_.nft_timeout), spec);
  if (!r) {
    // active_ stays true after a failed load: the core's group remains set and later checks go on
    // trying.
    status_.Healthy = false;
    status_.LastError = r.error().Text();
    status_.RuleGuard = RuleGuardName(fallback_);
    common::Logf("WARNING [egress] loading the kernel guard FAILED ({}); this configuration "
                 "carries the {} rule guard, the watchdog retries",
                 r.error().Text(), RuleGuardName(fallback_));
    return false;
  }
  status_.Healthy = true;
  status_.LastError.clear();
  status_.LastDrift.clear();
  status_.RuleGuard = RuleGuardName(RuleGuard::kLiteral);
  return true;
}

void EgressKeeper::Stop() {
  std::jthread w;
  {
    core::MutexLock lk(watch_mu_);
    w = std::move(watch_);
  }
  // A check in progress sees the stop and ends (its nft call with it).
  if (w.joinable()) {
    w.request_stop();
    w.join();
  }
  onLane([&] {
    lane_.AssertHeld();
    // A guard that was not in force, or was already stopped, keeps its status and the reason
    // recorded in it.
    if (!active_) return;
    if (auto r = guard_.Clear(core::Context::WithTimeout(opts_.nft_timeout)); !r) {
      common::Logf("[egress] removing the kernel guard on stop failed: {}", r.error().Text());
    }
    // Done even when Clear fails, so that a later check does not load the table again.
    active_ = false;
    status_.State = "unavailable";
    status_.Healthy = false;
    status_.LastError = "stopped";
  });
}

RuleGuard EgressKeeper::Mode() {
  auto v = view();
  return v->active && v->status.Healthy ? RuleGuard::kLiteral : fallback_;
}

int64_t EgressKeeper::CoreGid() { return view()->active ? cfg_.CoreGid : -1; }

model::EgressGuardStatus EgressKeeper::Status() { return view()->status; }

// Waits before checking, so the first check comes one interval after the thread starts.
void EgressKeeper::watchdog(std::stop_token st) {
  while (clock_.WaitFor(opts_.watch_interval, st)) checkOnce(st);
}

void EgressKeeper::checkOnce(std::stop_token st) {
  onLane([&] {
    lane_.AssertHeld();
    checkOnceLocked(st);
  });
}

void EgressKeeper::checkOnceLocked(std::stop_token st) {
  // Before the first Apply there is no table to compare with.
  if (!active_ || !last_) return;
  // Verify and the repair share this one time limit, and a stop request reaches both through the
  // token.
  core::Context ctx = core::Context::WithTimeout(opts_.nft_timeout, st);
  status_.CheckedAtMs = clock_.NowMs();
  auto v = guard_.Verify(ctx, *last_);
  // A table that verifies is still loaded again when the last load was recorded as failed; only
  // success there sets Healthy.
  if (v.healthy && status_.Healthy) return;
  if (!v.healthy) {
    status_.LastDrift = v.drift;
    common::Logf("[egress] kernel guard drift detected ({}); re-applying", v.drift);
  }
  if (auto r = guard_.Apply(ctx, *last_); !r) {
    status_.Healthy = false;
    status_.LastError = r.error().Text();
    common::Logf("WARNING [egress] re-applying the kernel guard FAILED: {}", r.error().Text());
    return;
  }
  // The running configuration may still carry the fallback rule guard from
  // a failed load; it gets the literal one at the next reload.
  status_.Healthy = true;
  // LastDrift is kept, so a repaired drift stays visible until the next successful applyLocked.
  status_.LastError.clear();
}

core::Result<BuildOutput> BuildWithGuard(contracts::Store& store, const config::Config& cfg,
                                         EgressKeeper* keeper, bool load) {
  BuildOptions o;
  if (keeper == nullptr) return BuildConfig(store, cfg, o);
  o.guard = keeper->Mode();
  if (!load) return BuildConfig(store, cfg, o);
  // Not in force at all, so there is nothing to load. A guard that is active but not yet healthy
  // goes on, which is how the first table gets loaded.
  if (o.guard != RuleGuard::kLiteral && keeper->CoreGid() < 0) return BuildConfig(store, cfg, o);
  // Literal rules only once the table for this very configuration is loaded
  // (the own addresses may have changed since the last one).
  o.guard = RuleGuard::kLiteral;
  auto built = BuildConfig(store, cfg, o);
  if (!built || keeper->Apply(built->egress)) return built;
  // The rule guard is part of the generated text, so a failed load needs a second build, with the
  // mode read after Apply has published its outcome.
  o.guard = keeper->Mode();
  return BuildConfig(store, cfg, o);
}

}  // namespace mihomo
