// The connection into the core: TCP dial with a timeout, then the SOCKS5
// client handshake as the port's user with the edge secret.
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "common/net.h"
#include "edge/deadline.h"
#include "edge/impl.h"
#include "proxyproto/socks5.h"

namespace edge {
namespace {

using asio::awaitable;
using proxyproto::Parse;
using proxyproto::Parsed;
namespace s5 = proxyproto::socks5;

using ErrorCode = boost::system::error_code;

core::Error transportError(std::string_view op, const boost::system::error_code& ec,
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
    auto r = co_await WithDeadline(
        deadline, asio::async_write(sock, asio::buffer(data.data(), data.size()), asio::deferred));
    if (!r) co_return core::Fail(transportError("write tcp", {}, true));
    if (auto ec = std::get<0>(*r)) co_return core::Fail(transportError("write tcp", ec, false));
    co_return core::Result<void>{};
  }

  awaitable<core::Result<void>> ReadMore() {
    constexpr size_t kChunk = 512;
    size_t old = buf.size();
    buf.resize(old + kChunk);
    auto r = co_await WithDeadline(
        deadline, sock.async_read_some(asio::buffer(buf.data() + old, kChunk), asio::deferred));
    if (!r || std::get<0>(*r)) {
      buf.resize(old);
      co_return core::Fail(transportError("read tcp", r ? std::get<0>(*r) : ErrorCode(), !r));
    }
    buf.resize(old + std::get<1>(*r));
    co_return core::Result<void>{};
  }

  // Reads until `parse` decides and takes the message off the buffer.
  template <class T>
  awaitable<core::Result<T>> ReadMessage(Parsed<T> (*parse)(std::string_view)) {
    for (;;) {
      Parsed<T> r = parse(buf);
      if (r.status == Parse::kDone) {
        buf.erase(0, r.consumed);
        co_return std::move(r.value);
      }
      if (r.status == Parse::kError) co_return core::Fail(core::Error(r.error));
      auto more = co_await ReadMore();
      if (!more) co_return core::Fail(more.error());
    }
  }
};

// Returns destination bytes that arrived right behind the CONNECT reply.
awaitable<core::Result<std::string>> socks5Handshake(tcp::socket& sock, std::string_view user,
                                                     std::string_view password,
                                                     std::string_view target,
                                                     std::chrono::milliseconds timeout,
                                                     bool pipelined) {
  asio::steady_timer deadline(sock.get_executor(), timeout);
  CoreIO io{sock, deadline, {}};
  auto login = s5::ClientUserPass(user, password);
  if (!login) co_return core::Fail(login.error());
  const std::string greeting = s5::ClientGreeting(s5::kMethodUserPass);
  auto check_method = [](const s5::MethodReply& m) -> core::Result<void> {
    if (m.version != s5::kVersion || m.method != s5::kMethodUserPass) {
      return core::Failf("socks5: server rejected auth method {}", m.method);
    }
    return {};
  };
  // Pipelined: greeting and login in one write, both answers read after.
  // Otherwise the login goes out once the core chose its method.
  // Named first: g++ 12 frees a ?: temporary inside a co_await twice.
  const std::string first = pipelined ? greeting + *login : greeting;
  if (auto w = co_await io.Write(first); !w) co_return core::Fail(w.error());
  auto method = co_await io.ReadMessage(s5::ParseMethodReply);
  if (!method) co_return core::Fail(method.error());
  if (auto ok = check_method(*method); !ok) co_return core::Fail(ok.error());
  if (!pipelined) {
    if (auto w = co_await io.Write(*login); !w) co_return core::Fail(w.error());
  }
  auto status = co_await io.ReadMessage(s5::ParseUserPassStatus);
  if (!status) co_return core::Fail(status.error());
  if (*status != 0x00) co_return core::Failf("socks5: authentication failed");

  auto request = s5::BuildConnect(target);
  if (!request) co_return core::Fail(request.error());
  if (auto w = co_await io.Write(*request); !w) co_return core::Fail(w.error());
  auto reply = co_await io.ReadMessage(s5::ParseConnectReply);
  if (!reply) co_return core::Fail(reply.error());
  if (reply->rep != s5::kRepSuccess) co_return core::Failf("socks5: CONNECT failed, rep={}", reply->rep);
  co_return std::move(io.buf);
}

}  // namespace

awaitable<core::Result<CoreConn>> dialMihomo(EdgeInbound::Impl& im, const std::string& target,
                                             const std::string& user) {
  auto exec = co_await asio::this_coro::executor;
  const std::string& addr = im.cfg.MihomoSocksAddr;
  auto fail = [&](const std::string& why) {
    return core::Fail(core::Errorf("dial mihomo: dial tcp {}: {}", addr, why));
  };
  auto hp = common::SplitHostPort(addr);
  if (!hp) co_return fail(hp.error().Text());
  auto port = s5::LookupTCPPort(hp->port);
  if (!port) co_return fail(port.error().Text());

  asio::steady_timer deadline(exec, im.opts.core_dial_timeout);
  std::vector<tcp::endpoint> eps;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(hp->host.empty() ? "127.0.0.1" : hp->host, ec);
  if (!ec) {
    eps.emplace_back(ip, *port);
  } else {
    tcp::resolver resolver(exec);
    auto r = co_await WithDeadline(
        deadline, resolver.async_resolve(hp->host, std::to_string(*port), asio::deferred));
    if (!r) co_return fail("i/o timeout");
    auto& [rec, res] = *r;
    if (rec) co_return fail(fmt::format("lookup {}: {}", hp->host, rec.message()));
    for (const auto& entry : res) eps.push_back(entry.endpoint());
  }

  tcp::socket sock(exec);
  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& ep : eps) {
    sock = tcp::socket(exec);
    auto r = co_await WithDeadline(deadline, sock.async_connect(ep, asio::deferred));
    if (!r) co_return fail("i/o timeout");
    last = std::get<0>(*r);
    if (!last) break;
  }
  if (last) co_return fail(fmt::format("connect: {}", last.message()));
  int on = 1;
  setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  auto left = co_await socks5Handshake(sock, user, im.cfg.EdgeInternalSecret, target,
                                       im.opts.core_handshake_timeout,
                                       im.opts.core_pipelined_auth);
  if (!left) co_return core::Fail(left.error());
  co_return CoreConn{std::move(sock), std::move(*left)};
}

}  // namespace edge
