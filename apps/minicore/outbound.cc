/*
 * Opens a TCP connection to a destination, directly or through an HTTP or SOCKS5 proxy, under one
 * time limit. Dial races dialNow against a timer, and dialNow picks the dialer by the outbound's
 * kind. The dialers share connectHost, which takes a literal address or calls Resolve, then has
 * connectAny try the addresses in turn. The proxy dialers go on to a handshake over one buffer,
 * and bytes the proxy sent past its last reply are handed on in the DialResult.
 */
#include "outbound.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/text.h"
#include "proxyproto/http.h"
#include "proxyproto/socks5.h"

namespace minicore {
namespace {

using namespace asio::experimental::awaitable_operators;
namespace http = proxyproto::http;
namespace s5 = proxyproto::socks5;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::ip::address toAsio(const common::IPAddr& ip) {
  if (ip.Is4()) {
    const auto& b = ip.Bytes16();
    return asio::ip::address_v4({b[12], b[13], b[14], b[15]});
  }
  return asio::ip::address_v6(ip.Bytes16());
}

// Tries the addresses one after another and keeps the first that connects, so list order is
// preference. If none does, the last attempt's error is returned; "no addresses" survives only for
// an empty list. `used` may be null and is written only on success.
Task<core::Result<tcp::socket>> connectAny(const std::vector<asio::ip::address>& addrs,
                                           uint16_t port, std::string* used) {
  auto ex = co_await asio::this_coro::executor;
  core::Error last("no addresses");
  for (const auto& a : addrs) {
    // A new socket for each address: async_connect opens it for that address's family, so one list
    // can mix IPv4 and IPv6.
    tcp::socket s(ex);
    auto [ec] = co_await s.async_connect(tcp::endpoint(a, port), kTuple);
    if (!ec) {
      if (used) *used = AddrText(a);
      s.set_option(tcp::no_delay(true));
      co_return std::move(s);
    }
    last = NetError(fmt::format("dial {}", AddrText(a)), ec);
  }
  co_return core::Fail(last);
}

Task<core::Result<tcp::socket>> connectHost(const std::string& host, uint16_t port,
                                            std::string* used) {
  std::vector<asio::ip::address> addrs;
  if (auto ip = common::ParseIP(host)) {
    addrs.push_back(toAsio(*ip));
  } else {
    auto r = co_await Resolve(host);
    if (!r) co_return core::Fail(r.error());
    addrs = std::move(*r);
  }
  co_return co_await connectAny(addrs, port, used);
}

// Needs host or ip to be set, since ip is dereferenced when host is empty. The name wins when both
// are present.
std::string destText(const Dest& d) {
  return common::JoinHostPort(d.host.empty() ? d.ip->String() : d.host, std::to_string(d.port));
}

// Reads until `parse` reports a whole message and takes it off the buffer.
template <class T>
Task<core::Result<T>> readMessage(tcp::socket& s, std::string& buf,
                                  Parsed<T> (*parse)(std::string_view)) {
  for (;;) {
    auto p = parse(buf);
    if (p.status == Parse::kDone) {
      // Takes off only the parsed bytes; what follows stays in buf for the next readMessage or for
      // the dialer to hand on.
      buf.erase(0, p.consumed);
      co_return std::move(p.value);
    }
    if (p.status == Parse::kError) co_return core::Fail(core::Error(p.error));
    // Reached only while the message is incomplete. A closed connection comes back as a read error
    // and ends the loop, and the size cap below stops a peer that keeps sending without ever
    // completing a message.
    auto r = co_await ReadMore(s, buf, 4096);
    if (!r) co_return core::Fail(r.error());
    if (buf.size() > 65536) co_return core::Failf("handshake reply too large");
  }
}

// The core accepts any server and port when it reads its configuration and
// fails only when such a proxy is used.
core::Result<uint16_t> proxyPort(const ProxyConf& p) {
  if (p.server.empty()) return core::Failf("proxy {}: empty server", p.name);
  if (p.port < 1 || p.port > 65535) return core::Failf("proxy {}: invalid port {}", p.name, p.port);
  // The range check makes this cast exact; 65537 would otherwise wrap to 1.
  return static_cast<uint16_t>(p.port);
}

Task<core::Result<DialResult>> dialHttp(const ProxyConf& p, const Dest& d) {
  auto port = proxyPort(p);
  if (!port) co_return core::Fail(port.error());
  auto s = co_await connectHost(p.server, *port, nullptr);
  if (!s) co_return core::Fail(s.error());
  std::string auth;
  // Needs both parts, unlike dialSocks5, where a user name alone turns authentication on.
  if (!p.username.empty() && !p.password.empty()) auth = http::BasicAuthValue(p.username, p.password);
  const std::string request = http::ConnectRequest(destText(d), auth);
  if (auto w = co_await WriteAll(*s, request); !w) co_return core::Fail(w.error());
  std::string buf;
  auto status = co_await readMessage(*s, buf, http::ParseResponseStatus);
  if (!status) co_return core::Fail(core::Wrap("http proxy " + p.name, status.error()));
  if (*status != 200) co_return core::Failf("http proxy {}: status {}", p.name, *status);
  // buf may hold the first bytes of the tunnelled stream if they arrived together with the proxy's
  // reply. They are already out of the socket, so dropping them would lose data.
  co_return DialResult{std::move(*s), std::string(), std::move(buf)};
}

Task<core::Result<DialResult>> dialSocks5(const ProxyConf& p, const Dest& d) {
  auto port = proxyPort(p);
  if (!port) co_return core::Fail(port.error());
  // Credentials are offered only with a user name, as the core does.
  bool auth = !p.username.empty();
  // Login and request are built before connecting, so credentials or a name that cannot be encoded
  // fail without opening a connection. Without a user name the default Result simply passes the
  // check below.
  auto login = auth ? s5::ClientUserPass(p.username, p.password) : core::Result<std::string>();
  if (!login) co_return core::Fail(core::Wrap("socks5 proxy " + p.name, login.error()));
  std::string request;
  // The address is sent only when there is no name; otherwise the proxy receives the name and this
  // side does not resolve it.
  if (d.ip && d.host.empty()) {
    request = s5::ConnectByIP(*d.ip, d.port);
  } else {
    auto byName = s5::ConnectByName(d.host, d.port);
    if (!byName) co_return core::Fail(core::Wrap("socks5 proxy " + p.name, byName.error()));
    request = std::move(*byName);
  }
  auto s = co_await connectHost(p.server, *port, nullptr);
  if (!s) co_return core::Fail(s.error());
  auto greeting = s5::ClientGreeting(auth ? s5::kMethodUserPass : s5::kMethodNone);
  if (auto w = co_await WriteAll(*s, greeting); !w) co_return core::Fail(w.error());
  std::string buf;
  auto method = co_await readMessage(*s, buf, s5::ParseMethodReply);
  if (!method) co_return core::Fail(method.error());
  // The login goes out only if it was offered and the proxy chose it. A proxy that picks no
  // authentication skips this step even when credentials exist, and any other choice fails.
  if (method->method == s5::kMethodUserPass && auth) {
    if (auto w = co_await WriteAll(*s, *login); !w) co_return core::Fail(w.error());
    auto st = co_await readMessage(*s, buf, s5::ParseUserPassStatus);
    if (!st) co_return core::Fail(st.error());
    if (*st != 0) co_return core::Failf("socks5 proxy {}: authentication failed", p.name);
  } else if (method->method != s5::kMethodNone) {
    co_return core::Failf("socks5 proxy {}: no acceptable method", p.name);
  }
  if (auto w = co_await WriteAll(*s, request); !w) co_return core::Fail(w.error());
  auto rep = co_await readMessage(*s, buf, s5::ParseConnectReply);
  if (!rep) co_return core::Fail(core::Wrap("socks5 proxy " + p.name, rep.error()));
  if (rep->version != s5::kVersion) co_return core::Failf("socks5 proxy {}: bad reply version", p.name);
  if (rep->rep != s5::kRepSuccess) {
    co_return core::Failf("socks5 proxy {}: connect failed ({})", p.name, rep->rep);
  }
  co_return DialResult{std::move(*s), std::string(), std::move(buf)};
}

// Resolves a named destination locally, even if ip is set too, and reports in the result which
// address connected.
Task<core::Result<DialResult>> dialDirect(const Dest& d) {
  std::string used;
  std::string host = d.host.empty() ? d.ip->String() : d.host;
  auto s = co_await connectHost(host, d.port, &used);
  if (!s) co_return core::Fail(s.error());
  DialResult r{std::move(*s), std::move(used), std::string()};
  co_return r;
}

Task<core::Result<DialResult>> dialNow(const Outbound& ob, const Dest& d) {
  switch (ob.kind) {
    case Outbound::Kind::kDirect: co_return co_await dialDirect(d);
    case Outbound::Kind::kHttp: co_return co_await dialHttp(ob.proxy, d);
    case Outbound::Kind::kSocks5: co_return co_await dialSocks5(ob.proxy, d);
    default: co_return core::Failf("outbound {} cannot dial", ob.name);
  }
}

}  // namespace

Task<core::Result<std::vector<asio::ip::address>>> Resolve(const std::string& host) {
  tcp::resolver res(co_await asio::this_coro::executor);
  auto [ec, results] = co_await res.async_resolve(host, "", kTuple);
  if (ec) co_return core::Fail(NetError("resolve " + host, ec));
  std::vector<asio::ip::address> v4, v6;
  for (const auto& e : results) {
    auto a = e.endpoint().address();
    (a.is_v4() ? v4 : v6).push_back(a);
  }
  v4.insert(v4.end(), v6.begin(), v6.end());
  if (v4.empty()) co_return core::Failf("resolve {}: no addresses", host);
  co_return v4;
}

Task<core::Result<DialResult>> Dial(const Outbound& ob, const Dest& d, std::chrono::milliseconds limit) {
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  // The limit covers lookup, connecting and proxy handshake together, not each step. A failed dial
  // is a value, not an exception, so it ends the race early with its own error. If the timer wins,
  // the dial is cancelled and a socket it had opened closes with its coroutine.
  auto r = co_await (dialNow(ob, d) || t.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return core::Failf("dial {} via {}: timed out", destText(d), ob.name);
}

}  // namespace minicore
