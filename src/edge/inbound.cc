// Listener manager: the listener map, reconciliation with the stored ports,
// the accept loops and the whitelist cache.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <csignal>
#include <cstring>
#include <future>
#include <latch>

#include <pthread.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "asio_impl/net_errors.h"
#include "common/log.h"
#include "common/text.h"
#include "common/net.h"
#include "edge/impl.h"
#include "edge/uring.h"

namespace edge {
namespace {

// Set on the listener: accepted connections inherit these options, which
// saves four system calls on every connection.
void setConnOptions(tcp::acceptor& ln) {
  int fd = ln.native_handle();
  int on = 1, secs = 30;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Connections taken from the listener before the accept loop lets the other
// work on its thread run.
constexpr int kAcceptBatch = 32;

core::Result<tcp::endpoint> bindEndpoint(const std::string& host, uint16_t port) {
  if (host.empty()) return tcp::endpoint(tcp::v6(), port);
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(h, ec);
  if (!ec) return tcp::endpoint(addr, port);
  asio::io_context io;
  tcp::resolver r(io);
  auto res = r.resolve(h, std::to_string(port), ec);
  if (ec || res.empty()) return core::Failf("lookup {}: {}", h, ec ? ec.message() : "no address");
  return res.begin()->endpoint();
}

}  // namespace

EdgeInbound::Impl::Impl(contracts::Store& st, config::Config c, Options o, const core::Clock& clk)
    : store(st), cfg(std::move(c)), opts(std::move(o)), clock(clk) {
  {
    core::MutexLock lk(spare_mu);
    spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  int n = opts.threads < 1 ? 1 : opts.threads;
  blocking = std::make_unique<asio::thread_pool>(1);
  for (int i = 0; i < n; ++i) ctxs.push_back(std::make_unique<asio::io_context>(1));
  // The relays' waits go to io_uring where the kernel allows it; a loop
  // whose ring cannot be set up relays on epoll like the fallback. Each loop
  // sets up its ring on its own thread: the kernel runs a ring's completion
  // work on the threads that set it up and submit to it, and any other
  // thread would see its blocking calls interrupted.
  const IoChoice choice = ChooseIoBackend(std::getenv("QUENLAR_EDGE_IO"));
  const bool uring = choice.backend == IoBackend::kUring;
  if (uring) rings.assign(ctxs.size(), nullptr);
  std::vector<std::string> ring_errors(ctxs.size());
  std::latch ready(static_cast<std::ptrdiff_t>(ctxs.size()));
  for (size_t i = 0; i < ctxs.size(); ++i) {
    threads.emplace_back([this, io = ctxs[i].get(), uring, i, &ring_errors, &ready] {
      // splice() has no MSG_NOSIGNAL: a peer that vanished mid-relay would
      // raise SIGPIPE. Blocked here, the write just fails with EPIPE.
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      if (uring) {
        auto& ring = asio::use_service<RingLoop>(*io);
        if (ring.ok()) {
          rings[i] = &ring;
        } else {
          ring_errors[i] = ring.error();
        }
      }
      ready.count_down();
      auto guard = asio::make_work_guard(*io);
      io->run();
    });
  }
  ready.wait();
  const size_t on_epoll = static_cast<size_t>(std::count(rings.begin(), rings.end(), nullptr));
  std::string ring_error;
  for (const auto& e : ring_errors) {
    if (!e.empty()) ring_error = e;
  }
  if (!uring) {
    common::Logf("edge: io backend epoll ({})", choice.note);
  } else if (on_epoll == 0) {
    common::Logf("edge: io backend io_uring{}", choice.note.empty() ? "" : " (" + choice.note + ")");
  } else if (on_epoll == ctxs.size()) {
    rings.clear();
    common::Logf("edge: io backend epoll (io_uring ring: {})", ring_error);
  } else {
    common::Logf("edge: io backend io_uring on {} of {} loops, epoll on the rest (io_uring ring: {})",
                 ctxs.size() - on_epoll, ctxs.size(), ring_error);
  }
}

EdgeInbound::Impl::~Impl() {
  stopListeners();
  reconcile_lane.Shutdown();
  for (auto& ctx : ctxs) ctx->stop();
  for (auto& t : threads) t.join();
  blocking->stop();
  blocking->join();
  // Destroying the loops destroys the connection tasks still pending, which
  // closes their sockets and returns their tokens.
  ctxs.clear();
  core::MutexLock lk(spare_mu);
  if (spare_fd >= 0) ::close(spare_fd);
}

bool EdgeInbound::Impl::refusePending(ListenerEntry& e, int lfd, int err) {
  int fd = -1;
  {
    core::MutexLock lk(spare_mu);
    if (spare_fd < 0) spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (spare_fd < 0) return false;
    ::close(spare_fd);
    // Another thread may take the freed slot first; this client then waits
    // for the back-off like the rest.
    fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) return false;
  e.counters->listener_errors.Add();
  noteFdShortage(err);
  return true;
}

void EdgeInbound::Impl::noteFdShortage(int err) {
  fd_refused.fetch_add(1, std::memory_order_relaxed);
  if (!fd_short.exchange(true)) {
    common::Logf("edge: out of descriptors ({}) — refusing new clients until connections close",
                 std::strerror(err));
  }
}

void EdgeInbound::Impl::noteFdsFree() {
  if (fd_short.load(std::memory_order_relaxed) && fd_short.exchange(false)) {
    common::Logf("edge: descriptors free again — accepting new clients ({} refused meanwhile)",
                 fd_refused.exchange(0));
  }
}

RingLoop* EdgeInbound::Impl::ringFor(const asio::any_io_executor& ex) const {
  if (rings.empty()) return nullptr;
  auto& ctx = asio::query(ex, asio::execution::context);
  for (size_t i = 0; i < ctxs.size(); ++i) {
    if (static_cast<asio::execution_context*>(ctxs[i].get()) == &ctx) return rings[i];
  }
  return nullptr;
}

SteadyClock::time_point EdgeInbound::Impl::now() const { return clock.Steady(); }

core::Result<void> EdgeInbound::Impl::reconcile(const std::vector<model::Port>& ports) {
  return reconcile_lane.Call([&] {
    reconcile_lane.AssertHeld();
    return reconcileLocked(ports);
  });
}

void EdgeInbound::Impl::stopListeners() {
  reconcile_lane.Call([&] {
    reconcile_lane.AssertHeld();
    stopListenersLocked();
  });
}

core::Result<void> EdgeInbound::Impl::reconcileLocked(const std::vector<model::Port>& ports) {
  std::map<std::string, const model::Port*> desired;
  for (const auto& p : ports) {
    if (p.Enabled) desired[p.ID] = &p;
  }
  // Listeners to close leave the map first and are closed without `mu`, so
  // that Listener() and other readers never wait on the data plane; a port
  // number they free can then be taken by a listener opened below.
  std::vector<std::shared_ptr<ListenerEntry>> closing;
  {
    core::MutexLock lk(mu);
    for (auto it = listeners.begin(); it != listeners.end();) {
      auto d = desired.find(it->first);
      auto held = it->second->port.load();
      if (d == desired.end() || d->second->PortNumber != held->PortNumber) {
        closing.push_back(it->second);
        it = listeners.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& e : closing) closeListener(e);
  const common::ListenerBudget budget =
      opts.listener_budget ? opts.listener_budget() : common::CurrentListenerBudget();
  {
    core::MutexLock lk(mu);
    std::erase_if(listen_errors, [&](const auto& kv) { return !desired.contains(kv.first); });
    // Listeners that stay keep their descriptors; new ones open in port
    // order while the budget lasts, so a start over the budget opens the
    // same ports every time and the rest say why they stay closed.
    std::vector<const model::Port*> opening;
    for (const auto& [id, p] : desired) {
      auto it = listeners.find(id);
      if (it != listeners.end()) {
        it->second->SetPort(*p);
      } else {
        opening.push_back(p);
      }
    }
    std::stable_sort(opening.begin(), opening.end(), [](const auto* a, const auto* b) {
      return a->PortNumber < b->PortNumber;
    });
    size_t over = 0;
    const std::string reason = common::OverBudgetReason(budget);
    for (const model::Port* p : opening) {
      if (static_cast<int64_t>(listeners.size()) >= budget.listeners) {
        listen_errors[p->ID] = reason;
        ++over;
        continue;
      }
      // Back within the budget: the summary line above says so, not one
      // "open now" line per port.
      if (auto e = listen_errors.find(p->ID); e != listen_errors.end() && e->second == reason) {
        listen_errors.erase(e);
      }
      openListenerLocked(*p);
    }
    if (over != over_budget) {
      over_budget = over;
      if (over > 0) {
        common::Logf(
            "edge: {} enabled ports left closed: {} listeners is the budget of the open-file "
            "limit {} ({} descriptors kept in reserve)",
            over, budget.listeners, budget.limit, budget.reserve);
      } else {
        common::Logf("edge: every enabled port is within the listener budget again");
      }
    }
  }
  publishOwnPorts();
  invalidateWhitelist();
  return {};
}

void EdgeInbound::Impl::openListenerLocked(const model::Port& p) {
  std::string addr = common::JoinHostPort(cfg.ProxyBindHost, std::to_string(p.PortNumber));
  auto fail = [&](const std::string& why) {
    mu.AssertHeld();  // called only from this function, which holds mu
    if (p.PortNumber >= 0 && p.PortNumber <= 65535) {
      metrics::Global().ports.Get(static_cast<uint16_t>(p.PortNumber))->listener_errors.Add();
    }
    auto& last = listen_errors[p.ID];
    if (last == why) return;  // retried on every reconcile; said once
    last = why;
    common::Logf("edge: listen {} (port {}): {}", addr, p.ID, why);
  };
  if (p.PortNumber < 0 || p.PortNumber > 65535) {
    fail(fmt::format("listen tcp {}: invalid port", addr));
    return;
  }
  auto ep = bindEndpoint(cfg.ProxyBindHost, static_cast<uint16_t>(p.PortNumber));
  if (!ep) {
    fail(fmt::format("listen tcp {}: {}", addr, ep.error().Text()));
    return;
  }
  auto e = std::make_shared<ListenerEntry>(*ctxs[0], clock);
  e->id = p.ID;
  e->addr = addr;
  e->counters = metrics::Global().ports.Get(static_cast<uint16_t>(p.PortNumber));
  boost::system::error_code ec;
  auto open = [&](const tcp::endpoint& at) {
    ec.clear();
    e->ln.open(at.protocol(), ec);
    if (!ec && cfg.ProxyBindHost.empty()) e->ln.set_option(asio::ip::v6_only(false), ec);
    if (!ec) e->ln.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) e->ln.bind(at, ec);
    if (!ec) setConnOptions(e->ln);
    if (!ec) e->ln.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      boost::system::error_code ignored;
      e->ln.close(ignored);
    }
  };
  open(*ep);
  if (ec == asio::error::address_family_not_supported && cfg.ProxyBindHost.empty()) {
    open(tcp::endpoint(tcp::v4(), ep->port()));  // host without IPv6
  }
  if (ec) {
    fail(fmt::format("listen tcp {}: {}", addr, ec.message()));
    return;
  }
  if (listen_errors.erase(p.ID) > 0) {
    common::Logf("edge: listen {} (port {}): open now", addr, p.ID);
  }
  common::Infof("edge: listener opened on {} (port {}, auth {})", addr, p.ID,
                p.AuthMode.empty() ? std::string("none") : p.AuthMode);
  e->SetPort(p);
  listeners[p.ID] = e;
  asio::co_spawn(*ctxs[0], servePort(e), [id = p.ID](std::exception_ptr ex) {
    if (!ex) return;
    try {
      std::rethrow_exception(ex);
    } catch (const std::exception& err) {
      common::Logf("edge: accept on port {}: {}", id, err.what());
    }
  });
}

void EdgeInbound::Impl::closeListener(const std::shared_ptr<ListenerEntry>& e) {
  common::Infof("edge: listener closed on {} (port {})", e->addr, e->id);
  auto close = [e] {
    e->cancelled = true;
    boost::system::error_code ec;
    e->ln.cancel(ec);
    e->ln.close(ec);
  };
  auto ex = ctxs[0]->get_executor();
  if (ex.running_in_this_thread()) {
    close();
    return;
  }
  // The acceptor belongs to the data plane; close it there and wait, so that
  // the port is free when Reconcile returns.
  std::promise<void> done;
  asio::post(ex, [&] {
    close();
    done.set_value();
  });
  done.get_future().wait();
}

void EdgeInbound::Impl::stopListenersLocked() {
  std::map<std::string, std::shared_ptr<ListenerEntry>> closing;
  {
    core::MutexLock lk(mu);
    closing.swap(listeners);
    listen_errors.clear();
    over_budget = 0;
  }
  for (auto& [id, e] : closing) closeListener(e);
  publishOwnPorts();
}

asio::awaitable<void> EdgeInbound::Impl::servePort(std::shared_ptr<ListenerEntry> e) {
  // Accepts by hand: one accept4 per connection that also makes it
  // non-blocking, and a wait on the listener only once it has none pending
  // (the loop is edge-triggered, so the wait must follow "would block").
  std::chrono::milliseconds backoff{0};
  const int lfd = e->ln.native_handle();
  boost::system::error_code ec;
  const tcp protocol = e->ln.local_endpoint(ec).protocol();
  e->ln.native_non_blocking(true, ec);
  for (;;) {
    if (e->cancelled) co_return;
    int err = 0;
    for (int taken = 0; taken < kAcceptBatch; ++taken) {
      tcp::endpoint peer;
      socklen_t len = static_cast<socklen_t>(peer.capacity());
      int fd = ::accept4(lfd, peer.data(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        err = errno;
        break;
      }
      peer.resize(len);
      backoff = std::chrono::milliseconds(0);
      Admit(e, fd, protocol, peer);
    }
    if (err == 0) {  // a full batch: more may be pending
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      continue;
    }
    if (err == EAGAIN || err == EWOULDBLOCK) {
      auto [wec] = co_await e->ln.async_wait(tcp::acceptor::wait_read,
                                              asio::as_tuple(asio::use_awaitable));
      if (e->cancelled) co_return;
      if (wec && wec != asio::error::operation_aborted) {
        e->counters->listener_errors.Add();
        common::Logf("edge: accept on port {}: {}", e->id, wec.message());
        co_return;
      }
      continue;
    }
    // A connection that was reset while queued, or a signal: try again.
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    if ((err == EMFILE || err == ENFILE) && refusePending(*e, lfd, err)) continue;
    boost::system::error_code aec(err, boost::system::system_category());
    e->counters->listener_errors.Add();
    if (asio_impl::IsTransientAcceptError(aec)) {
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      asio::steady_timer t(co_await asio::this_coro::executor, backoff);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    common::Logf("edge: accept on port {}: {}", e->id, aec.message());
    co_return;
  }
}

void EdgeInbound::Impl::Admit(const std::shared_ptr<ListenerEntry>& e, int fd,
                                const tcp& protocol, const tcp::endpoint& peer) {
  // A full port makes room by dropping its oldest unfinished handshake; the
  // newcomer is in at once and the dropped one returns its token when its
  // thread has closed it. Only relays alone keep a new client out.
  if (e->inflight.fetch_add(1) >= opts.max_conns_per_port && !e->handshakes.EvictOldest()) {
    e->inflight.fetch_sub(1);
    e->counters->Refuse(metrics::Refusal::kPortFull);
    ::close(fd);
    return;
  }
  auto& ctx = *ctxs[next_ctx.fetch_add(1, std::memory_order_relaxed) % ctxs.size()];
  tcp::socket sock(ctx);
  boost::system::error_code ec;
  sock.assign(protocol, fd, ec);
  if (ec) {
    e->inflight.fetch_sub(1);
    ::close(fd);
    return;
  }
  active.fetch_add(1);
  e->counters->accepted.Add();
  e->counters->active.fetch_add(1, std::memory_order_relaxed);
  asio::co_spawn(ctx, handleConn(*this, e, std::move(sock), peer, ConnToken(e, &active)),
                 [id = e->id](std::exception_ptr ex) {
                   if (!ex) return;
                   try {
                     std::rethrow_exception(ex);
                   } catch (const std::exception& err) {
                     common::Logf("edge: panic in conn handler (port {}): {}", id, err.what());
                   } catch (...) {
                     common::Logf("edge: panic in conn handler (port {}): {}", id,
                                  "unknown exception");
                   }
                 });
}

void EdgeInbound::Impl::invalidateWhitelist() {
  core::MutexLock lk(wl_publish);
  ++wl_gen;
  auto cur = wl.load();
  if (!cur) return;
  auto stale = std::make_shared<WhitelistSnapshot>();
  stale->entries = cur->entries;
  wl.store(std::move(stale));
}

std::shared_ptr<const WhitelistSnapshot> EdgeInbound::Impl::refreshWhitelist() {
  core::MutexLock lk(wl_refresh);
  auto cur = wl.load();
  if (cur && cur->fetched_at && now() - *cur->fetched_at < opts.whitelist_ttl) return cur;
  uint64_t gen;
  {
    core::MutexLock pk(wl_publish);
    gen = wl_gen;
  }
  core::Result<std::vector<model::WhitelistIP>> got = core::Failf("store unavailable");
  try {
    got = store.ListWhitelist();
  } catch (const std::exception& ex) {
    got = core::Failf("{}", ex.what());
  }
  if (opts.after_whitelist_read) opts.after_whitelist_read();
  if (!got) {
    if (cur) return cur;
    return std::make_shared<const WhitelistSnapshot>();
  }
  auto next = std::make_shared<WhitelistSnapshot>();
  next->entries = std::move(*got);
  core::MutexLock pk(wl_publish);
  // Invalidated while reading: these entries may predate the change, so this
  // lookup uses them but the next one reads the store again.
  if (gen == wl_gen) next->fetched_at = now();
  std::shared_ptr<const WhitelistSnapshot> out = next;
  wl.store(out);
  return out;
}

asio::awaitable<std::shared_ptr<const WhitelistSnapshot>> EdgeInbound::Impl::whitelistEntries() {
  auto cur = wl.load();
  if (cur && cur->fetched_at && now() - *cur->fetched_at < opts.whitelist_ttl) co_return cur;
  co_return co_await asio::co_spawn(
      blocking->get_executor(),
      [this]() -> asio::awaitable<std::shared_ptr<const WhitelistSnapshot>> {
        co_return refreshWhitelist();
      },
      asio::use_awaitable);
}

// ---- public face ----

EdgeInbound::EdgeInbound(contracts::Store& store, config::Config cfg, Options opts,
                         const core::Clock& clock)
    : impl_(std::make_unique<Impl>(store, std::move(cfg), std::move(opts), clock)) {}

EdgeInbound::~EdgeInbound() = default;

core::Result<void> EdgeInbound::Start(const core::Context&) {
  auto ports = impl_->store.ListPorts();
  if (!ports) return core::Fail(core::Wrap("edge: list ports", ports.error()));
  return impl_->reconcile(*ports);
}

core::Result<void> EdgeInbound::Reconcile(const std::vector<model::Port>& ports) {
  return impl_->reconcile(ports);
}

core::Result<void> EdgeInbound::Stop() {
  impl_->stopListeners();
  return {};
}

void EdgeInbound::InvalidateWhitelist() { impl_->invalidateWhitelist(); }

std::optional<ListenerInfo> EdgeInbound::Listener(const std::string& port_id) const {
  core::MutexLock lk(impl_->mu);
  auto it = impl_->listeners.find(port_id);
  if (it == impl_->listeners.end()) return std::nullopt;
  boost::system::error_code ec;
  auto ep = it->second->ln.local_endpoint(ec);
  if (ec) return std::nullopt;
  return ListenerInfo{ep.port(), it->second->ln.native_handle()};
}

std::map<std::string, std::string> EdgeInbound::ListenErrors() const {
  core::MutexLock lk(impl_->mu);
  return impl_->listen_errors;
}

int64_t EdgeInbound::ActiveConnections() const { return impl_->active.load(); }

void EdgeInbound::SetQuotaRefused(std::set<std::string> port_ids) {
  impl_->quota_refused.store(std::make_shared<const std::set<std::string>>(std::move(port_ids)));
}

namespace {
bool quotaRefused(const EdgeInbound::Impl& im, const ListenerEntry& e) {
  auto set = im.quota_refused.load();
  return set && set->contains(e.id);
}
}  // namespace

PlanVerdict EdgeInbound::Impl::admitPlan(ListenerEntry& e, const std::string& addr,
                                         std::unique_ptr<PlanTicket>* ticket) const {
  return e.plan->Admit(e.plan, addr, clock.NowMs(), clock.Steady(), quotaRefused(*this, e),
                       ticket);
}

void EdgeInbound::Impl::notePlanRefusal(ListenerEntry& e, const std::string& ip, PlanVerdict v) {
  auto suppressed = e.auth_fail_log.Admit();
  if (!suppressed) return;
  auto port = e.port.load();
  common::Logf("edge: client {} refused on {} (port {}): {}{}", ip,
               model::PortIdentity(port->PortNumber), e.id, PlanRefusalText(v),
               common::SuppressedTail(*suppressed));
}

PlanVerdict EdgeInbound::Impl::recheckPlan(const ListenerEntry& e) const {
  return e.plan->Recheck(clock.NowMs(), quotaRefused(*this, e));
}

}  // namespace edge
