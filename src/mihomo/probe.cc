/*
 * Tests a proxy by dialling it, speaking HTTP CONNECT or SOCKS5 to it and returning the
 * milliseconds taken. CheckUpstream is content once the proxy responds to the opening exchange;
 * CheckThrough requires it to open a tunnel to a given target. The sockets are non-blocking, and
 * each wait on them goes through waitFd, which applies one absolute deadline, so retries and
 * partial reads do not extend the time allowed. CheckThrough also sets the thread's stop token,
 * which those waits look at.
 */
#include "mihomo/probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stop_token>
#include <cstring>

#include <fmt/format.h>

#include "common/text.h"
#include "proxyproto/http.h"
#include "proxyproto/socks5.h"

namespace mihomo {

namespace {

using Clock = std::chrono::steady_clock;

// Owns a socket and closes it on every way out of a check. Copying is barred because two owners
// would close the same number twice, and the second close could hit a descriptor opened in
// between.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Fractions are cut off, so 0.9ms left gives 0, which waitFd treats as expired. A passed deadline
// also gives 0, never a negative number, which poll would take as "wait forever".
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// The stop token of the probe running on this thread (none by default), so
// that a service shutting down does not wait out a probe's whole timeout.
thread_local const std::stop_token* t_stop = nullptr;

// Sets the thread's stop token for the length of a scope and puts the previous one back, so scopes
// can nest. It keeps a pointer, so the token must outlive the scope.
class StopScope {
 public:
  explicit StopScope(const std::stop_token& st) : prev_(t_stop) { t_stop = &st; }
  ~StopScope() { t_stop = prev_; }
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  const std::stop_token* prev_;
};

// Waits until fd is ready for `events` or the deadline passes (or this
// thread's probe is stopped).
core::Result<void> waitFd(int fd, short events, Clock::time_point deadline, const char* op) {
  for (;;) {
    if (t_stop && t_stop->stop_requested()) return core::Failf("{}: stopped", op);
    int ms = remainingMs(deadline);
    if (ms == 0) return core::Failf("{}: i/o timeout", op);
    // A stop request does not wake poll, so the wait is cut into slices of at most 200ms with the
    // token looked at between them. With 450ms left, the waits are about 200, 200 and 50ms.
    if (t_stop) ms = std::min(ms, 200);
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, ms);
    // A signal ended the wait early; the next pass works out the remaining time anew, so the
    // deadline holds.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return core::Failf("{}: {}", op, strerror(errno));
    // Errors and hang-ups also count as ready; the send, recv or SO_ERROR that follows tells which
    // it was. A result of 0 is the end of a slice and goes round again.
    if (r > 0) return {};
  }
}

// Writes everything; failures are returned but callers may ignore them (the
// read that follows reports what went wrong).
core::Result<void> writeAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (auto w = waitFd(fd, POLLOUT, deadline, "write"); !w) return w;
    // Without MSG_NOSIGNAL, writing to a connection the proxy has closed would raise SIGPIPE,
    // which by default ends the process; this way it is an ordinary error.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return core::Failf("write: {}", strerror(errno));
    // send may take just a part: of 40 bytes with 30 accepted, the last 10 go out on the next
    // pass.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// One read of up to `max` bytes; end of stream is core::ErrEndOfStream.
core::Result<size_t> readOnce(int fd, char* buf, size_t max, Clock::time_point deadline) {
  for (;;) {
    if (auto w = waitFd(fd, POLLIN, deadline, "read"); !w) return core::Fail(w.error());
    ssize_t n = recv(fd, buf, max, 0);
    // A socket reported ready can still have nothing to read, so EAGAIN leads back to the wait
    // under the same deadline.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return core::Failf("read: {}", strerror(errno));
    if (n == 0) return core::Fail(core::ErrEndOfStream());
    return static_cast<size_t>(n);
  }
}

// Gathers exactly `len` bytes over as many reads as it takes. A stream that ends before the first
// byte keeps its end-of-stream error; one that ends partway, say after 1 of 2 bytes, becomes
// "unexpected EOF".
core::Result<void> readFull(int fd, char* buf, size_t len, Clock::time_point deadline) {
  size_t got = 0;
  while (got < len) {
    auto n = readOnce(fd, buf + got, len - got, deadline);
    if (!n) {
      if (got > 0 && core::Is(n.error(), core::ErrKind::kEndOfStream)) {
        return core::Failf("unexpected EOF");
      }
      return core::Fail(n.error());
    }
    got += *n;
  }
  return {};
}

// Tries the resolved addresses in turn and returns the first connected socket, which the caller
// must close. If none connects, the error carries the reason of the last attempt; `addr` is used
// for that text alone.
core::Result<int> dialTCP(const std::string& host, int64_t port, Clock::time_point deadline,
                       const std::string& addr) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return core::Failf("dial tcp {}: lookup {}: {}", addr, host, gai_strerror(rc));
  }
  std::string last = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once and waitFd can bound the wait; close-on-exec
    // keeps the socket out of programs the process starts.
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = strerror(errno);
      continue;
    }
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      freeaddrinfo(res);
      return fd;
    }
    if (errno != EINPROGRESS) {
      last = fmt::format("connect: {}", strerror(errno));
      close(fd);
      continue;
    }
    if (auto w = waitFd(fd, POLLOUT, deadline, "connect"); !w) {
      last = w.error().Text();
      close(fd);
      // The deadline covers all addresses together, so once it has passed, or a stop was asked
      // for, trying the next one is pointless.
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // A socket becomes writable when connect fails as well, so the outcome has to be read from
    // SO_ERROR: 0 is connected, anything else is the reason.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) {
      freeaddrinfo(res);
      return fd;
    }
    last = fmt::format("connect: {}", strerror(err));
    close(fd);
  }
  freeaddrinfo(res);
  return core::Failf("dial tcp {}: {}", addr, common::ToLower(last));
}

}  // namespace

// Any first bytes of an answer pass; their content is not looked at. A proxy that refuses the
// CONNECT or demands a login is therefore still alive here, unlike in httpTunnel.
core::Result<void> httpConnectProbe(int fd, const model::Upstream& u,
                                    std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::string auth;
  if (!u.Username.empty()) auth = proxyproto::http::BasicAuthValue(u.Username, u.Password);
  (void)writeAll(fd, proxyproto::http::ConnectRequest(kProbeTarget, auth), deadline);
  char buf[64];
  auto n = readOnce(fd, buf, sizeof buf, deadline);
  if (!n) return core::Fail(n.error());
  return {};
}

namespace {

// The SOCKS5 greeting and, when the proxy asks for it, the login. True once
// the proxy accepts the client; false when it asks for a login and none is
// configured. The login is checked before anything is sent.
core::Result<bool> socks5Greet(int fd, const model::Upstream& u, Clock::time_point deadline) {
  namespace s5 = proxyproto::socks5;
  const bool auth = !u.Username.empty();
  // Built ahead of the greeting, so credentials that cannot be encoded fail before the proxy has
  // received anything.
  auto login = auth ? s5::ClientUserPass(u.Username, u.Password) : core::Result<std::string>();
  if (!login) return core::Fail(login.error());
  (void)writeAll(fd, s5::ClientGreeting(auth ? s5::kMethodUserPass : s5::kMethodNone), deadline);
  char rep[2];
  if (auto r = readFull(fd, rep, 2, deadline); !r) return core::Fail(r.error());
  auto method = s5::ParseMethodReply({rep, 2}).value;
  if (method.version != s5::kVersion) return core::Failf("bad socks5 version {}", method.version);
  if (method.method == s5::kMethodRejected) return core::Failf("socks5 no acceptable method");
  // Any other method that is not the rejection ends the greeting without a login, even if one is
  // configured.
  if (method.method != s5::kMethodUserPass) return true;
  if (!auth) return false;
  (void)writeAll(fd, *login, deadline);
  if (auto r = readFull(fd, rep, 2, deadline); !r) return core::Fail(r.error());
  if (s5::ParseUserPassStatus({rep, 2}).value != 0) return core::Failf("socks5 auth failed");
  return true;
}

}  // namespace

// A proxy that answers the greeting is alive, even one asking for a login
// the record does not have.
core::Result<void> socks5Probe(int fd, const model::Upstream& u, std::chrono::milliseconds limit) {
  if (auto r = socks5Greet(fd, u, Clock::now() + limit); !r) return core::Fail(r.error());
  return {};
}

// Connecting and the exchange have separate limits, both capped by the context's deadline. With
// limits of 3s and 5s a check may take up to 8s after the lookup, but with 4s left in the context
// once connected, the exchange gets 4s.
core::Result<int64_t> CheckUpstream(const core::Context& ctx, const model::Upstream& u,
                                    ProbeLimits limits) {
  // The address as shown in errors; the dial itself resolves the host
  // separately, so IPv6 literals work without brackets.
  const std::string addr = fmt::format("{}:{}", u.Host, u.Port);
  const auto start = Clock::now();
  auto connect_deadline = std::min(start + limits.connect, ctx.deadline);
  auto fd = dialTCP(u.Host, u.Port, connect_deadline, addr);
  if (!fd) return core::Fail(fd.error());
  // From here the socket is closed on every return.
  Fd sock(*fd);
  auto limit = std::min<std::chrono::milliseconds>(
      limits.exchange, std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Remaining()));
  core::Result<void> r;
  if (u.Type == model::kProxyHTTP) {
    r = httpConnectProbe(sock.get(), u, limit);
  } else if (u.Type == model::kProxySOCKS5) {
    r = socks5Probe(sock.get(), u, limit);
  }
  if (!r) return core::Fail(r.error());
  // Counted from before the lookup, so the figure includes name resolution, connecting and the
  // exchange.
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

namespace {

// Reads until `parse` is done or fails, up to `max` bytes.
template <class ParseFn>
auto readMessage(int fd, size_t max, Clock::time_point deadline, ParseFn parse)
    -> core::Result<decltype(parse(std::string_view{}).value)> {
  std::string buf;
  char chunk[512];
  for (;;) {
    // The whole buffer is parsed again after each read, so the parser needs no memory of earlier
    // calls, and an answer split over several packets is handled like one that came at once.
    auto p = parse(std::string_view(buf));
    if (p.status == proxyproto::Parse::kDone) return p.value;
    if (p.status == proxyproto::Parse::kError) return core::Failf("{}", p.error);
    // Tested before a read, so `max` is where reading stops rather than an exact size: with a
    // limit of 300 and 299 bytes held, one more chunk of up to 512 is still taken.
    if (buf.size() >= max) return core::Failf("answer too long");
    auto n = readOnce(fd, chunk, sizeof chunk, deadline);
    if (!n) return core::Fail(n.error());
    buf.append(chunk, *n);
  }
}

// The connect request is built first, so an unusable target fails before any traffic, but it is
// sent only after the greeting and login have succeeded.
core::Result<void> socks5Tunnel(int fd, const model::Upstream& u, const std::string& target,
                                Clock::time_point deadline) {
  namespace s5 = proxyproto::socks5;
  auto connect = s5::BuildConnect(target);
  if (!connect) return core::Fail(connect.error());
  auto greeted = socks5Greet(fd, u, deadline);
  if (!greeted) return core::Fail(greeted.error());
  // The liveness probe accepts this case, but no tunnel can be opened without the login.
  if (!*greeted) return core::Failf("socks5 asks for a login and none is configured");
  if (auto w = writeAll(fd, *connect, deadline); !w) return w;
  auto reply = readMessage(fd, 300, deadline, s5::ParseConnectReply);
  if (!reply) return core::Fail(reply.error());
  if (reply->rep != 0) return core::Failf("socks5 connect to {} refused (reply {})", target, reply->rep);
  return {};
}

// Waits for a parsed status and not just for bytes: any 2xx means the tunnel is open, while a 407
// or 502 is reported as a failure with its number.
core::Result<void> httpTunnel(int fd, const model::Upstream& u, const std::string& target,
                              Clock::time_point deadline) {
  std::string auth;
  if (!u.Username.empty()) auth = proxyproto::http::BasicAuthValue(u.Username, u.Password);
  if (auto w = writeAll(fd, proxyproto::http::ConnectRequest(target, auth), deadline); !w) return w;
  auto status = readMessage(fd, 16384, deadline, proxyproto::http::ParseResponseStatus);
  if (!status) return core::Fail(status.error());
  if (*status < 200 || *status > 299) {
    return core::Failf("http connect to {} answered {}", target, *status);
  }
  return {};
}

}  // namespace

// Lookup, connect, login and tunnel share one deadline, so a slow connect leaves less for the
// rest: with 10s in all and 7s spent connecting, 3s remain. The time returned ends when the proxy
// confirms the tunnel; nothing is sent through it.
core::Result<int64_t> CheckThrough(const core::Context& ctx, const model::Upstream& u,
                                   const std::string& target, std::chrono::milliseconds timeout) {
  // In place before the dial, so that a stop also ends a connect that is still waiting.
  StopScope stop_scope(ctx.stop);
  const std::string addr = fmt::format("{}:{}", u.Host, u.Port);
  const auto start = Clock::now();
  const auto deadline = std::min(start + timeout, ctx.deadline);
  auto fd = dialTCP(u.Host, u.Port, deadline, addr);
  if (!fd) return core::Fail(fd.error());
  Fd sock(*fd);
  core::Result<void> r;
  if (u.Type == model::kProxyHTTP) {
    r = httpTunnel(sock.get(), u, target, deadline);
  } else if (u.Type == model::kProxySOCKS5) {
    r = socks5Tunnel(sock.get(), u, target, deadline);
  }
  if (!r) return core::Fail(r.error());
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace mihomo
