// EdgeInbound: the edge front end. Owns one TCP listener per enabled proxy
// port, the data-plane threads that accept, authenticate and relay clients
// into the core, and the shared whitelist cache. Start/Reconcile/Stop may be
// called from any thread except the data-plane threads (they wait for the
// data plane to close listeners). The Store must outlive this object.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/fd_budget.h"
#include "config/config.h"
#include "contracts/contracts.h"
#include "core/clock.h"

namespace edge {

enum class RelayMode {
  kSplice,  // kernel zero-copy through pooled pipes (the default)
  kCopy,    // read/write through pooled user-space buffers (for comparison)
};

// What the relays wait on: epoll through the event loop, or io_uring.
// QUENLAR_EDGE_IO chooses ("auto" or unset, "uring", "epoll"); io_uring
// runs when asked for (auto asks) and the kernel gives this process a ring.
enum class IoBackend { kEpoll, kUring };

struct IoChoice {
  IoBackend backend = IoBackend::kEpoll;
  std::string note;  // why epoll runs when it does, or a word on the setting
};

// Reads a QUENLAR_EDGE_IO value: epoll when asked for, or when this process
// cannot set up a ring (the kernel lacks io_uring,
// /proc/sys/kernel/io_uring_disabled, a seccomp filter).
IoChoice ChooseIoBackend(const char* setting);

// Empty when this process can set up an io_uring ring, else why not.
std::string UringUnavailable();

// One relayed client connection, reported when both directions have ended
// and, while it moves bytes, about once a second before that (`open`).
struct ClosedConn {
  std::string port_identity;  // "port-NNNN"
  std::string client;         // the client's address
  std::string target;         // "host:port" the client asked for
  int64_t up = 0;             // bytes from the client towards the target, so far
  int64_t down = 0;           // bytes from the target to the client, so far
  std::chrono::nanoseconds duration{0};  // from accept to the end of the relay (or now)
  uint64_t id = 0;            // unique among the connections of this process
  // The edge's end of its connection to the core: the core lists the
  // connection with this as its source port. 0 when unknown.
  uint16_t core_port = 0;
  int64_t new_up = 0;         // of up/down, the bytes no earlier report carried
  int64_t new_down = 0;
  bool open = false;          // a progress report; the closing one follows
};

// How often a relay that keeps moving bytes reports its progress.
inline constexpr std::chrono::milliseconds kProgressPeriod{1000};

struct Options {
  // Data-plane threads; each runs its own event loop and owns the
  // connections it accepted.
  int threads = 1;
  // A client must have authenticated (and, for SOCKS5, sent its request)
  // within this time of connecting; an established relay has no such limit.
  std::chrono::milliseconds client_handshake_timeout{10000};
  // Connections from one client address that are still in their handshake
  // (not yet authenticated and told where to), over all ports; more are
  // closed at once, so idle connections from a few addresses cannot fill a
  // port. Loopback addresses count like any other unless
  // `exempt_loopback_handshakes` (local load tests) says otherwise.
  int max_handshakes_per_client = 32;
  bool exempt_loopback_handshakes = false;
  // Unfinished handshakes per port (capped at max_conns_per_port), so that
  // idle connections from many addresses cannot lock a port: when it is full,
  // the port's oldest handshake is dropped to make room for a new client, and
  // past half of it new handshakes get half of client_handshake_timeout. A
  // port at max_conns_per_port likewise drops its oldest handshake for a new
  // client; established relays are never dropped.
  int max_handshakes_per_port = 1024;
  // How long a kept-alive HTTP proxy connection may wait for its next
  // request.
  std::chrono::milliseconds http_idle_timeout{60000};
  std::chrono::milliseconds core_dial_timeout{10000};
  std::chrono::milliseconds core_handshake_timeout{10000};
  std::chrono::milliseconds whitelist_ttl{3000};
  // Connections handled at once per port; more are closed on accept.
  int max_conns_per_port = 2048;
  // How many listeners the edge may hold (the descriptor limit less a
  // reserve); read at every reconcile. The process's open-file limit when
  // empty. Enabled ports past it stay closed, with the reason as their
  // listen error.
  std::function<common::ListenerBudget()> listener_budget;
  RelayMode relay = RelayMode::kSplice;
  // Send the core the greeting, the credentials and the CONNECT in one write
  // (one round trip per handshake; the core must read them as a stream, as
  // mihomo and minicore do). Cores that read each message with one read and
  // drop what follows it (microsocks) need false: every message then waits
  // for the answer to the one before.
  bool core_pipelined_auth = true;
  // Runs after a whitelist refresh has read the store and before it publishes
  // what it read (tests interleave invalidations there). Blocking pool.
  std::function<void()> after_whitelist_read;
  // Observes why a connection through the core failed (the client only sees
  // a SOCKS5 0x04 or HTTP 502). Runs on a data-plane thread; keep it short.
  std::function<void(const core::Error&)> on_core_error;
  // Observes every relayed connection once it has ended, and its progress
  // while it moves bytes (the accounting and the access log). Consulted only
  // while `report_closed` is null or reads true, so a switch that is off
  // costs a connection nothing. Runs on a data-plane thread; keep it short
  // and never wait in it. `report_closed` must outlive the inbound.
  std::function<void(const ClosedConn&)> on_conn_closed;
  const std::atomic<bool>* report_closed = nullptr;
};

// What a listener is bound to (for tests and diagnostics).
struct ListenerInfo {
  uint16_t port = 0;  // the bound port (differs from the record for port 0)
  int fd = -1;
};

class EdgeInbound final : public contracts::Inbound {
 public:
  // `store` and `clock` (the plans' and the whitelist cache's) must outlive
  // the inbound.
  EdgeInbound(contracts::Store& store, config::Config cfg, Options opts = {},
              const core::Clock& clock = core::SystemClock());
  ~EdgeInbound() override;
  EdgeInbound(const EdgeInbound&) = delete;
  EdgeInbound& operator=(const EdgeInbound&) = delete;

  core::Result<void> Start(const core::Context& ctx) override;
  core::Result<void> Reconcile(const std::vector<model::Port>& ports) override;
  // Closes every listener; connections being relayed run to their end.
  core::Result<void> Stop() override;
  std::map<std::string, std::string> ListenErrors() const override;

  // Marks the cached whitelist stale: the next lookup reads the store.
  void InvalidateWhitelist();

  std::optional<ListenerInfo> Listener(const std::string& port_id) const;
  // The ports (by ID) whose traffic quota is spent and that refuse new
  // clients; replaces the previous set. Any thread.
  void SetQuotaRefused(std::set<std::string> port_ids);

  // Client connections being handled, over all ports.
  int64_t ActiveConnections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace edge
