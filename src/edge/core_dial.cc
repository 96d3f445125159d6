// The connection into the core: TCP dial with a timeout, then the SOCKS5
// client handshake as the port's user with the edge secret.
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/net.h"
#include "edge/impl.h"
#include "edge/socks5.h"

namespace edge {
namespace {

using asio::awaitable;
using asio::use_awaitable;
namespace ex = asio::experimental;

core::Error TransportError(std::string_view op, const boost::system::error_code& ec,
                           bool timed_out) {
  if (timed_out) return core::Errorf("{}: i/o timeout", op);
  if (ec == asio::error::eof) return core::Error("unexpected EOF");
  return core::Errorf("{}: {}", op, ec.message());
}

// The core socket during the handshake: every read and write must finish
// before the one deadline.
struct CoreIO {
  tcp::socket& sock;
  asio::steady_timer& deadline;
  std::string buf;

  awaitable<core::Result<void>> Write(std::string_view data) {
    auto [order, wec, n, tec] =
        co_await ex::make_parallel_group(
            asio::async_write(sock, asio::buffer(data.data(), data.size()), asio::deferred),
            deadline.async_wait(asio::deferred))
            .async_wait(ex::wait_for_one(), use_awaitable);
    (void)n;
    (void)tec;
    if (order[0] != 0 || wec) co_return core::Fail(TransportError("write tcp", wec, order[0] != 0));
    co_return core::Result<void>{};
  }

  awaitable<core::Result<void>> ReadMore() {
    constexpr size_t kChunk = 512;
    size_t old = buf.size();
    buf.resize(old + kChunk);
    auto [order, rec, n, tec] =
        co_await ex::make_parallel_group(
            sock.async_read_some(asio::buffer(buf.data() + old, kChunk), asio::deferred),
            deadline.async_wait(asio::deferred))
            .async_wait(ex::wait_for_one(), use_awaitable);
    (void)tec;
    if (order[0] != 0 || rec) {
      buf.resize(old);
      co_return core::Fail(TransportError("read tcp", rec, order[0] != 0));
    }
    buf.resize(old + n);
    co_return core::Result<void>{};
  }

  // Reads until `parse` decides; returns the bytes it consumed.
  template <class ParseFn>
  awaitable<core::Result<size_t>> ReadMessage(ParseFn&& parse) {
    for (;;) {
      core::Error err("");
      ParseResult r = parse(std::string_view(buf), err);
      if (r.status == Parse::kDone) co_return r.consumed;
      if (r.status == Parse::kError) co_return core::Fail(err);
      auto more = co_await ReadMore();
      if (!more) co_return core::Fail(more.error());
    }
  }
};

// Returns destination bytes that arrived right behind the CONNECT reply.
awaitable<core::Result<std::string>> Socks5Handshake(tcp::socket& sock, std::string_view user,
                                                     std::string_view password,
                                                     std::string_view target,
                                                     std::chrono::milliseconds timeout,
                                                     bool pipelined) {
  asio::steady_timer deadline(sock.get_executor(), timeout);
  CoreIO io{sock, deadline, {}};
  auto greeting = socks5::BuildAuthGreeting(user, password);
  if (!greeting) co_return core::Fail(greeting.error());
  std::string_view out = *greeting;
  if (!pipelined) {
    // Greeting alone, then the credentials once the core chose a method.
    if (auto w = co_await io.Write(out.substr(0, 3)); !w) co_return core::Fail(w.error());
    while (io.buf.size() < 2) {
      if (auto more = co_await io.ReadMore(); !more) co_return core::Fail(more.error());
    }
    core::Error err("");
    if (socks5::ParseAuthReplies(io.buf, err).status == Parse::kError) co_return core::Fail(err);
    out.remove_prefix(3);
  }
  if (auto w = co_await io.Write(out); !w) co_return core::Fail(w.error());
  auto n = co_await io.ReadMessage(socks5::ParseAuthReplies);
  if (!n) co_return core::Fail(n.error());
  io.buf.erase(0, *n);

  auto request = socks5::BuildConnect(target);
  if (!request) co_return core::Fail(request.error());
  if (auto w = co_await io.Write(*request); !w) co_return core::Fail(w.error());
  n = co_await io.ReadMessage(socks5::ParseConnectReply);
  if (!n) co_return core::Fail(n.error());
  io.buf.erase(0, *n);
  co_return std::move(io.buf);
}

}  // namespace

awaitable<core::Result<CoreConn>> DialMihomo(GoEdgeInbound::Impl& im, const std::string& target,
                                             const std::string& user) {
  auto exec = co_await asio::this_coro::executor;
  const std::string& addr = im.cfg.MihomoSocksAddr;
  auto fail = [&](const std::string& why) {
    return core::Fail(core::Errorf("dial mihomo: dial tcp {}: {}", addr, why));
  };
  auto hp = common::SplitHostPort(addr);
  if (!hp) co_return fail(hp.error().Text());
  auto port = socks5::LookupTCPPort(hp->port);
  if (!port) co_return fail(port.error().Text());

  asio::steady_timer deadline(exec, im.opts.core_dial_timeout);
  std::vector<tcp::endpoint> eps;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(hp->host.empty() ? "127.0.0.1" : hp->host, ec);
  if (!ec) {
    eps.emplace_back(ip, *port);
  } else {
    tcp::resolver resolver(exec);
    auto [order, rec, res, tec] =
        co_await ex::make_parallel_group(
            resolver.async_resolve(hp->host, std::to_string(*port), asio::deferred),
            deadline.async_wait(asio::deferred))
            .async_wait(ex::wait_for_one(), use_awaitable);
    (void)tec;
    if (order[0] != 0) co_return fail("i/o timeout");
    if (rec) co_return fail(fmt::format("lookup {}: {}", hp->host, rec.message()));
    for (const auto& r : res) eps.push_back(r.endpoint());
  }

  tcp::socket sock(exec);
  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& ep : eps) {
    sock = tcp::socket(exec);
    auto [order, cec, tec] =
        co_await ex::make_parallel_group(sock.async_connect(ep, asio::deferred),
                                         deadline.async_wait(asio::deferred))
            .async_wait(ex::wait_for_one(), use_awaitable);
    (void)tec;
    if (order[0] != 0) co_return fail("i/o timeout");
    last = cec;
    if (!cec) break;
  }
  if (last) co_return fail(fmt::format("connect: {}", last.message()));
  int on = 1;
  setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  auto left = co_await Socks5Handshake(sock, user, im.cfg.EdgeInternalSecret, target,
                                       im.opts.core_handshake_timeout,
                                       im.opts.core_pipelined_auth);
  if (!left) co_return core::Fail(left.error());
  co_return CoreConn{std::move(sock), std::move(*left)};
}

}  // namespace edge
