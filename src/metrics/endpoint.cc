/*
 * Answers HTTP scrapes of the metrics page from one background thread built around poll. Start
 * binds the listener and launches the thread; serve accepts clients and calls step for a
 * connection whenever poll reports something on it. step collects the request head, answer turns
 * it into a response after asking Decide about access, and drain writes it out over as many rounds
 * as the socket needs. The loop alone owns the connections, so they need no lock. Stop wakes the
 * loop through a pipe and joins the thread before it closes the listener and the pipe.
 */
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
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "common/net.h"
#include "common/text.h"
#include "metrics/exposition.h"

namespace metrics {
namespace {

// Bounds what one client can make the endpoint buffer. The check runs after each read of up to
// 2048 bytes, so a head may reach 10240 bytes before it is refused.
constexpr size_t kMaxHead = 8192;

// extra_headers must hold complete lines, each with its own CRLF: the CRLF after it is the blank
// line that ends the head. length is passed separately so that a HEAD answer can announce a body
// it does not carry.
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
  // Zero-filled, so an address of another family comes out as an empty string.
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
  // With no token configured the Authorization header is not looked at; the address alone decides.
  if (token.empty()) return loopback || listed ? Access::kServe : Access::kForbidden;
  std::string_view a = common::TrimSpace(authorization);
  constexpr std::string_view kScheme = "bearer ";
  // At least one character must follow the scheme, which also keeps both substr calls in range.
  // "Bearer abc" has 10 characters against the scheme's 7 and leaves "abc"; a bare "Bearer " is
  // trimmed to 6 and is refused here.
  if (a.size() <= kScheme.size() || !common::EqualFold(a.substr(0, kScheme.size()), kScheme)) {
    return Access::kUnauthorized;
  }
  std::string_view given = common::TrimSpace(a.substr(kScheme.size()));
  // CRYPTO_memcmp reads token.size() bytes from both sides, so the lengths must be equal first.
  // Its running time does not depend on where the bytes differ.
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
  // AI_PASSIVE with a null host yields the wildcard addresses, which is how ":9464" listens on all
  // interfaces. AI_NUMERICSERV accepts only a numeric port, not a service name.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string host = hp->host;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), hp->port.c_str(), &hints, &res);
      rc != 0) {
    return core::Failf("metrics: listen {}: {}", opts.listen, gai_strerror(rc));
  }
  // opts is moved from here on, so later messages read ep->opts_. From this point an early return
  // also runs the destructor, which closes whatever the object holds.
  std::unique_ptr<Endpoint> ep(new Endpoint(std::move(opts)));
  int last_err = 0;
  // The first address that both binds and listens wins. When none does, the error of the last
  // attempt is reported.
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
  // Asks the kernel for the bound port, since listening on port 0 lets it choose one.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(ep->listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    ep->port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(ss).sin6_port
                                               : reinterpret_cast<sockaddr_in&>(ss).sin_port);
  }
  if (::pipe2(ep->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(ep->listen_fd_);
    // Stops the destructor from closing the same descriptor number a second time.
    ep->listen_fd_ = -1;
    return core::Failf("metrics: pipe: {}", std::strerror(err));
  }
  // The thread keeps a raw pointer. That holds because the object lives on the heap, so moving the
  // unique_ptr leaves it in place, and the destructor joins the thread. Everything serve reads
  // must be set before this line.
  ep->thread_ = std::thread([p = ep.get()] { p->serve(); });
  return ep;
}

Endpoint::~Endpoint() { Stop(); }

// Join comes before close: otherwise the loop could poll a descriptor number the process has
// already reused. A second call finds no joinable thread and only -1 descriptors, so it does
// nothing.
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

// Each open connection: its request head as it arrives, then the answer as
// it drains. The page is shared by the connections that asked for it, so a
// slow reader never holds the next scrape's page.
struct Endpoint::Conn {
  int fd = -1;
  std::string peer_ip;
  // Set once at accept and not extended, so it covers reading the request and sending the answer
  // together.
  std::chrono::steady_clock::time_point deadline;
  std::string head;                         // what the client sent so far
  std::string out;                          // the answer's head (or a whole short answer)
  std::shared_ptr<const std::string> body;  // the page, for a GET that passed
  size_t sent = 0;                          // bytes of out + body written
  bool answering = false;
};

namespace {

// Writes what is left of the answer; true once all of it is out or the
// client is gone, false while it waits for room.
bool drain(int fd, std::string_view head, const std::string* body, size_t& sent) {
  // sent counts across head and body as if they were one string: with a 120-byte head, sent = 200
  // means the body continues at offset 80.
  const size_t total = head.size() + (body ? body->size() : 0);
  while (sent < total) {
    std::string_view part = sent < head.size() ? head.substr(sent)
                                               : std::string_view(*body).substr(sent - head.size());
    // MSG_MORE lets the kernel hold the head back and send it together with the start of the body.
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of SIGPIPE.
    const int more = sent < head.size() && body && !body->empty() ? MSG_MORE : 0;
    ssize_t n = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL | more);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    return true;
  }
  return true;
}

}  // namespace

void Endpoint::serve() {
  std::vector<Conn> conns;
  std::vector<pollfd> fds;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // Drop connections past their deadline: a silent or stalled client.
    for (size_t i = 0; i < conns.size();) {
      if (conns[i].deadline <= now) {
        ::close(conns[i].fd);
        // The last connection fills the gap, so i stays put and the moved one is checked next.
        conns[i] = std::move(conns.back());
        conns.pop_back();
      } else {
        ++i;
      }
    }
    fds.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    // At the cap the listener waits in its backlog until a connection ends.
    fds.push_back({conns.size() < kMaxConns ? listen_fd_ : -1, POLLIN, 0});
    int timeout = -1;
    for (const Conn& c : conns) {
      fds.push_back({c.fd, static_cast<short>(c.answering ? POLLOUT : POLLIN), 0});
      // Adding 1 rounds up: 0.4 ms left would truncate to 0 and make poll spin until the deadline,
      // while 1 ms sleeps past it.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count() + 1;
      if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[0].revents & POLLIN)) break;
    // Connections first: their slots are fixed until the list changes below.
    std::vector<size_t> done;
    for (size_t i = 0; i < conns.size(); ++i) {
      // Slots 0 and 1 are the pipe and the listener, hence the offset of 2. Errors and hang-ups
      // show up here without being requested, and step then meets them in recv or send.
      if (fds[i + 2].revents == 0) continue;
      if (step(conns[i])) done.push_back(i);
    }
    // Highest index first, so the element moved in from the back is not itself waiting for
    // removal. With four connections and 1 and 3 done, 3 is popped, then 2 moves into slot 1.
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      ::close(conns[*it].fd);
      conns[*it] = std::move(conns.back());
      conns.pop_back();
    }
    // poll ignores a descriptor of -1 and reports no events for it, so nothing is accepted at the
    // cap.
    if (fds[1].revents & POLLIN) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        Conn c;
        c.fd = fd;
        c.peer_ip = peerIP(ss);
        c.deadline = std::chrono::steady_clock::now() + opts_.request_deadline;
        conns.push_back(std::move(c));
      } else if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
        // Out of descriptors and the like: wait a little instead of spinning.
        pollfd w{wake_[0], POLLIN, 0};
        ::poll(&w, 1, 100);
      }
    }
  }
  for (Conn& c : conns) ::close(c.fd);
}

bool Endpoint::step(Conn& c) {
  if (c.answering) return drain(c.fd, c.out, c.body.get(), c.sent);
  char buf[2048];
  for (;;) {
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      c.head.append(buf, static_cast<size_t>(n));
      // Searches the whole head, because the blank line may be split between two reads.
      size_t end = c.head.find("\r\n\r\n");
      if (end == std::string::npos ? c.head.size() > kMaxHead : end > kMaxHead) {
        c.out = response(431, "Request Header Fields Too Large", "text/plain",
                         "request head too large\n");
      } else if (end == std::string::npos) {
        continue;
      } else {
        // Drops the blank line and whatever followed it, so the last header is left without a
        // CRLF; the loop in answer allows for that.
        c.head.resize(end);
        answer(c);
      }
      c.answering = true;
      c.head.clear();
      c.head.shrink_to_fit();
      return drain(c.fd, c.out, c.body.get(), c.sent);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    return true;  // closed before asking, or an error
  }
}

void Endpoint::answer(Conn& c) {
  // Request line and the one header we need.
  std::string_view h(c.head);
  std::string_view line = h.substr(0, h.find("\r\n"));
  auto sp1 = line.find(' ');
  // For "GET /metrics HTTP/1.1" the spaces are at 3 and 12, giving an 8-character target. A line
  // with fewer than two spaces gets 400.
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) {
    c.out = response(400, "Bad Request", "text/plain", "bad request\n");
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
      // If the header is repeated, the last one counts.
      authorization = common::TrimSpace(field.substr(colon + 1));
    }
  }

  auto ip = common::ParseIP(c.peer_ip);
  const bool loopback = ip && ip->IsLoopback();
  // A callback that is not set has a default: no allowed lets every address through, no listed
  // lists none, and no token means none is configured.
  const bool allowed = !opts_.allowed || opts_.allowed(c.peer_ip);
  const bool listed = opts_.listed && opts_.listed(c.peer_ip);
  core::Result<std::string> token = opts_.token ? opts_.token() : std::string();
  if (!token) {
    common::Logf("metrics: {}", token.error().Text());
    c.out = response(503, "Service Unavailable", "text/plain", "metrics token unreadable\n");
    return;
  }
  // Access is settled before path and method, so a refused client cannot tell which paths exist.
  switch (Decide(authorization, *token, allowed, listed, loopback)) {
    case Access::kForbidden:
      c.out = response(403, "Forbidden", "text/plain", "forbidden\n");
      return;
    case Access::kUnauthorized:
      c.out = response(401, "Unauthorized", "text/plain", "unauthorized\n",
                       "WWW-Authenticate: Bearer realm=\"quenlar metrics\"\r\n");
      return;
    case Access::kServe:
      break;
  }
  if (path != "/metrics") {
    c.out = response(404, "Not Found", "text/plain", "not found\n");
    return;
  }
  if (method != "GET" && method != "HEAD") {
    c.out = response(405, "Method Not Allowed", "text/plain", "method not allowed\n",
                     "Allow: GET, HEAD\r\n");
    return;
  }
  // The last page's buffer is reused when no connection still sends it.
  std::string buf;
  // A count of 1 means only page_ holds the buffer. Connections take and drop their shares on this
  // same thread, so the count cannot change before the move.
  if (page_ && page_.use_count() == 1) buf = std::move(*page_);
  page_.reset();
  if (opts_.render) buf = opts_.render(std::move(buf));
  page_ = std::make_shared<std::string>(std::move(buf));
  c.out = responseHead(200, "OK", kContentType, page_->size());
  // HEAD still renders the page to announce its length, but leaves body null, so drain sends only
  // the head.
  if (method != "HEAD") c.body = page_;
}

}  // namespace metrics
