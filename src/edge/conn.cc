// Per-connection task: first-byte dispatch, the SOCKS5 protocol towards the
// client (the HTTP proxy is in http_proxy.cc), authentication, then the relay.
#include <algorithm>
#include <functional>

#include "edge/client_io.h"
#include "edge/self_target.h"
#include "proxyproto/socks5.h"

namespace edge {
namespace {

using proxyproto::Parse;
using proxyproto::Parsed;
namespace s5 = proxyproto::socks5;

// Answers that wait to go out with the next one: a client that sent its
// next message without waiting for our answer (it pipelined) gets the method
// choice, the login status and the CONNECT reply in one write.
struct HeldAnswers {
  ClientIO& io;
  std::string held;

  // Holds `answer` when `next` is already complete in the buffer; otherwise
  // sends it with whatever was held.
  template <class T>
  awaitable<bool> Answer(const std::string& answer, Parsed<T> (*next)(std::string_view)) {
    held += answer;
    if (next(io.buf).status == Parse::kDone) co_return true;
    co_return co_await Flush();
  }
  // Sends the last answer with whatever was held.
  awaitable<bool> Last(const std::string& answer) {
    held += answer;
    co_return co_await Flush();
  }
  awaitable<bool> Flush() {
    if (held.empty()) co_return true;
    const std::string out = std::move(held);
    held.clear();
    co_return co_await io.Write(out);
  }
};

awaitable<Established> handleSOCKS5(EdgeInbound::Impl& im, ListenerEntry& e, ClientIO& io,
                                    std::string ip) {
  auto port = e.port.load();
  Authenticator auth{im, e, *port, std::move(ip), nullptr};
  HeldAnswers answers{io, {}};

  auto greeting = co_await readMessage(io, s5::ParseGreeting);
  if (!greeting) co_return Established{};

  co_await auth.Prepare();
  uint8_t method = ChooseSocks5Method(port->AuthMode, *greeting, [&] { return auth.IPOk(); });
  // Messages are named before they are awaited: g++ 12 frees a temporary
  // built conditionally (?:, ||) inside a co_await expression twice.
  if (method == s5::kMethodRejected) auth.NoteFailure("no acceptable authentication method");
  const std::string choice = s5::MethodChoice(method);
  if (method == s5::kMethodRejected) {
    co_await answers.Last(choice);
    co_return Established{};
  }
  bool sent = false;
  if (method == s5::kMethodUserPass) {
    sent = co_await answers.Answer(choice, s5::ParseUserPass);
  } else {
    sent = co_await answers.Answer(choice, s5::ParseRequest);
  }
  if (!sent) co_return Established{};

  if (method == s5::kMethodUserPass) {
    auto up = co_await readMessage(io, s5::ParseUserPass);
    bool ok = up && auth.Check(up->user, up->password);
    const std::string status = s5::UserPassStatus(ok);
    if (!ok) {
      co_await answers.Last(status);
      co_return Established{};
    }
    if (!co_await answers.Answer(status, s5::ParseRequest)) co_return Established{};
  } else if (!auth.Check("", "")) {
    co_await answers.Flush();
    co_return Established{};
  }

  auto req = co_await readMessage(io, s5::ParseRequest);
  if (!req) {
    co_await answers.Flush();
    co_return Established{};
  }
  if (req->cmd != s5::kCmdConnect) {
    const std::string reply = s5::Reply(s5::kRepCmdUnsupported);
    co_await answers.Last(reply);
    co_return Established{};
  }
  io.Finished();
  if (isOwnListener(im, req->Target())) {
    const std::string reply = s5::Reply(s5::kRepNotAllowed);
    co_await answers.Last(reply);
    co_return Established{};
  }
  std::unique_ptr<PlanTicket> ticket;
  if (e.plan->Active()) {
    if (PlanVerdict v = im.admitPlan(e, auth.ip, &ticket); v != PlanVerdict::kAdmit) {
      im.notePlanRefusal(e, auth.ip, v);
      const std::string reply = s5::Reply(s5::kRepNotAllowed);
      co_await answers.Last(reply);
      co_return Established{};
    }
  }

  DialFailure why;
  auto core = co_await dialMihomo(im, req->Target(), model::PortIdentity(port->PortNumber), &why);
  if (!core) {
    reportCoreError(im, core.error());
    // The core's own refusal ("not allowed by ruleset", "connection
    // refused", ...) tells the client more than a generic failure.
    const std::string reply = s5::Reply(why.rep);
    co_await answers.Last(reply);
    co_return Established{};
  }
  const std::string reply = s5::Reply(s5::kRepSuccess);
  if (!co_await answers.Last(reply)) co_return Established{};
  Established est{std::move(core->sock), std::move(io.buf), std::move(core->leftover),
                  req->Target(), 0};
  est.plan = std::move(ticket);
  co_return est;
}

constexpr uint8_t kSocks4Version = 0x04;

// SOCKS4 and 4a are not offered. Their clients get "request rejected" (VN 0,
// CD 0x5B) at once instead of waiting out the handshake deadline; the
// half-close puts our end of stream right behind the reply.
awaitable<void> refuseSOCKS4(ClientIO& io) {
  static constexpr char kRejected[8] = {0x00, 0x5B, 0, 0, 0, 0, 0, 0};
  if (co_await io.Write(std::string_view(kRejected, sizeof kRejected))) {
    boost::system::error_code ec;
    io.sock.shutdown(tcp::socket::shutdown_send, ec);
  }
}

// A handshake's places while it lasts: one of its client address's slots
// and one in the port's budget of unfinished handshakes (which may drop the
// port's oldest handshake to make room). Under pressure, past half of the
// budget, the handshake gets half the usual time.
class HandshakeSlot {
 public:
  HandshakeSlot(EdgeInbound::Impl& im, ListenerEntry& e, tcp::socket& s, const tcp::endpoint& peer)
      : im_(im), e_(e) {
    auto a = peer.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
      a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    }
    if (!(im_.opts.exempt_loopback_handshakes && a.is_loopback())) {
      core::MutexLock lk(im_.hs_mu);
      int& n = im_.handshaking[a.to_string()];
      if (n >= im_.opts.max_handshakes_per_client) {
        if (n == 0) im_.handshaking.erase(a.to_string());
        e_.counters->Refuse(metrics::Refusal::kHandshakeLimit);
        return;
      }
      ++n;
      key_ = a.to_string();
    }
    const int limit = std::min(im_.opts.max_handshakes_per_port, im_.opts.max_conns_per_port);
    int pending = 0;
    pending_ = e_.handshakes.Enter(s.get_executor(), s.native_handle(), limit, &pending);
    timeout_ = im_.opts.client_handshake_timeout;
    if (pending * 2 > limit) timeout_ /= 2;
    ok_ = true;
  }
  ~HandshakeSlot() { Release(); }
  HandshakeSlot(const HandshakeSlot&) = delete;
  HandshakeSlot& operator=(const HandshakeSlot&) = delete;
  bool ok() const { return ok_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  void Release() {
    if (pending_) {
      e_.handshakes.Leave(pending_);
      pending_.reset();
    }
    if (key_.empty()) return;
    core::MutexLock lk(im_.hs_mu);
    auto it = im_.handshaking.find(key_);
    if (it != im_.handshaking.end() && --it->second <= 0) im_.handshaking.erase(it);
    key_.clear();
  }

 private:
  EdgeInbound::Impl& im_;
  ListenerEntry& e_;
  std::string key_;
  std::shared_ptr<PendingHandshake> pending_;
  std::chrono::milliseconds timeout_{0};
  bool ok_ = false;
};

awaitable<Established> clientHandshake(EdgeInbound::Impl& im, ListenerEntry& e, tcp::socket& s,
                                 const tcp::endpoint& peer) {
  HandshakeSlot slot(im, e, s, peer);
  if (!slot.ok()) co_return Established{};
  ClientIO io(s, slot.timeout(), [&slot] { slot.Release(); });
  boost::system::error_code ec;
  s.non_blocking(true, ec);  // speculative reads in ReadMore
  if (!co_await io.ReadMore()) co_return Established{};
  if (static_cast<uint8_t>(io.buf[0]) == kSocks4Version) {
    co_await refuseSOCKS4(io);
    co_return Established{};
  }
  // The SOCKS5 greeting parser reads the version byte itself.
  if (static_cast<uint8_t>(io.buf[0]) == s5::kVersion) {
    co_return co_await handleSOCKS5(im, e, io, clientAddr(peer));
  }
  // An HTTP client may keep its connection for many requests: the slot
  // counts only the wait for the first one to be admitted.
  co_return co_await handleHTTP(im, e, io, clientAddr(peer));
}

}  // namespace

awaitable<void> handleConn(EdgeInbound::Impl& im, std::shared_ptr<ListenerEntry> e,
                           tcp::socket client, tcp::endpoint peer, ConnToken token) {
  const bool report = reportingClosed(im);
  const auto start = SteadyClock::now();
  Established est = co_await clientHandshake(im, *e, client, peer);
  if (!est.core) co_return;
  metrics::Global().edge_handshake.Observe(SteadyClock::now() - start);
  if (est.plan) token.AttachPlan(std::move(est.plan));
  if (report) {
    auto rec = std::make_unique<ConnRecord>();
    rec->report = &im.opts.on_conn_closed;
    rec->start = start;
    rec->info.port_identity = model::PortIdentity(e->port.load()->PortNumber);
    rec->info.client = clientAddr(peer);
    rec->info.target = std::move(est.target);
    rec->info.up = rec->base_up = est.head_sent;
    rec->info.down = rec->base_down = est.down_sent;
    rec->info.id = im.next_conn_id.fetch_add(1, std::memory_order_relaxed);
    boost::system::error_code ec;
    if (auto local = est.core->local_endpoint(ec); !ec) rec->info.core_port = local.port();
    rec->next_progress = SteadyClock::now() + kProgressPeriod;
    token.Attach(std::move(rec));
  }
  // The relay lives on as plain callbacks: an idle relay then costs its two
  // sockets and one small object, not a chain of coroutine frames.
  StartRelay(im.opts.relay, im.ringFor(client.get_executor()), std::move(client), std::move(*est.core), std::move(est.to_core),
             std::move(est.to_client), std::move(token));
}

}  // namespace edge
