// Internals of EdgeInbound shared by the edge's Asio translation units
// (listener manager, connection handlers, core dialer, relay). Include only
// from src/edge/*.cc: it pulls in Asio. Listener map under `mu`; everything a
// connection touches is reached through atomics or its own coroutine frame.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/log_limit.h"
#include "core/lane.h"
#include "core/mutex.h"
#include "edge/handshake_budget.h"
#include "edge/plan_gate.h"
#include "edge/inbound.h"
#include "metrics/instruments.h"

namespace edge {

class RingLoop;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

struct WhitelistSnapshot {
  std::vector<model::WhitelistIP> entries;
  // Empty means stale: the next lookup reads the store.
  std::optional<SteadyClock::time_point> fetched_at;
};

struct ListenerEntry {
  ListenerEntry(asio::io_context& ctx, const core::Clock& clock)
      : ln(ctx), plan(std::make_shared<PlanGate>(clock)) {}
  std::string id;
  std::string addr;  // "host:port" as logged
  std::atomic<std::shared_ptr<const model::Port>> port;
  tcp::acceptor ln;  // used on the first data-plane thread only, once open
  std::atomic<bool> cancelled{false};
  std::atomic<int> inflight{0};  // connections holding a token
  HandshakeBudget handshakes;    // of the connections above, those not yet through
  // Refused clients are logged within this budget; the rest are counted.
  common::LogLimiter auth_fail_log{5, std::chrono::seconds(60)};
  // The port's metric counters (process-wide, never freed).
  metrics::PortCounters* counters = nullptr;
  // The port's plan (limits); shared with the tickets of admitted clients.
  std::shared_ptr<PlanGate> plan;
  // Publishes the record and its plan together.
  void SetPort(const model::Port& p) {
    plan->SetPlan(p.Plan);
    port.store(std::make_shared<const model::Port>(p));
  }
};

// What the access log learns of a relayed connection; the relay adds the
// bytes, the token reports it when the connection is over.
struct ConnRecord {
  const std::function<void(const ClosedConn&)>* report = nullptr;  // the inbound's Options
  SteadyClock::time_point start;
  SteadyClock::time_point next_progress;
  ClosedConn info;
  int64_t base_up = 0;  // moved before the relay started (the handshake's share)
  int64_t base_down = 0;
  int64_t reported_up = 0;  // carried by earlier reports
  int64_t reported_down = 0;

  // Sends the record with what moved since the last report.
  void Send(bool open) {
    info.open = open;
    info.new_up = info.up - reported_up;
    info.new_down = info.down - reported_down;
    reported_up = info.up;
    reported_down = info.down;
    (*report)(info);
  }
};

// Held by every connection being handled: returns the port's token and the
// global count when dropped, however the connection ends, and then reports
// the connection when it carries a record.
class ConnToken {
 public:
  ConnToken(std::shared_ptr<ListenerEntry> e, std::atomic<int64_t>* active)
      : e_(std::move(e)), active_(active) {}
  ConnToken(ConnToken&& o) noexcept
      : e_(std::move(o.e_)),
        active_(std::exchange(o.active_, nullptr)),
        rec_(std::move(o.rec_)),
        plan_(std::move(o.plan_)) {}
  ConnToken(const ConnToken&) = delete;
  ConnToken& operator=(const ConnToken&) = delete;
  ~ConnToken() {
    if (e_) {
      e_->inflight.fetch_sub(1);
      e_->counters->active.fetch_sub(1, std::memory_order_relaxed);
    }
    if (active_) active_->fetch_sub(1);
    if (rec_) {
      rec_->info.duration = SteadyClock::now() - rec_->start;
      rec_->Send(false);
    }
  }
  const std::string& port_id() const { return e_->id; }
  void Attach(std::unique_ptr<ConnRecord> rec) { rec_ = std::move(rec); }
  // The client's place under its port's plan, held until the relay ends.
  void AttachPlan(std::unique_ptr<PlanTicket> t) { plan_ = std::move(t); }
  // Bytes the relay moved each way in all (no-op without a record).
  void SetRelayed(int64_t up, int64_t down) {
    if (!rec_) return;
    rec_->info.up = rec_->base_up + up;
    rec_->info.down = rec_->base_down + down;
  }
  // The relay's running totals each way: reported as progress when a
  // period has passed since the last report and they grew.
  void Progress(int64_t up, int64_t down, SteadyClock::time_point now) {
    if (!rec_ || now < rec_->next_progress) return;
    rec_->next_progress = now + kProgressPeriod;
    const int64_t u = rec_->base_up + up, d = rec_->base_down + down;
    if (u == rec_->reported_up && d == rec_->reported_down) return;
    rec_->info.up = u;
    rec_->info.down = d;
    rec_->info.duration = now - rec_->start;
    rec_->Send(true);
  }
  bool Reporting() const { return rec_ != nullptr; }

 private:
  std::shared_ptr<ListenerEntry> e_;
  std::atomic<int64_t>* active_ = nullptr;
  std::unique_ptr<ConnRecord> rec_;
  std::unique_ptr<PlanTicket> plan_;
};

struct EdgeInbound::Impl {
  Impl(contracts::Store& store, config::Config cfg, Options opts, const core::Clock& clock);
  ~Impl();

  // Listener manager.
  // Both run on `reconcile_lane`, one after another.
  core::Result<void> reconcile(const std::vector<model::Port>& ports) QL_EXCLUDES(mu);
  void stopListeners() QL_EXCLUDES(mu);
  core::Result<void> reconcileLocked(const std::vector<model::Port>& ports)
      QL_REQUIRES(reconcile_lane) QL_EXCLUDES(mu);
  void stopListenersLocked() QL_REQUIRES(reconcile_lane) QL_EXCLUDES(mu);
  void openListenerLocked(const model::Port& p) QL_REQUIRES(mu);
  // Waits for the data plane to close the acceptor: never with `mu` held.
  void closeListener(const std::shared_ptr<ListenerEntry>& e) QL_EXCLUDES(mu);
  asio::awaitable<void> servePort(std::shared_ptr<ListenerEntry> e);
  // Hands an accepted descriptor to a data-plane thread, or closes it when
  // the port is at its limit.
  void Admit(const std::shared_ptr<ListenerEntry>& e, int fd, const tcp& protocol,
             const tcp::endpoint& peer);

  // Whitelist cache.
  SteadyClock::time_point now() const;
  void invalidateWhitelist() QL_EXCLUDES(wl_publish);
  std::shared_ptr<const WhitelistSnapshot> refreshWhitelist()  // blocking
      QL_EXCLUDES(wl_refresh, wl_publish);
  // The cached entries; reads the store on the blocking pool when stale.
  asio::awaitable<std::shared_ptr<const WhitelistSnapshot>> whitelistEntries();

  contracts::Store& store;
  const config::Config cfg;
  const Options opts;
  // Wall time for the plans' expiry, monotonic time for their address
  // windows and the whitelist cache. Asio's timers keep Asio's own clock.
  const core::Clock& clock;

  std::vector<std::unique_ptr<asio::io_context>> ctxs;
  // Each loop's io_uring when relays wait on io_uring (null entries: epoll).
  std::vector<RingLoop*> rings;
  // The ring of the loop behind `ex` (a data-plane executor); null on epoll.
  RingLoop* ringFor(const asio::any_io_executor& ex) const;
  std::vector<std::thread> threads;
  std::unique_ptr<asio::thread_pool> blocking;  // store reads, off the data plane
  std::atomic<size_t> next_ctx{0};
  std::atomic<int64_t> active{0};
  std::atomic<uint64_t> next_conn_id{1};  // ids of reported connections

  // Runs Reconcile and Stop one after another; they wait on the data plane
  // (a closed listener is closed there), which no lock is held across. `mu`
  // only guards the map.
  core::Lane reconcile_lane;
  mutable core::Mutex mu;
  std::map<std::string, std::shared_ptr<ListenerEntry>> listeners QL_GUARDED_BY(mu);
  // The last open error of each enabled port without a listener; logged when
  // it first appears or changes, not on every reconcile.
  std::map<std::string, std::string> listen_errors QL_GUARDED_BY(mu);
  // Enabled ports left closed by the last reconcile for want of descriptors
  // (logged when the figure changes, not per port).
  size_t over_budget QL_GUARDED_BY(mu) = 0;

  // Readers load `wl` without a lock. Writers (a refresh publishing, an
  // invalidation) take `wl_publish`; every invalidation bumps `wl_gen`, and a
  // refresh whose read began before the bump publishes its entries as stale,
  // so an invalidation is never lost to a refresh already running.
  std::atomic<std::shared_ptr<const WhitelistSnapshot>> wl;
  core::Mutex wl_refresh;  // one store read at a time
  core::Mutex wl_publish;
  uint64_t wl_gen QL_GUARDED_BY(wl_publish) = 0;

  // The ports this gateway listens on (its listeners, the panel, the core's
  // controller and shared inbound), sorted; a client may not ask for them on
  // an own address (self_target.h). Published after every reconcile.
  std::atomic<std::shared_ptr<const std::vector<uint16_t>>> own_ports;
  void publishOwnPorts() QL_EXCLUDES(mu);

  // IDs of the ports whose quota is spent and that refuse clients (the plan
  // keeper publishes them); read without a lock.
  std::atomic<std::shared_ptr<const std::set<std::string>>> quota_refused;
  // Admits a client of a port whose plan is active (see PlanGate::Admit).
  PlanVerdict admitPlan(ListenerEntry& e, const std::string& addr,
                        std::unique_ptr<PlanTicket>* ticket) const;
  // The expiry and quota again, for a client that holds its ticket.
  PlanVerdict recheckPlan(const ListenerEntry& e) const;

  // One log line per refused client, within the port's log budget.
  static void notePlanRefusal(ListenerEntry& e, const std::string& ip, PlanVerdict v);

  // Out of descriptors, accept() fails and leaves the client waiting in the
  // backlog with no answer. A descriptor kept spare lets the accept loop take
  // such a client and close it at once. A client accepted with the last
  // descriptor is refused when its dial to the core finds none. `fd_short`
  // makes the shortage one log line when it starts and one when a dial
  // succeeds again.
  bool refusePending(ListenerEntry& e, int lfd, int err) QL_EXCLUDES(spare_mu);
  void noteFdShortage(int err);
  void noteFdsFree();
  core::Mutex spare_mu;
  int spare_fd QL_GUARDED_BY(spare_mu) = -1;
  std::atomic<bool> fd_short{false};
  std::atomic<int64_t> fd_refused{0};

  // Handshakes in progress per client address (see Options).
  core::Mutex hs_mu;
  std::unordered_map<std::string, int> handshaking QL_GUARDED_BY(hs_mu);
};

// The per-connection task: first-byte dispatch, protocol, then it hands both
// sockets and the token to a relay and ends. `peer` is the client's address
// as accept reported it.
asio::awaitable<void> handleConn(EdgeInbound::Impl& im, std::shared_ptr<ListenerEntry> e,
                                 tcp::socket client, tcp::endpoint peer, ConnToken token);

// A connection to the core after a successful SOCKS5 handshake; `leftover`
// holds destination bytes that arrived together with the CONNECT reply.
struct CoreConn {
  tcp::socket sock;
  std::string leftover;
};
// Why a connection through the core failed, in the terms the client is
// given: the SOCKS5 reply code (the core's own refusal when it gave one,
// else "host unreachable") and whether a deadline ran out.
struct DialFailure {
  uint8_t rep = 0x04;
  bool timed_out = false;
};
asio::awaitable<core::Result<CoreConn>> dialMihomo(EdgeInbound::Impl& im,
                                                   const std::string& target,
                                                   const std::string& user,
                                                   DialFailure* why = nullptr);

// Starts relaying both ways until both directions ended; `to_core` /
// `to_client` are bytes already read from the other side that go out first.
// The relay owns the sockets and the token and frees them when it ends. It
// waits on `ring` (the loop's io_uring) when given, else on epoll.
void StartRelay(RelayMode mode, RingLoop* ring, tcp::socket client, tcp::socket core,
                std::string to_core, std::string to_client, ConnToken token);

}  // namespace edge
