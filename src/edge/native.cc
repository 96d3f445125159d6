/*
 * Keeps the firewall's table matched to the enabled ports that filter by source address, and
 * reports the outcome. Start, Reconcile and the watchdog's checks each run as one lane job, which
 * works out the wanted ports and whitelist, calls the firewall manager, and updates the working
 * status. onLane then publishes a copy of that status for Status to read. The whitelist is read
 * from the store again for each of these jobs, so an edit to it reaches the table at the next
 * drift check even without a Reconcile. Stop joins the watchdog before it clears the table, since
 * a later check would put the rules back.
 */
#include "edge/native.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/fd_budget.h"
#include "common/log.h"
#include "common/net.h"
#include "common/text.h"

namespace edge {

namespace {

constexpr std::string_view kModeNative = "native";

// Both modes need the source address checked, and that is the firewall's part here, so ports in
// either mode count as managed.
bool filtersByIP(const model::Port& p) {
  return p.AuthMode == model::kAuthWhitelist || p.AuthMode == model::kAuthWhitelistUserPass;
}

}  // namespace

bool isPublicBind(std::string_view host) {
  std::string_view h = common::TrimSpace(host);
  if (h.empty() || h == "0.0.0.0" || h == "::") return true;
  auto ip = common::ParseIP(h);
  if (!ip) return true;  // a host name may resolve to anything
  return !ip->IsLoopback();
}

std::string joinPorts(const std::vector<int64_t>& ports) {
  std::string out;
  for (size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(ports[i]);
  }
  return out;
}

// reserved_ is built from the member cfg_, because the parameter has been moved from by then. This
// depends on cfg_ being declared before reserved_ in the class.
MihomoNativeInbound::MihomoNativeInbound(contracts::Store& store, config::Config cfg,
                                         firewall::Manager& fw, NativeOptions opts,
                                         const core::Clock& clock)
    : store_(store),
      cfg_(std::move(cfg)),
      reserved_(cfg_.ReservedProxyPorts()),
      fw_(fw),
      opts_(std::move(opts)),
      clock_(clock) {
  model::FirewallStatus initial;
  initial.Mode = kModeNative;
  // Stored before any job has run, because Status dereferences this pointer without a null check.
  published_.store(std::make_shared<const model::FirewallStatus>(initial));
  lane_.Call([this, initial] {
    lane_.AssertHeld();
    status_ = initial;
  });
}

MihomoNativeInbound::~MihomoNativeInbound() {
  std::jthread w;
  {
    core::MutexLock lk(watch_mu_);
    w = std::move(watch_);
  }
  // The watchdog sends its checks to the lane, so it has to be gone before the lane shuts down.
  if (w.joinable()) {
    w.request_stop();
    w.join();
  }
  lane_.Shutdown();  // before the state its jobs use goes away
}

// The publishing step follows fn on the lane whether fn returned success or an error, so failures
// reach readers too. Callers capture their locals by reference, which relies on this call not
// returning before fn has run.
template <class F>
auto MihomoNativeInbound::onLane(F fn) {
  return lane_.CallThen(std::move(fn), [this] {
    lane_.AssertHeld();
    publishLocked();
  });
}

void MihomoNativeInbound::publishLocked() {
  published_.store(std::make_shared<const model::FirewallStatus>(status_));
}


// The deadline counts from this call, so each job gets a fresh nft_timeout. The token lets Stop
// cut a drift check short.
core::Context MihomoNativeInbound::nftContext(std::stop_token st) const {
  return core::Context::WithTimeout(opts_.nft_timeout, std::move(st));
}

// Keeps the order of ports_ and any duplicates; callers dedupe where the count matters. With 8001
// whitelist, 8002 open and 8003 whitelist but disabled, the result is just 8001.
std::vector<int64_t> MihomoNativeInbound::managedPortsLocked() const {
  std::vector<int64_t> out;
  for (const auto& p : ports_) {
    if (!p.Enabled || !filtersByIP(p)) continue;
    if (reserved_.contains(static_cast<int>(p.PortNumber))) continue;
    out.push_back(p.PortNumber);
  }
  return out;
}

void MihomoNativeInbound::noteBudgetLocked() {
  // The generator gives the core listeners for the first enabled ports by
  // number, as many as the descriptor budget allows; the rest say why.
  std::vector<const model::Port*> ranked;
  for (const auto& p : ports_) {
    if (p.Enabled && !reserved_.contains(static_cast<int>(p.PortNumber))) ranked.push_back(&p);
  }
  // With a budget of 2 and enabled ports 8003, 8001 and 8002, the sorted list puts 8003 at index
  // 2, so it alone gets the reason.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto* a, const auto* b) { return a->PortNumber < b->PortNumber; });
  const common::ListenerBudget b =
      opts_.listener_budget ? opts_.listener_budget() : common::CurrentListenerBudget();
  std::map<std::string, std::string> over;
  const std::string reason = common::OverBudgetReason(b);
  for (size_t i = 0; i < ranked.size(); ++i) {
    if (static_cast<int64_t>(i) >= b.listeners) over[ranked[i]->ID] = reason;
  }
  // The map is built before the lock is taken and replaces the old one whole, so ports that fit
  // again lose their error.
  core::MutexLock lk(errs_mu_);
  over_budget_ = std::move(over);
}

std::map<std::string, std::string> MihomoNativeInbound::ListenErrors() const {
  core::MutexLock lk(errs_mu_);
  return over_budget_;
}

// The caller cannot tell a failed read from an empty whitelist. Either way the table is built to
// admit nobody, which blocks clients for a while instead of letting strangers in.
std::vector<std::string> MihomoNativeInbound::whitelistCIDRs() {
  std::vector<std::string> out;
  auto list = store_.ListWhitelist();
  if (!list) {
    common::Logf("[native] firewall: cannot read whitelist (treating as empty / deny-all): {}",
                 list.error().Text());
    return out;
  }
  for (const auto& w : *list) {
    std::string_view t = common::TrimSpace(w.CIDR);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

MihomoNativeInbound::Desired MihomoNativeInbound::desiredLocked() {
  return Desired{managedPortsLocked(), whitelistCIDRs()};
}

std::vector<std::string> MihomoNativeInbound::computeWarningsLocked(const Desired& d) const {
  std::vector<std::string> w;
  // Tells the operator that the whitelist is empty while ports filter by IP, so every connection
  // to them is blocked.
  if (!d.ports.empty() && d.whitelist.empty()) {
    w.push_back(fmt::format(
        "Whitelist đang TRỐNG nhưng có {} cổng lọc theo IP ({}): MỌI kết nối tới các cổng này "
        "đang bị CHẶN (deny-all). Thêm IP vào whitelist để cho phép truy cập.",
        d.ports.size(), joinPorts(d.ports)));
  }
  std::vector<int64_t> open, whitelistOnly;
  for (const auto& p : ports_) {
    if (!p.Enabled) continue;
    if (p.AuthMode == model::kAuthOpen) open.push_back(p.PortNumber);
    if (p.AuthMode == model::kAuthWhitelist) whitelistOnly.push_back(p.PortNumber);
  }
  if (isPublicBind(cfg_.ProxyBindHost) && !open.empty()) {
    w.push_back(fmt::format(
        "Cổng MỞ không xác thực (open relay) trên giao diện công khai: {}. Bất kỳ ai cũng có thể "
        "dùng proxy này. Cân nhắc chuyển sang chế độ whitelist hoặc user/mật khẩu.",
        joinPorts(open)));
  }
  // Explains that a whitelist port checks the address alone in this mode, and points to
  // whitelist_userpass for requiring both address and login.
  if (!whitelistOnly.empty()) {
    w.push_back(fmt::format(
        "Ở chế độ native, cổng 'whitelist' ({}) CHỈ lọc theo IP — không chấp nhận user/mật khẩu "
        "như một cách thay thế. Nếu muốn yêu cầu CẢ IP lẫn thông tin đăng nhập, dùng "
        "'whitelist_userpass'.",
        joinPorts(whitelistOnly)));
  }
  return w;
}

// A null err means the table was applied. On failure LastDrift is kept, so the drift that led to a
// re-apply stays visible beside the error.
void MihomoNativeInbound::refreshStatusLocked(const Desired& d, const core::Error* err) {
  status_.Mode = kModeNative;
  status_.ManagedPorts = d.ports;
  status_.WhitelistSize = static_cast<int64_t>(d.whitelist.size());
  status_.Enabled = !d.ports.empty();
  status_.Warnings = computeWarningsLocked(d);
  status_.CheckedAtMs = clock_.NowMs();
  if (err != nullptr) {
    status_.Healthy = false;
    status_.LastError = err->Text();
  } else {
    status_.Healthy = true;
    status_.LastError.clear();
    status_.LastDrift.clear();
  }
}

core::Result<void> MihomoNativeInbound::applyDesiredLocked(const core::Context& ctx,
                                                           const Desired& d) {
  // Runs for an empty port list too; the callers treat that case as clearing the table.
  auto r = fw_.Apply(ctx, d.ports, d.whitelist);
  refreshStatusLocked(d, r ? nullptr : &r.error());
  if (r) {
    common::Infof("[native] firewall applied: {} guarded port(s), {} whitelist entr(y/ies)",
                  firewall::dedupePorts(d.ports).size(), d.whitelist.size());
  }
  return r;
}

core::Result<void> MihomoNativeInbound::Start(const core::Context& ctx) {
  return onLane([&] {
    lane_.AssertHeld();
    return startLocked(ctx);
  });
}

// The watchdog is started last, so an early error return does not launch one.
core::Result<void> MihomoNativeInbound::startLocked(const core::Context& ctx) {
  status_.Mode = kModeNative;
  auto ports = store_.ListPorts();
  if (!ports) {
    status_.Healthy = false;
    status_.LastError = ports.error().Text();
    return core::Fail(core::Wrap("native inbound: list ports", ports.error()));
  }
  ports_ = std::move(*ports);
  noteBudgetLocked();
  Desired d = desiredLocked();
  // The caller's context bounds the first nft calls; a caller without a
  // deadline still gets the usual bound rather than waiting forever.
  core::Context nctx = ctx;
  nctx.deadline = std::min(ctx.deadline, core::Context::Clock::now() + opts_.nft_timeout);
  bool managed = !firewall::dedupePorts(d.ports).empty();
  // With nothing to guard, a host without a working firewall can still start: the preflight is
  // skipped and a failed apply is just logged.
  if (managed) {
    if (auto a = fw_.Available(nctx); !a) {
      status_.Healthy = false;
      status_.LastError = a.error().Text();
      return core::Fail(core::Wrap(
          "native inbound: firewall preflight failed (whitelist ports would be world-open)",
          a.error()));
    }
  }
  if (auto r = applyDesiredLocked(nctx, d); !r) {
    if (managed) {
      return core::Fail(core::Wrap("native inbound: firewall apply failed (failing closed)", r.error()));
    }
    common::Logf("[native] firewall clear failed (no managed ports, continuing): {}",
                 r.error().Text());
  }
  {
    core::MutexLock lk(watch_mu_);
    // A repeated Start keeps the watchdog that is already running.
    if (!watch_.joinable()) watch_ = std::jthread([this](std::stop_token st) { watchdog(st); });
  }
  common::Logf(
      "[native] inbound started: {} firewall-managed port(s), {} whitelist entr(y/ies), watchdog "
      "every {}",
      d.ports.size(), d.whitelist.size(), common::FormatDuration(opts_.watch_interval));
  return {};
}

core::Result<void> MihomoNativeInbound::Reconcile(const std::vector<model::Port>& ports) {
  return onLane([&] {
    lane_.AssertHeld();
    return reconcileLocked(ports);
  });
}

core::Result<void> MihomoNativeInbound::reconcileLocked(const std::vector<model::Port>& ports) {
  // The new list stays in place even if the steps below fail, so the next drift check works
  // towards it.
  ports_ = ports;
  noteBudgetLocked();
  core::Context ctx = nftContext();
  Desired d = desiredLocked();
  bool managed = !firewall::dedupePorts(d.ports).empty();
  if (managed) {
    if (auto a = fw_.Available(ctx); !a) {
      refreshStatusLocked(d, &a.error());
      return core::Fail(core::Wrap("native inbound reconcile: firewall unavailable", a.error()));
    }
  }
  if (auto r = applyDesiredLocked(ctx, d); !r) {
    if (managed) return core::Fail(core::Wrap("native inbound reconcile", r.error()));
    common::Logf("[native] firewall clear failed during reconcile (no managed ports): {}",
                 r.error().Text());
  }
  return {};
}

core::Result<void> MihomoNativeInbound::Stop() {
  std::jthread w;
  {
    core::MutexLock lk(watch_mu_);
    // The thread is moved out so that the join happens without the lock. Joining under it could
    // deadlock: the watchdog waits for the lane while a Start job on the lane waits for watch_mu_.
    w = std::move(watch_);
  }
  // A drift check in progress sees the stop and ends (its nft call with it).
  if (w.joinable()) {
    w.request_stop();
    w.join();
  }
  return onLane([&]() -> core::Result<void> {
    lane_.AssertHeld();
    if (auto r = fw_.Clear(nftContext()); !r) {
      common::Logf("[native] firewall clear on stop failed: {}", r.error().Text());
      return r;
    }
    status_.Enabled = false;
    return {};
  });
}

model::FirewallStatus MihomoNativeInbound::Status() {
  model::FirewallStatus s = *published_.load();
  if (s.Mode.empty()) s.Mode = kModeNative;
  return s;
}

// The wait comes first, so the first check runs one interval after the thread starts.
void MihomoNativeInbound::watchdog(std::stop_token st) {
  while (clock_.WaitFor(opts_.watch_interval, st)) checkOnce(st);
}

void MihomoNativeInbound::checkOnce(std::stop_token st) {
  onLane([&] {
    lane_.AssertHeld();
    checkOnceLocked(st);
  });
}

void MihomoNativeInbound::checkOnceLocked(std::stop_token st) {
  core::Context ctx = nftContext(st);
  Desired d = desiredLocked();
  auto v = fw_.Verify(ctx, d.ports, d.whitelist);
  status_.CheckedAtMs = clock_.NowMs();
  if (v.healthy) {
    status_.Healthy = true;
    status_.LastDrift.clear();
    status_.ManagedPorts = d.ports;
    status_.WhitelistSize = static_cast<int64_t>(d.whitelist.size());
    status_.Enabled = !d.ports.empty();
    status_.Warnings = computeWarningsLocked(d);
    return;
  }
  status_.Healthy = false;
  // Readers see the status after the whole job, so a drift repaired at once shows up in the log
  // but not in Status.
  status_.LastDrift = v.drift;
  common::Logf("[native] firewall drift detected ({}); re-applying", v.drift);
  // A failed repair does not end the watchdog; the next interval tries again.
  if (auto r = applyDesiredLocked(ctx, d); !r) {
    common::Logf("[native] firewall re-apply after drift FAILED: {}", r.error().Text());
  }
}

}  // namespace edge
