// What the edge's client-protocol handlers share (SOCKS5 in conn.cc, the
// HTTP proxy in http_proxy.cc): the client socket while it negotiates, the
// authentication decision in force for one request, and what a handshake
// hands to the relay. Include only from src/edge/*.cc (Asio). Everything here
// lives on the connection's data-plane thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/log.h"
#include "common/log_limit.h"
#include "edge/client_auth.h"
#include "edge/deadline.h"
#include "edge/impl.h"
#include "proxyproto/parse.h"

namespace edge {

using asio::awaitable;
using asio::use_awaitable;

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
  int64_t head_sent = 0;  // request bytes already forwarded to the core
  int64_t down_sent = 0;  // response bytes already delivered to the client
  std::unique_ptr<PlanTicket> plan;  // the client's place under the port's plan
};

inline std::string clientAddr(const tcp::endpoint& peer) { return peer.address().to_string(); }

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
    if (!ok && !(challenge && none)) {
      NoteFailure(none ? "no credentials" : "wrong credentials", !none);
    }
    return ok;
  }
  // One line per refused client, within the port's budget; neither the
  // name nor the password sent is logged (either may be someone's secret).
  // `presented`: the client sent credentials (then a wrong one is an
  // authentication failure, unless the port needs the whitelist as well).
  void NoteFailure(std::string_view what, bool presented = false) const {
    const bool by_whitelist = usesWhitelist(port.AuthMode) && !IPOk() &&
                              (!presented || port.AuthMode == model::kAuthWhitelistUserPass);
    entry.counters->Refuse(by_whitelist ? metrics::Refusal::kWhitelist
                                        : metrics::Refusal::kAuthFailed);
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

inline void reportCoreError(EdgeInbound::Impl& im, const core::Error& err) {
  if (im.opts.on_core_error) im.opts.on_core_error(err);
}

// Runs the parser over the buffer, reading more until it decides; a whole
// message is taken off the buffer. Nullopt when the input is invalid or the
// client stopped sending.
template <class T>
awaitable<std::optional<T>> readMessage(ClientIO& io, proxyproto::Parsed<T> (*parse)(std::string_view)) {
  for (;;) {
    proxyproto::Parsed<T> r = parse(io.buf);
    if (r.status == proxyproto::Parse::kDone) {
      io.buf.erase(0, r.consumed);
      co_return std::move(r.value);
    }
    if (r.status == proxyproto::Parse::kError) co_return std::nullopt;
    if (!co_await io.ReadMore()) co_return std::nullopt;
  }
}


// The HTTP proxy side of a connection (http_proxy.cc): serves the client's
// requests, each authenticated and routed on its own, until the client is
// done (returns no core connection) or one of them turns the connection into
// a tunnel (CONNECT, or an accepted protocol upgrade), which it returns for
// the relay. The handshake counts as finished once the first request is
// admitted.
awaitable<Established> handleHTTP(EdgeInbound::Impl& im, ListenerEntry& e, ClientIO& io,
                                  std::string ip);

// Whether closed connections are reported to the access log right now.
inline bool reportingClosed(const EdgeInbound::Impl& im) {
  return im.opts.on_conn_closed &&
         (!im.opts.report_closed || im.opts.report_closed->load(std::memory_order_relaxed));
}

}  // namespace edge
