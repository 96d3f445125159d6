// Per-connection task: first-byte dispatch, the SOCKS5 and HTTP proxy
// protocols towards the client, authentication, then the relay.
#include <algorithm>
#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/log.h"
#include "common/log_limit.h"
#include "edge/client_auth.h"
#include "edge/deadline.h"
#include "edge/impl.h"
#include "edge/self_target.h"
#include "proxyproto/http.h"
#include "proxyproto/socks5.h"

namespace edge {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using proxyproto::Parse;
using proxyproto::Parsed;
namespace http = proxyproto::http;
namespace s5 = proxyproto::socks5;

// The client side of one connection while it negotiates: received bytes not
// yet consumed, and the deadline for its reads. Lives on the heap only until
// the relay starts, so an idle relay keeps no handshake buffers.
struct ClientIO {
  ClientIO(tcp::socket& s, std::chrono::milliseconds timeout, std::function<void()> finished = {})
      : sock(s), deadline(s.get_executor(), timeout), on_finished(std::move(finished)) {}
  tcp::socket& sock;
  asio::steady_timer deadline;
  std::string buf;
  // Releases the handshake's places (its address's slot, the port's budget).
  std::function<void()> on_finished;

  // The client has sent all the handshake needs (authenticated, destination
  // known): what follows waits on the core, not on the client, so the
  // connection stops counting as an unfinished handshake.
  void Finished() {
    if (on_finished) std::exchange(on_finished, nullptr)();
  }

  // Appends what the next read brings; false on end of stream, error or when
  // the deadline has passed.
  awaitable<bool> ReadMore() {
    constexpr size_t kChunk = 4096;
    size_t old = buf.size();
    buf.resize(old + kChunk);
    // Clients usually send without waiting for us: take what is there
    // without arming the deadline timer.
    if (deadline.expiry() <= SteadyClock::now()) {
      buf.resize(old);
      co_return false;
    }
    boost::system::error_code ec;
    size_t got = sock.read_some(asio::buffer(buf.data() + old, kChunk), ec);
    if (ec != asio::error::would_block) {
      buf.resize(old + (ec ? 0 : got));
      co_return !ec;
    }
    auto r = co_await WithDeadline(
        deadline, sock.async_read_some(asio::buffer(buf.data() + old, kChunk), asio::deferred));
    if (!r || std::get<0>(*r)) {
      buf.resize(old);
      co_return false;
    }
    buf.resize(old + std::get<1>(*r));
    co_return true;
  }

  awaitable<bool> Write(std::string_view data) {
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(data.data(), data.size()),
                                              asio::as_tuple(use_awaitable));
    (void)n;
    co_return !ec;
  }
};

// The outcome of a handshake: a core connection to relay to, plus bytes that
// were read ahead on either side.
struct Established {
  std::optional<tcp::socket> core;
  std::string to_core;
  std::string to_client;
  std::string target;     // what the client asked for, "host:port"
  int64_t head_sent = 0;  // request head already forwarded to the core
};

std::string clientAddr(const tcp::endpoint& peer) { return peer.address().to_string(); }

struct Authenticator {
  EdgeInbound::Impl& im;
  ListenerEntry& entry;
  const model::Port& port;
  std::string ip;
  std::shared_ptr<const WhitelistSnapshot> wl;

  // Loads the whitelist when the port's mode needs it.
  awaitable<void> Prepare() {
    if (usesWhitelist(port.AuthMode)) wl = co_await im.whitelistEntries();
  }
  bool IPOk() const { return wl && ipAllowed(wl->entries, ip); }
  // `challenge`: a refusal without credentials is the HTTP proxy's normal
  // first step (a 407 asks the browser for them), not worth a line.
  bool Check(std::string_view user, std::string_view pass, bool challenge = false) const {
    bool ok = checkAuth(port, user, pass, [this] { return IPOk(); });
    bool none = user.empty() && pass.empty();
    if (!ok && !(challenge && none)) NoteFailure(none ? "no credentials" : "wrong credentials");
    return ok;
  }
  // One line per refused client, within the port's budget; neither the
  // name nor the password sent is logged (either may be someone's secret).
  void NoteFailure(std::string_view what) const {
    auto suppressed = entry.auth_fail_log.Admit();
    if (!suppressed) return;
    std::string_view mode = port.AuthMode.empty() ? std::string_view("none") : port.AuthMode;
    std::string_view wl_note =
        usesWhitelist(port.AuthMode) && !IPOk() ? " (address not whitelisted)" : "";
    common::Logf("edge: client {} refused on {} (port {}, auth {}): {}{}{}", ip,
                 model::PortIdentity(port.PortNumber), port.ID, mode, what, wl_note,
                 common::SuppressedTail(*suppressed));
  }
};

void reportCoreError(EdgeInbound::Impl& im, const core::Error& err) {
  if (im.opts.on_core_error) im.opts.on_core_error(err);
}

// Runs the parser over the buffer, reading more until it decides; a whole
// message is taken off the buffer. Nullopt when the input is invalid or the
// client stopped sending.
template <class T>
awaitable<std::optional<T>> readMessage(ClientIO& io, Parsed<T> (*parse)(std::string_view)) {
  for (;;) {
    Parsed<T> r = parse(io.buf);
    if (r.status == Parse::kDone) {
      io.buf.erase(0, r.consumed);
      co_return std::move(r.value);
    }
    if (r.status == Parse::kError) co_return std::nullopt;
    if (!co_await io.ReadMore()) co_return std::nullopt;
  }
}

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

  auto core = co_await dialMihomo(im, req->Target(), model::PortIdentity(port->PortNumber));
  if (!core) {
    reportCoreError(im, core.error());
    const std::string reply = s5::Reply(s5::kRepHostUnreachable);
    co_await answers.Last(reply);
    co_return Established{};
  }
  const std::string reply = s5::Reply(s5::kRepSuccess);
  if (!co_await answers.Last(reply)) co_return Established{};
  co_return Established{std::move(core->sock), std::move(io.buf), std::move(core->leftover),
                       req->Target(), 0};
}

awaitable<Established> handleHTTP(EdgeInbound::Impl& im, ListenerEntry& e, ClientIO& io,
                                  std::string ip) {
  auto head = co_await readMessage(io, http::ParseRequestHead);
  if (!head) co_return Established{};
  const http::RequestHead& req = *head;

  auto port = e.port.load();
  Authenticator auth{im, e, *port, std::move(ip), nullptr};
  std::pair<std::string, std::string> creds;
  if (const std::string* v = req.Get("Proxy-Authorization")) creds = http::ParseBasicAuth(*v);
  co_await auth.Prepare();
  if (!auth.Check(creds.first, creds.second, /*challenge=*/true)) {
    co_await io.Write(http::kResp407);
    co_return Established{};
  }
  io.deadline.cancel();

  auto core = co_await dialMihomo(im, http::DialTarget(req), model::PortIdentity(port->PortNumber));
  if (!core) {
    reportCoreError(im, core.error());
    co_await io.Write(http::kResp502);
    co_return Established{};
  }
  int64_t head_sent = 0;
  if (req.method == "CONNECT") {
    // A failed write ends the relay at once; nothing else to do here.
    co_await io.Write(http::kResp200);
  } else {
    std::string head = http::BuildForwardHead(req);
    auto [ec, n] = co_await asio::async_write(core->sock, asio::buffer(head),
                                              asio::as_tuple(use_awaitable));
    if (ec) co_return Established{};
    head_sent = static_cast<int64_t>(n);
  }
  co_return Established{std::move(core->sock), std::move(io.buf), std::move(core->leftover),
                       http::DialTarget(req), head_sent};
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
  co_return co_await handleHTTP(im, e, io, clientAddr(peer));
}

}  // namespace

awaitable<void> handleConn(EdgeInbound::Impl& im, std::shared_ptr<ListenerEntry> e,
                           tcp::socket client, tcp::endpoint peer, ConnToken token) {
  const bool report = im.opts.on_conn_closed &&
                      (!im.opts.report_closed || im.opts.report_closed->load(std::memory_order_relaxed));
  const auto start = report ? SteadyClock::now() : SteadyClock::time_point{};
  Established est = co_await clientHandshake(im, *e, client, peer);
  if (!est.core) co_return;
  if (report) {
    auto rec = std::make_unique<ConnRecord>();
    rec->report = &im.opts.on_conn_closed;
    rec->start = start;
    rec->info.port_identity = model::PortIdentity(e->port.load()->PortNumber);
    rec->info.client = clientAddr(peer);
    rec->info.target = std::move(est.target);
    rec->info.up = est.head_sent;
    token.Attach(std::move(rec));
  }
  // The relay lives on as plain callbacks: an idle relay then costs its two
  // sockets and one small object, not a chain of coroutine frames.
  StartRelay(im.opts.relay, std::move(client), std::move(*est.core), std::move(est.to_core),
             std::move(est.to_client), std::move(token));
}

}  // namespace edge
