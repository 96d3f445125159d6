// The connection into the core: TCP dial with a timeout, then the SOCKS5
// client handshake as the port's user with the edge secret. A short
// connection pays for every round trip here, so by default the whole
// handshake goes out in the connect's first write and the answers are read
// as they come.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include <boost/asio/steady_timer.hpp>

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

ErrorCode sysError(int err) { return ErrorCode(err, boost::system::system_category()); }

core::Error transportError(std::string_view op, const boost::system::error_code& ec,
                           bool timed_out) {
  if (timed_out) return core::Errorf("{}: i/o timeout", op);
  if (ec == asio::error::eof) return core::Error("unexpected EOF");
  return core::Errorf("{}: {}", op, ec.message());
}

// The core socket during the handshake: every wait must end before the one
// deadline.
struct CoreIO {
  tcp::socket& sock;
  asio::steady_timer& deadline;
  std::string buf;
  bool timed_out = false;  // the deadline ended a wait

  awaitable<core::Result<void>> Wait(tcp::socket::wait_type w, std::string_view op) {
    auto r = co_await WithDeadline(deadline, sock.async_wait(w, asio::deferred));
    if (!r) {
      timed_out = true;
      co_return core::Fail(transportError(op, {}, true));
    }
    if (auto ec = std::get<0>(*r)) co_return core::Fail(transportError(op, ec, false));
    co_return core::Result<void>{};
  }

  // Sends all of `data`, waiting only when the socket takes no more.
  awaitable<core::Result<void>> Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(sock.native_handle(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return core::Fail(transportError("write tcp", sysError(errno), false));
      if (auto w = co_await Wait(tcp::socket::wait_write, "write tcp"); !w) co_return w;
    }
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
      timed_out = !r;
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

// What the edge says to the core: the greeting offering user/password, the
// login and the CONNECT. `first` is what may go out as soon as the socket
// connects: all three when the core reads them as a stream (one round trip),
// only the greeting for a core that wants each answer awaited.
struct Handshake {
  std::string first;
  std::string login;    // empty when already in `first`
  std::string request;  // empty when already in `first`
};

core::Result<Handshake> buildHandshake(std::string_view user, std::string_view password,
                                       std::string_view target, bool pipelined) {
  auto login = s5::ClientUserPass(user, password);
  if (!login) return core::Fail(login.error());
  auto request = s5::BuildConnect(target);
  if (!request) return core::Fail(request.error());
  Handshake h{s5::ClientGreeting(s5::kMethodUserPass), std::move(*login), std::move(*request)};
  if (pipelined) {
    h.first += h.login;
    h.first += h.request;
    h.login.clear();
    h.request.clear();
  }
  return h;
}

// Reads the core's answers, sending each held-back message once the answer
// before it arrived. Returns destination bytes that arrived right behind the
// CONNECT reply.
awaitable<core::Result<std::string>> socks5Handshake(CoreIO& io, const Handshake& h,
                                                     DialFailure& why) {
  auto method = co_await io.ReadMessage(s5::ParseMethodReply);
  if (!method) co_return core::Fail(method.error());
  if (method->version != s5::kVersion || method->method != s5::kMethodUserPass) {
    co_return core::Failf("socks5: server rejected auth method {}", method->method);
  }
  if (!h.login.empty()) {
    if (auto w = co_await io.Write(h.login); !w) co_return core::Fail(w.error());
  }
  auto status = co_await io.ReadMessage(s5::ParseUserPassStatus);
  if (!status) co_return core::Fail(status.error());
  if (*status != 0x00) co_return core::Failf("socks5: authentication failed");
  if (!h.request.empty()) {
    if (auto w = co_await io.Write(h.request); !w) co_return core::Fail(w.error());
  }
  auto reply = co_await io.ReadMessage(s5::ParseConnectReply);
  if (!reply) co_return core::Fail(reply.error());
  if (reply->rep != s5::kRepSuccess) {
    why.rep = reply->rep;
    co_return core::Failf("socks5: CONNECT failed, rep={}", reply->rep);
  }
  co_return std::move(io.buf);
}

// Connects to `ep` and sends what `first` holds. The send goes out right
// behind the connect: on loopback the connection is usually up by then, which
// saves waiting for writability and asking for the connect's outcome. Returns
// how much of `first` was sent, or the connect's error (errno), or nullopt
// when the deadline passed.
struct Connected {
  size_t sent = 0;
  int err = 0;
};
// Every relay holds one connection to the core's one inbound address, and
// connections from one source address to one destination share a single
// range of source ports (about 28,000 by default). When that range is used
// up (EADDRNOTAVAIL), a loopback dial goes out from another of 127.0.0.2 to
// 127.0.0.16, which all reach the core and each have a range of their own;
// the kernel still picks the port when the connection is made. Below that
// many relays every dial leaves from 127.0.0.1 with no extra system call, and
// the core's source port alone names the connection for the accounting.
bool bindSpareLoopbackSource(int fd, const tcp::endpoint& ep) {
  static constexpr uint32_t kSpares = 15;  // 127.0.0.2 .. 127.0.0.16
  static std::atomic<uint32_t> next{0};
  if (!ep.address().is_v4() || !ep.address().is_loopback()) return false;
  int on = 1;
  if (setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on) != 0) return false;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr =
      htonl(INADDR_LOOPBACK + 1 + next.fetch_add(1, std::memory_order_relaxed) % kSpares);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0;
}

// Opens `sock` for `ep`, non-blocking, with Nagle off.
int openForCore(tcp::socket& sock, const tcp::endpoint& ep) {
  boost::system::error_code ec;
  sock.open(ep.protocol(), ec);
  if (!ec) sock.native_non_blocking(true, ec);
  if (ec) return ec.value();
  int on = 1;
  setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return 0;
}

awaitable<std::optional<Connected>> connectAndSend(tcp::socket& sock, const tcp::endpoint& ep,
                                                   std::string_view first,
                                                   asio::steady_timer& deadline) {
  if (int err = openForCore(sock, ep)) co_return Connected{0, err};
  int rc = ::connect(sock.native_handle(), ep.data(), static_cast<socklen_t>(ep.size()));
  if (rc != 0 && errno == EADDRNOTAVAIL) {
    // The default source range is used up: a fresh socket from a spare
    // loopback source, once.
    boost::system::error_code ignore;
    sock.close(ignore);
    if (int err = openForCore(sock, ep)) co_return Connected{0, err};
    if (bindSpareLoopbackSource(sock.native_handle(), ep)) {
      rc = ::connect(sock.native_handle(), ep.data(), static_cast<socklen_t>(ep.size()));
    } else {
      errno = EADDRNOTAVAIL;
    }
  }
  if (rc != 0 && errno != EINPROGRESS) co_return Connected{0, errno};
  const int fd = sock.native_handle();
  for (;;) {
    // While the connection is still being made, send says "try again"; a
    // refused or failed connect is its error.
    ssize_t n = ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
    if (n >= 0) co_return Connected{static_cast<size_t>(n), 0};
    if (errno == EINTR) continue;
    if (errno != EAGAIN) co_return Connected{0, errno};
    auto r = co_await WithDeadline(deadline, sock.async_wait(tcp::socket::wait_write, asio::deferred));
    if (!r) co_return std::nullopt;
    if (auto wec = std::get<0>(*r)) co_return Connected{0, wec.value()};
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) co_return Connected{0, err};
  }
}

}  // namespace

awaitable<core::Result<CoreConn>> dialMihomo(EdgeInbound::Impl& im, const std::string& target,
                                             const std::string& user, DialFailure* why) {
  DialFailure ignored;
  DialFailure& failure = why ? *why : ignored;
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
    if (!r) {
      failure.timed_out = true;
      co_return fail("i/o timeout");
    }
    auto& [rec, res] = *r;
    if (rec) co_return fail(fmt::format("lookup {}: {}", hp->host, rec.message()));
    for (const auto& entry : res) eps.push_back(entry.endpoint());
  }

  auto hs = buildHandshake(user, im.cfg.EdgeInternalSecret, target, im.opts.core_pipelined_auth);
  if (!hs) co_return core::Fail(hs.error());

  tcp::socket sock(exec);
  std::optional<Connected> conn;
  for (const auto& ep : eps) {
    sock = tcp::socket(exec);
    conn = co_await connectAndSend(sock, ep, hs->first, deadline);
    if (!conn) {
      failure.timed_out = true;
      co_return fail("i/o timeout");
    }
    if (conn->err == 0) break;
  }
  if (!conn) co_return fail(fmt::format("connect: {}", ErrorCode(asio::error::host_not_found).message()));
  if (conn->err == EMFILE || conn->err == ENFILE) im.noteFdShortage(conn->err);
  if (conn->err != 0) co_return fail(fmt::format("connect: {}", sysError(conn->err).message()));
  im.noteFdsFree();

  asio::steady_timer hs_deadline(exec, im.opts.core_handshake_timeout);
  CoreIO io{sock, hs_deadline, {}};
  if (conn->sent < hs->first.size()) {
    auto w = co_await io.Write(std::string_view(hs->first).substr(conn->sent));
    if (!w) {
      failure.timed_out = io.timed_out;
      co_return core::Fail(w.error());
    }
  }
  auto left = co_await socks5Handshake(io, *hs, failure);
  if (!left) {
    failure.timed_out = io.timed_out;
    co_return core::Fail(left.error());
  }
  co_return CoreConn{std::move(sock), std::move(*left)};
}

}  // namespace edge
