#include "metrics/endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/log.h"
#include "common/net.h"
#include "common/text.h"
#include "metrics/exposition.h"

namespace metrics {
namespace {

constexpr size_t kMaxHead = 8192;

// Writes all of `data` before the deadline; false when the client went away
// or was too slow.
bool writeAll(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline,
              int flags = 0) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | flags);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

std::string responseHead(int status, std::string_view reason, std::string_view content_type,
                         size_t length, std::string_view extra_headers = {}) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n",
      status, reason, content_type, length, extra_headers);
}

std::string response(int status, std::string_view reason, std::string_view content_type,
                     std::string_view body, std::string_view extra_headers = {}) {
  return responseHead(status, reason, content_type, body.size(), extra_headers).append(body);
}

std::string peerIP(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, buf, sizeof buf);
  }
  return buf;
}

}  // namespace

Access Decide(std::string_view authorization, const std::string& token, bool allowed, bool listed,
              bool loopback) {
  if (!allowed) return Access::kForbidden;
  if (token.empty()) return loopback || listed ? Access::kServe : Access::kForbidden;
  std::string_view a = common::TrimSpace(authorization);
  constexpr std::string_view kScheme = "bearer ";
  if (a.size() <= kScheme.size() || !common::EqualFold(a.substr(0, kScheme.size()), kScheme)) {
    return Access::kUnauthorized;
  }
  std::string_view given = common::TrimSpace(a.substr(kScheme.size()));
  if (given.size() != token.size() || CRYPTO_memcmp(given.data(), token.data(), token.size()) != 0) {
    return Access::kUnauthorized;
  }
  return Access::kServe;
}

core::Result<std::unique_ptr<Endpoint>> Endpoint::Start(EndpointOptions opts) {
  auto hp = common::SplitHostPort(opts.listen);
  if (!hp) return core::Fail(core::Wrap(fmt::format("metrics: listen {}", opts.listen), hp.error()));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string host = hp->host;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), hp->port.c_str(), &hints, &res);
      rc != 0) {
    return core::Failf("metrics: listen {}: {}", opts.listen, gai_strerror(rc));
  }
  std::unique_ptr<Endpoint> ep(new Endpoint(std::move(opts)));
  int last_err = 0;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 64) == 0) {
      ep->listen_fd_ = fd;
      break;
    }
    last_err = errno;
    ::close(fd);
  }
  freeaddrinfo(res);
  if (ep->listen_fd_ < 0) {
    return core::Failf("metrics: listen {}: {}", ep->opts_.listen, std::strerror(last_err));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(ep->listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    ep->port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(ss).sin6_port
                                               : reinterpret_cast<sockaddr_in&>(ss).sin_port);
  }
  if (::pipe2(ep->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    int err = errno;
    ::close(ep->listen_fd_);
    ep->listen_fd_ = -1;
    return core::Failf("metrics: pipe: {}", std::strerror(err));
  }
  ep->thread_ = std::thread([p = ep.get()] { p->serve(); });
  return ep;
}

Endpoint::~Endpoint() { Stop(); }

void Endpoint::Stop() {
  if (thread_.joinable()) {
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
    thread_.join();
  }
  for (int* fd : {&listen_fd_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void Endpoint::serve() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p[1].revents & POLLIN)) return;
    if (!(p[0].revents & POLLIN)) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Out of descriptors and the like: wait a little instead of spinning.
      if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) ::poll(p + 1, 1, 100);
      continue;
    }
    answer(fd, peerIP(ss));
    ::close(fd);
  }
}

void Endpoint::answer(int fd, const std::string& peer_ip) {
  const auto deadline = std::chrono::steady_clock::now() + opts_.request_deadline;
  std::string head;
  size_t end = std::string::npos;
  char buf[2048];
  while (end == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      head.append(buf, static_cast<size_t>(n));
      end = head.find("\r\n\r\n");
      if (end == std::string::npos ? head.size() > kMaxHead : end > kMaxHead) {
        writeAll(fd, response(431, "Request Header Fields Too Large", "text/plain", "request head too large\n"),
                 deadline);
        return;
      }
      continue;
    }
    if (n == 0) return;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
  }

  // Request line and the one header we need.
  std::string_view h(head.data(), end);
  std::string_view line = h.substr(0, h.find("\r\n"));
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) {
    writeAll(fd, response(400, "Bad Request", "text/plain", "bad request\n"), deadline);
    return;
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view authorization;
  for (size_t pos = h.find("\r\n"); pos != std::string_view::npos;) {
    size_t next = h.find("\r\n", pos + 2);
    std::string_view field = h.substr(pos + 2, next == std::string_view::npos ? next : next - pos - 2);
    pos = next;
    auto colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    if (common::EqualFold(common::TrimSpace(field.substr(0, colon)), "authorization")) {
      authorization = common::TrimSpace(field.substr(colon + 1));
    }
  }

  auto ip = common::ParseIP(peer_ip);
  const bool loopback = ip && ip->IsLoopback();
  const bool allowed = !opts_.allowed || opts_.allowed(peer_ip);
  const bool listed = opts_.listed && opts_.listed(peer_ip);
  core::Result<std::string> token = opts_.token ? opts_.token() : std::string();
  if (!token) {
    common::Logf("metrics: {}", token.error().Text());
    writeAll(fd, response(503, "Service Unavailable", "text/plain", "metrics token unreadable\n"),
             deadline);
    return;
  }
  switch (Decide(authorization, *token, allowed, listed, loopback)) {
    case Access::kForbidden:
      writeAll(fd, response(403, "Forbidden", "text/plain", "forbidden\n"), deadline);
      return;
    case Access::kUnauthorized:
      writeAll(fd,
               response(401, "Unauthorized", "text/plain", "unauthorized\n",
                        "WWW-Authenticate: Bearer realm=\"quenlar metrics\"\r\n"),
               deadline);
      return;
    case Access::kServe:
      break;
  }
  if (path != "/metrics") {
    writeAll(fd, response(404, "Not Found", "text/plain", "not found\n"), deadline);
    return;
  }
  if (method != "GET" && method != "HEAD") {
    writeAll(fd, response(405, "Method Not Allowed", "text/plain", "method not allowed\n",
                          "Allow: GET, HEAD\r\n"),
             deadline);
    return;
  }
  if (opts_.render) page_ = opts_.render(std::move(page_));
  // The head and the page go out as they are: the page is not copied.
  const std::string head_out = responseHead(200, "OK", kContentType, page_.size());
  if (method == "HEAD") {
    writeAll(fd, head_out, deadline);
    return;
  }
  if (writeAll(fd, head_out, deadline, MSG_MORE)) writeAll(fd, page_, deadline);
}

}  // namespace metrics
