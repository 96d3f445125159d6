// Mixed listener: accepts clients and runs one session coroutine per client.
#include "inbound.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core.h"
#include "log.h"
#include "outbound.h"
#include "protocol.h"
#include "proxyproto/http.h"
#include "relay.h"

namespace minicore {
namespace {

using namespace asio::experimental::awaitable_operators;
namespace http = proxyproto::http;
namespace s5 = proxyproto::socks5;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kHandshakeLimit = std::chrono::seconds(30);
// How long the sniffer waits for the client's first bytes.
constexpr auto kSniffWait = std::chrono::milliseconds(300);

const char kBadGateway[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

struct Session {
  Core& core;
  std::shared_ptr<const ListenerConf> lc;
  tcp::socket client;
  std::string buf;  // client bytes read past the handshake
  std::string type;
  Dest dest;
  std::string user;
  bool plain_http = false;
  std::string head_out;  // plain HTTP: the rewritten request head
};

bool userOK(const ListenerConf& lc, const std::string& u, const std::string& p) {
  if (u.empty() || p.empty()) return false;
  return std::any_of(lc.users.begin(), lc.users.end(),
                     [&](const User& x) { return x.username == u && x.password == p; });
}

// Reads until `parse` decides; a whole message is taken off the buffer.
// Nullopt when the input is invalid or the client went away.
template <class T>
Task<std::optional<T>> need(Session& s, Parsed<T> (*parse)(std::string_view)) {
  for (;;) {
    auto p = parse(s.buf);
    if (p.status == Parse::kDone) {
      s.buf.erase(0, p.consumed);
      co_return std::move(p.value);
    }
    if (p.status == Parse::kError) co_return std::nullopt;
    auto more = co_await ReadMore(s.client, s.buf);
    if (!more) co_return std::nullopt;
  }
}

// SOCKS5 up to the success reply. Returns false when the client is done with.
Task<bool> socks5Handshake(Session& s) {
  auto g = co_await need(s, s5::ParseGreeting);
  if (!g) co_return false;
  // The core does not negotiate: with users it asks for user/password,
  // without them it answers "no authentication", whatever was offered.
  if (!s.lc->users.empty()) {
    // Messages are named before they are awaited: g++ 12 frees a temporary
    // built conditionally (?:, ||) inside a co_await expression twice.
    const std::string choice = s5::MethodChoice(s5::kMethodUserPass);
    if (!co_await WriteAll(s.client, choice)) co_return false;
    auto up = co_await need(s, s5::ParseUserPass);
    if (!up) co_return false;
    if (!userOK(*s.lc, up->user, up->password)) {
      const std::string refused = s5::UserPassStatus(false);
      co_await WriteAll(s.client, refused);
      co_return false;
    }
    s.user = up->user;
    const std::string accepted = s5::UserPassStatus(true);
    if (!co_await WriteAll(s.client, accepted)) co_return false;
  } else {
    const std::string choice = s5::MethodChoice(s5::kMethodNone);
    if (!co_await WriteAll(s.client, choice)) co_return false;
  }
  auto req = co_await need(s, s5::ParseRequest);
  // BIND, UDP ASSOCIATE, unknown address types and empty names: closed
  // without a reply.
  if (!req || req->cmd != s5::kCmdConnect) co_return false;
  auto dest = DestOf(*req);
  if (!dest) co_return false;
  s.dest = std::move(*dest);
  s.type = "Socks5";
  // Success goes out before routing: a REJECT or a failed dial shows up as
  // an early close, as with the real core.
  boost::system::error_code ec;
  auto local = s.client.local_endpoint(ec);
  auto bound = common::ParseIP(AddrText(local.address())).value_or(common::IPAddr::V4(0, 0, 0, 0));
  const std::string reply = s5::Reply(s5::kRepSuccess, bound, local.port());
  co_return static_cast<bool>(co_await WriteAll(s.client, reply));
}

Task<bool> httpHandshake(Session& s) {
  const char kBadRequest[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  auto h = co_await need(s, http::ParseRequestHead);
  if (!h) {
    // Invalid (the client still listens) or gone (the write just fails).
    co_await WriteAll(s.client, kBadRequest);
    co_return false;
  }
  const http::RequestHead& head = *h;
  if (!s.lc->users.empty()) {
    const std::string* auth = head.Get("Proxy-Authorization");
    if (!auth) {
      co_await WriteAll(s.client,
                        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n"
                        "Content-Length: 0\r\nConnection: close\r\n\r\n");
      co_return false;
    }
    auto [user, pass] = http::ParseBasicAuth(*auth);
    if (!userOK(*s.lc, user, pass)) {
      co_await WriteAll(s.client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      co_return false;
    }
    s.user = user;
  }
  if (head.method == "CONNECT") {
    auto d = ParseAuthority(head.target, 0);
    if (!d) {
      co_await WriteAll(s.client, kBadRequest);
      co_return false;
    }
    s.dest = *d;
    s.type = "HTTPS";
    co_return static_cast<bool>(co_await WriteAll(s.client, "HTTP/1.1 200 Connection established\r\n\r\n"));
  }
  // Plain requests must name their destination in an absolute http URL.
  auto d = head.scheme == "http" ? ParseAuthority(head.host, 80) : std::nullopt;
  if (!d) {
    co_await WriteAll(s.client, kBadRequest);
    co_return false;
  }
  s.dest = std::move(*d);
  s.type = "HTTP";
  s.plain_http = true;
  // The connection is routed once, by its first request: the origin closes
  // after answering, so the client's next request (maybe for another host,
  // with its proxy credentials) comes on a new, separately routed connection.
  s.head_out = http::BuildForwardHead(head, http::Persistence::kClose);
  co_return true;
}

bool hasPort(const std::vector<uint16_t>& v, uint16_t p) {
  return std::find(v.begin(), v.end(), p) != v.end();
}

// Reads the client's first bytes and looks for a TLS server name or HTTP Host.
Task<void> sniff(Session& s, Metadata& m) {
  const SnifferConf& sn = s.core.Sniffer();
  bool tls = hasPort(sn.tls_ports, m.dst_port), http = hasPort(sn.http_ports, m.dst_port);
  if (!sn.enable || !m.host.empty() || s.plain_http || (!tls && !http)) co_return;
  auto deadline = std::chrono::steady_clock::now() + kSniffWait;
  for (;;) {
    Parsed<std::string> p;
    p.status = Parse::kError;
    if (tls) p = SniffTLSServerName(s.buf);
    if (p.status == Parse::kError && http) p = SniffHTTPHost(s.buf);
    if (p.status == Parse::kDone) {
      m.sniff_host = p.value;
      if (sn.override_destination) {
        // The core renames the destination but keeps the client's address
        // for matching, and then dials the name: address rules judge one
        // place and the connection goes to another.
        m.host = p.value;
        s.dest.host = p.value;
      }
      co_return;
    }
    if (p.status == Parse::kError || s.buf.size() > 16384) co_return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return;
    auto r = co_await ReadMoreFor(s.client, s.buf, left);
    if (!r || *r == 0) co_return;
  }
}

// The first byte tells SOCKS5 (5) from HTTP; SOCKS4 (4) is not served.
Task<bool> clientHandshake(Session& s) {
  if (!co_await ReadMore(s.client, s.buf)) co_return false;
  uint8_t b0 = static_cast<uint8_t>(s.buf[0]);
  if (b0 == 5) co_return co_await socks5Handshake(s);
  if (b0 == 4) co_return false;
  co_return co_await httpHandshake(s);
}

Task<void> serve(Session& s) {
  {
    // A client that stalls in its handshake does not hold a slot for ever.
    asio::steady_timer t(s.core.Io(), kHandshakeLimit);
    auto r = co_await (clientHandshake(s) || t.async_wait(asio::use_awaitable));
    if (r.index() != 0 || !std::get<0>(r)) co_return;
  }

  // Requested names lose their trailing dots before rules or dialling, as in
  // the core ("example.com." is example.com).
  while (s.dest.host.ends_with('.')) s.dest.host.pop_back();
  Metadata m;
  m.host = s.dest.host;
  m.dst_ip = s.dest.ip;
  m.dst_port = s.dest.port;
  m.inbound_user = s.user;
  m.inbound_name = s.lc->name;
  co_await sniff(s, m);

  std::shared_ptr<const Router> router = s.core.CurrentRouter();
  Decision d = router->Match(m);
  if (d.need_resolve) {
    // Resolved once for the rules (the first address, IPv4 before IPv6);
    // the dial below looks the name up again and tries every address.
    auto addrs = co_await Resolve(m.host);
    m.resolve_done = true;
    m.resume_at = d.resume_at;
    if (addrs) m.resolved_ip = common::ParseIP(AddrText(addrs->front()));
    d = router->Match(m);
  }
  std::vector<std::string> chain;
  const Outbound* leaf = d.outbound->Pick(chain);

  ConnInfo info;
  boost::system::error_code ec;
  auto peer = s.client.remote_endpoint(ec);
  auto local = s.client.local_endpoint(ec);
  info.type = s.type;
  info.source_ip = AddrText(peer.address());
  info.source_port = std::to_string(peer.port());
  info.destination_ip = m.dst_ip ? m.dst_ip->String() : "";
  info.destination_port = std::to_string(m.dst_port);
  info.inbound_ip = AddrText(local.address());
  info.inbound_port = std::to_string(local.port());
  info.inbound_name = m.inbound_name;
  info.inbound_user = m.inbound_user;
  info.host = m.host;
  info.sniff_host = m.sniff_host;
  info.chains = chain;
  info.rule = d.rule;
  info.rule_payload = d.payload;

  Tracker& tracker = s.core.Connections();
  if (leaf->kind == Outbound::Kind::kReject) {
    // REJECT connects to nothing: tracked for an instant, then closed.
    tracker.Remove(tracker.Add(info, nullptr)->Id());
    if (s.plain_http) co_await WriteAll(s.client, kBadGateway);
    co_return;
  }
  auto dialed = co_await Dial(*leaf, s.dest);
  if (!dialed) {
    Logf(LogLevel::kWarning, "[TCP] dial {} ({}) to {}:{} error: {}", chain.back(), leaf->name,
         s.dest.host.empty() ? info.destination_ip : s.dest.host, s.dest.port, dialed.error().Text());
    if (s.plain_http) co_await WriteAll(s.client, kBadGateway);
    co_return;
  }
  tcp::socket& remote = dialed->socket;
  auto rp = remote.remote_endpoint(ec);
  if (!ec) info.remote_destination = AddrText(rp.address());
  Logf(LogLevel::kInfo, "[TCP] {}:{} --> {}:{} match {}({}) using {}", info.source_ip, info.source_port,
       s.dest.host.empty() ? info.destination_ip : s.dest.host, s.dest.port, d.rule, d.payload, chain.back());

  auto tc = tracker.Add(info, [&s, &remote] {
    boost::system::error_code ignored;
    s.client.close(ignored);
    remote.close(ignored);
  });
  // Bytes already read on either side go first.
  bool ok2 = true;
  if (!dialed->leftover.empty()) {
    ok2 = static_cast<bool>(co_await WriteAll(s.client, dialed->leftover));
    if (ok2) tc->AddDownload(dialed->leftover.size());
  }
  std::string early = s.head_out + s.buf;
  if (ok2 && !early.empty()) {
    ok2 = static_cast<bool>(co_await WriteAll(remote, early));
    if (ok2) tc->AddUpload(early.size());
  }
  // The handshake buffers are done with; idle connections should be small.
  std::string().swap(s.buf);
  std::string().swap(s.head_out);
  std::string().swap(early);
  if (ok2) co_await Relay(s.client, remote, *tc);
  tracker.Remove(tc->Id());
}

Task<void> serveClient(Core& core, std::shared_ptr<const ListenerConf> lc, tcp::socket sock) {
  sock.set_option(tcp::no_delay(true));
  Session s{core, std::move(lc), std::move(sock)};
  co_await serve(s);
  boost::system::error_code ignored;
  s.client.close(ignored);
}

}  // namespace

Listener::Listener(Core& core, const ListenerConf& conf)
    : core_(core), conf_(std::make_shared<const ListenerConf>(conf)), acceptor_(core.Io()),
      udp_(core.Io()) {}

Listener::~Listener() { Close(); }

core::Result<std::shared_ptr<Listener>> Listener::Open(Core& core, const ListenerConf& conf) {
  std::shared_ptr<Listener> l(new Listener(core, conf));
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(conf.listen.empty() ? "0.0.0.0" : conf.listen, ec);
  if (ec) return core::Fail(NetError("listen address " + conf.listen, ec));
  tcp::endpoint ep(addr, conf.port);
  l->acceptor_.open(ep.protocol(), ec);
  if (!ec) l->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) l->acceptor_.bind(ep, ec);
  if (!ec) l->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return core::Fail(NetError(fmt::format("listen {}", common::JoinHostPort(addr.to_string(),
                                                                             std::to_string(conf.port))),
                               ec));
  }
  l->port_ = l->acceptor_.local_endpoint(ec).port();
  if (conf.udp) {
    asio::ip::udp::endpoint uep(addr, l->port_);
    l->udp_.open(uep.protocol(), ec);
    if (!ec) l->udp_.bind(uep, ec);
    if (ec) return core::Fail(NetError(fmt::format("listen udp {}", uep.port()), ec));
  }
  asio::co_spawn(core.Io(), l->acceptLoop(), asio::detached);
  return l;
}

void Listener::Close() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  udp_.close(ignored);
}

Task<void> Listener::acceptLoop() {
  auto self = shared_from_this();
  bool failing = false;
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (!ec) failing = false;
    if (ec) {
      // Out of descriptors and similar: back off briefly instead of spinning,
      // and log once per streak.
      if (!failing) Logf(LogLevel::kError, "listener {}: accept: {}", conf_->name, ec.message());
      failing = true;
      asio::steady_timer t(core_.Io(), std::chrono::milliseconds(100));
      co_await t.async_wait(kTuple);
      continue;
    }
    asio::co_spawn(core_.Io(), serveClient(core_, conf_, std::move(sock)), asio::detached);
  }
}

}  // namespace minicore
