// HTTPS and WebSocket transport for the panel. Kept to this one file because
// Beast's templates are expensive to compile; handlers see only http.h.
#include "server/https.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <list>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "asio_impl/net_errors.h"
#include "common/log.h"
#include "common/log_limit.h"
#include "common/net.h"
#include "common/text.h"
#include "core/mutex.h"
#include "metrics/instruments.h"
#include "server/login_lane.h"
#include "server/util.h"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using Stream = beast::ssl_stream<beast::tcp_stream>;

constexpr size_t kLoginBodyLimit = 4096;  // user name and password in JSON
constexpr int kLoginQueue = 8;            // logins waiting or running (~0.2 s each)
constexpr size_t kTrimAfter = 1u << 20;

// How a panel session may end without anything being wrong. Every other
// failure is logged with its cause.
bool harmlessSessionEnd(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted ||     // shutdown (or a deadline) closed it
         ec == beast::error::timeout ||              // an idle or silent client ran out of time
         ec == http::error::end_of_stream ||         // the client closed between requests
         ec == asio::error::eof ||                   // the client closed the connection
         ec == asio::ssl::error::stream_truncated ||  // closed without close_notify, as many do
         ec == asio::error::connection_reset ||      // the client went away mid-exchange
         ec == asio::error::broken_pipe;             // the same, seen by a write
}

// A live feed may also end by the client's closing handshake.
bool harmlessFeedEnd(const boost::system::error_code& ec) {
  return harmlessSessionEnd(ec) || ec == websocket::error::closed;
}

struct HttpsServer::Impl {
  const Api& api;
  ServerOptions opts;
  asio::io_context ioc;
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  asio::thread_pool pool;
  // Logins, one at a time on their own thread (see login_lane.h).
  LoginLane login_lane{kLoginQueue};
  std::vector<std::thread> threads;
  std::stop_source stop;
  std::atomic<bool> stopping{false};
  std::atomic<int> active{0};  // connections alive

  // Failures of sessions and of feeds, each logged with its cause; a burst a
  // minute at most, so a scanner cannot flood the log, and the rest counted.
  common::LogLimiter session_log{10, std::chrono::seconds(60)};
  common::LogLimiter feed_log{10, std::chrono::seconds(60)};
  void fail(const std::string& remote, const boost::system::error_code& ec, std::string_view what);
  void failFeed(const std::string& remote, const boost::system::error_code& ec,
                std::string_view what);
  void failFeed(const std::string& remote, std::string_view what, const std::string& cause);

  // Connections waiting for a request (or a feed), closed at shutdown.
  core::Mutex mu;
  std::list<beast::tcp_stream*> idle QL_GUARDED_BY(mu);
  std::list<beast::tcp_stream*> all QL_GUARDED_BY(mu);
  bool shut QL_GUARDED_BY(mu) = false;

  Impl(const Api& a, ServerOptions o)
      : api(a),
        opts(std::move(o)),
        pool(static_cast<size_t>(std::max(1, opts.pool_threads))) {}

  // Cancels the sockets of the idle connections (or closes those of all
  // connections), each on its own strand.
  void forEach(bool idle_only, bool close) QL_EXCLUDES(mu) {
    core::MutexLock lk(mu);
    for (auto* t : idle_only ? idle : all) {
      asio::post(t->get_executor(), [this, t, close] {
        core::MutexLock lk2(mu);
        if (std::find(all.begin(), all.end(), t) == all.end()) return;
        boost::system::error_code ec;
        if (close) {
          t->socket().close(ec);
        } else {
          t->socket().cancel(ec);
        }
      });
    }
  }

  // One connection's transport and its places in the lists above; lives as
  // long as its session coroutine.
  struct Conn {
    Conn(Impl& s, tcp::socket sock, std::string remote_addr);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    Impl& srv;
    Stream stream;
    beast::tcp_stream& low;
    std::string remote;  // "host:port", empty when the socket could not say
    beast::flat_buffer buf;
    bool tracked = false;
    std::list<beast::tcp_stream*>::iterator all_it;
    std::list<beast::tcp_stream*>::iterator idle_it;
  };

  // A request as read off a connection, ready to serve unless `outcome` says
  // it cannot be.
  struct Incoming {
    enum Outcome { kClose, kHeaderTooLarge, kBodyTooLarge, kReady } outcome = kClose;
    unsigned version = 11;
    Request r;
    Api::Plan plan;
    bool has_body = false;  // declared by the headers, read or not
    http::request<http::string_body> req;
  };
  // What a connection does after a request was answered.
  enum class After { kNext, kClose, kFeedEnded };

  awaitable<void> acceptLoop();
  awaitable<void> session(tcp::socket sock);
  // The peer's "host:port" (empty when unknown), or nullopt when the allow
  // list refuses it; the socket is then closed.
  std::optional<std::string> admit(tcp::socket& sock);
  // Registers the connection so shutdown can close it; false once shut.
  bool track(Conn& c) QL_EXCLUDES(mu);
  // Waiting for a peer (handshake, next request): shutdown may cancel it.
  void markIdle(Conn& c, bool on) QL_EXCLUDES(mu);
  awaitable<Incoming> readRequest(Conn& c);
  awaitable<After> serveRequest(Conn& c, Incoming& in);
  // Writes a final answer to a request that is not served; false when the
  // write failed.
  awaitable<bool> refuse(Conn& c, Response w, unsigned version);
  // Reads and drops up to `limit` bytes a client is still sending, for at
  // most a second.
  awaitable<void> drain(Conn& c, size_t limit);
  // Why a feed route cannot become a WebSocket on this request, or nullopt.
  static std::optional<Response> upgradeRefusal(const Incoming& in);
  awaitable<Response> run(const Api::Plan& plan, Request& r);
  awaitable<void> serveFeed(Stream& stream, const std::string& remote,
                            http::request<http::string_body> req, WSFeed feed);
};

namespace {

Response callSafely(const Handler& h, Request& r) {
  try {
    return h(r);
  } catch (const std::exception& e) {
    common::Logf("server: internal error: handler threw: {}", e.what());
  } catch (...) {
    common::Logf("server: internal error: handler threw");
  }
  Response w;
  w.status = 500;
  w.Set("Content-Type", "application/json");
  w.body = "{\"error\":\"internal server error\"}\n";
  return w;
}

Response plain(int status, std::string body) {
  Response w;
  w.status = status;
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.body = std::move(body);
  return w;
}

// RFC 7231 date for the Date header.
std::string httpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The host part of an Origin URL ("https://h:1/x" -> "h:1").
std::string originHost(std::string_view origin) {
  auto p = origin.find("://");
  if (p == std::string_view::npos) return std::string(origin);
  origin.remove_prefix(p + 3);
  return std::string(origin.substr(0, origin.find('/')));
}

template <class Body>
void toResponse(Response& in, bool head, unsigned version, bool keep_alive,
                http::response<Body>& out) {
  out.version(version);
  out.result(static_cast<unsigned>(in.status));
  metrics::Global().CountResponse(in.status);
  for (const auto& [k, v] : in.headers) out.insert(k, v);
  out.set(http::field::date, httpDate());
  out.keep_alive(keep_alive);
  bool no_body = in.status == 204 || in.status == 304 || (in.status >= 100 && in.status < 200);
  if (head) {
    out.content_length(in.body.size());
  } else if (!no_body) {
    out.body() = std::move(in.body);
    out.prepare_payload();
  }
}

}  // namespace

core::Result<std::unique_ptr<HttpsServer>> HttpsServer::Start(const Api& api, ServerOptions opts) {
  auto impl = std::make_unique<Impl>(api, std::move(opts));
  boost::system::error_code ec;
  impl->ssl.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1);
  impl->ssl.use_certificate_chain_file(impl->opts.cert_file, ec);
  if (ec) return core::Failf("tls: load certificate {}: {}", impl->opts.cert_file, ec.message());
  impl->ssl.use_private_key_file(impl->opts.key_file, asio::ssl::context::pem, ec);
  if (ec) return core::Failf("tls: load key {}: {}", impl->opts.key_file, ec.message());

  auto hp = common::SplitHostPort(impl->opts.listen);
  if (!hp) return core::Failf("listen {}: {}", impl->opts.listen, hp.error().Text());
  unsigned long port_num = 0;
  try {
    port_num = hp->port.empty() ? 0 : std::stoul(hp->port);
  } catch (...) {
    port_num = 65536;
  }
  if (port_num > 65535) return core::Failf("listen {}: invalid port", impl->opts.listen);
  tcp::endpoint ep;
  if (hp->host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port_num));
  } else {
    std::string host = hp->host == "localhost" ? "127.0.0.1" : hp->host;
    auto addr = asio::ip::make_address(host, ec);
    if (ec) return core::Failf("listen {}: invalid address {}", impl->opts.listen, host);
    ep = tcp::endpoint(addr, static_cast<uint16_t>(port_num));
  }
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec && ep.address().is_v6()) impl->acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::Failf("listen tcp {}: {}", impl->opts.listen, ec.message());

  asio::co_spawn(impl->ioc, impl->acceptLoop(), asio::detached);
  for (int i = 0; i < std::max(1, impl->opts.io_threads); i++) {
    impl->threads.emplace_back([p = impl.get()] { p->ioc.run(); });
  }
  return std::unique_ptr<HttpsServer>(new HttpsServer(std::move(impl)));
}

HttpsServer::HttpsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpsServer::~HttpsServer() { Shutdown(std::chrono::milliseconds(0)); }

uint16_t HttpsServer::Port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void HttpsServer::Shutdown(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  if (s.threads.empty()) return;
  s.stopping = true;
  s.stop.request_stop();
  asio::post(s.ioc, [&s] {
    boost::system::error_code ec;
    s.acceptor.close(ec);
  });
  s.forEach(true, false);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (s.active.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Whatever is still open now is cut off.
  {
    core::MutexLock lk(s.mu);
    s.shut = true;
  }
  s.forEach(false, true);
  auto hard = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (s.active.load() > 0 && std::chrono::steady_clock::now() < hard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  s.ioc.stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  s.pool.join();
  s.login_lane.Stop();
}

awaitable<void> HttpsServer::Impl::acceptLoop() {
  bool failing = false;
  for (;;) {
    // Each connection gets its own strand, so its reader and writer (and
    // several I/O threads) never touch its state at the same time.
    auto strand = asio::make_strand(ioc);
    auto [ec, sock] = co_await acceptor.async_accept(strand, kTuple);
    if (ec) {
      if (stopping || ec == asio::error::operation_aborted) co_return;
      // Keep serving the others whatever the error; only one that will not
      // pass by itself is worth a line, once per streak.
      if (!failing && !asio_impl::IsTransientAcceptError(ec)) {
        common::Logf("server: accept: {}", ec.message());
      }
      failing = true;
      asio::steady_timer t(ioc, std::chrono::milliseconds(50));
      co_await t.async_wait(kTuple);
      continue;
    }
    failing = false;
    asio::co_spawn(strand, session(std::move(sock)), asio::detached);
  }
}

awaitable<Response> HttpsServer::Impl::run(const Api::Plan& plan, Request& r) {
  const Handler* h = plan.handler;
  switch (plan.exec) {
    case Exec::kInline:
      co_return callSafely(*h, r);
    case Exec::kPool:
    case Exec::kLogin:
      break;
  }
  Request* req = &r;
  auto body = [h, req]() -> awaitable<Response> {
    Response w = callSafely(*h, *req);
    co_return w;
  };
  Response out;
  if (plan.exec == Exec::kLogin) {
    std::string who = loginClient(r, api.env().trusted);
    bool preferred = api.PreferredLogin(r);
    // The lane's thread hands the answer to this connection's strand and
    // wakes the coroutine by cancelling a timer it waits on.
    struct LoginWait {
      explicit LoginWait(const asio::any_io_executor& ex)
          : timer(ex, asio::steady_timer::time_point::max()) {}
      asio::steady_timer timer;
      std::optional<Response> answer;
    };
    auto wait = std::make_shared<LoginWait>(co_await asio::this_coro::executor);
    auto work = [h, req, wait]() -> std::function<void()> {
      return [wait, w = callSafely(*h, *req)]() mutable {
        asio::post(wait->timer.get_executor(), [wait, w = std::move(w)]() mutable {
          wait->answer = std::move(w);
          wait->timer.cancel();
        });
      };
    };
    switch (login_lane.Submit(who, preferred, work)) {
      case LoginLane::Admit::kQueued:
        break;
      case LoginLane::Admit::kInProgress:
        co_return errorResponse(429, ErrCode::kLoginInProgress, "a login from this address is already in progress");
      case LoginLane::Admit::kFull: {
        Response busy = errorResponse(503, ErrCode::kLoginBusy, "too many logins in progress, try again shortly");
        busy.Set("Retry-After", "1");
        co_return busy;
      }
    }
    while (!wait->answer) co_await wait->timer.async_wait(kTuple);
    out = std::move(*wait->answer);
  } else {
    out = co_await asio::co_spawn(pool, body, asio::use_awaitable);
  }
  co_return out;
}

std::optional<std::string> HttpsServer::Impl::admit(tcp::socket& sock) {
  boost::system::error_code ec;
  // Answers go out in several TLS records; without this the last partial
  // segment waits for the peer's delayed ACK (~40 ms).
  sock.set_option(tcp::no_delay(true), ec);
  auto rep = sock.remote_endpoint(ec);
  if (ec) return std::string();
  // Outside the allow list: closed before the TLS handshake, so such a peer
  // costs neither a handshake nor any buffered request.
  auto peer = common::ParseIP(rep.address().to_string());
  if (!peer || !api.AdmitsPeer(*peer)) {
    sock.close(ec);
    return std::nullopt;
  }
  return common::JoinHostPort(rep.address().to_string(), std::to_string(rep.port()));
}

HttpsServer::Impl::Conn::Conn(Impl& s, tcp::socket sock, std::string remote_addr)
    : srv(s),
      stream(std::move(sock), s.ssl),
      low(beast::get_lowest_layer(stream)),
      remote(std::move(remote_addr)) {}

HttpsServer::Impl::Conn::~Conn() {
  if (!tracked) return;
  core::MutexLock lk(srv.mu);
  srv.all.erase(all_it);
}

bool HttpsServer::Impl::track(Conn& c) {
  core::MutexLock lk(mu);
  if (shut) return false;
  c.all_it = all.insert(all.end(), &c.low);
  c.tracked = true;
  return true;
}

void HttpsServer::Impl::markIdle(Conn& c, bool on) {
  core::MutexLock lk(mu);
  if (on) {
    c.idle_it = idle.insert(idle.end(), &c.low);
  } else {
    idle.erase(c.idle_it);
  }
}

awaitable<void> HttpsServer::Impl::drain(Conn& c, size_t limit) {
  c.low.expires_after(std::chrono::seconds(1));
  std::array<char, 16384> sink;
  for (size_t drained = 0; drained < limit;) {
    auto [d_ec, d_n] = co_await c.stream.async_read_some(asio::buffer(sink), kTuple);
    if (d_ec) break;
    drained += d_n;
  }
}

awaitable<HttpsServer::Impl::Incoming> HttpsServer::Impl::readRequest(Conn& c) {
  Incoming in;
  http::request_parser<http::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(opts.body_limit);
  c.low.expires_after(opts.header_timeout);
  markIdle(c, true);
  auto [hdr_ec, hdr_n] = co_await http::async_read_header(c.stream, c.buf, parser, kTuple);
  markIdle(c, false);
  if (hdr_ec == http::error::header_limit) {
    in.outcome = Incoming::kHeaderTooLarge;
    co_return in;
  }
  // A declared length over the limit fails the header read already.
  bool too_big = hdr_ec == http::error::body_limit;
  if (hdr_ec && !too_big) {
    fail(c.remote, hdr_ec, "reading a request");  // a bad request line, say; idle ends are quiet
    co_return in;
  }

  auto& head = parser.get();
  in.version = head.version();
  // The pipeline (allow list, session, route) runs on the headers alone:
  // a request it refuses never gets its body read into memory.
  Request& r = in.r;
  r.method = std::string(head.method_string());
  r.target = std::string(head.target());
  r.remote_addr = c.remote;
  r.stop = stop.get_token();
  for (const auto& f : head) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  if (!too_big) in.plan = api.Prepare(r);
  in.has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
  if (!too_big && !in.plan.done && in.plan.exec == Exec::kLogin &&
      (parser.chunked() || parser.content_length().value_or(0) > kLoginBodyLimit)) {
    too_big = true;  // a login is two short fields
  }
  if (!too_big && !in.plan.done && head[http::field::expect] == "100-continue") {
    http::response<http::empty_body> cont{http::status::continue_, head.version()};
    c.low.expires_after(opts.io_timeout);
    auto [c_ec, c_n] = co_await http::async_write(c.stream, cont, kTuple);
    if (c_ec) {
      fail(c.remote, c_ec, "writing 100 Continue");
      co_return in;
    }
  }
  if (!too_big && !in.plan.done) {
    c.low.expires_after(opts.io_timeout);
    auto [b_ec, b_n] = co_await http::async_read(c.stream, c.buf, parser, kTuple);
    if (b_ec == http::error::body_limit) {
      too_big = true;
    } else if (b_ec) {
      fail(c.remote, b_ec, "reading a request body");
      co_return in;
    }
  }
  if (too_big) {
    in.outcome = Incoming::kBodyTooLarge;
    co_return in;
  }
  in.req = parser.release();
  r.body = std::move(in.req.body());
  in.outcome = Incoming::kReady;
  co_return in;
}

awaitable<bool> HttpsServer::Impl::refuse(Conn& c, Response w, unsigned version) {
  http::response<http::string_body> out;
  toResponse(w, false, version, false, out);
  c.low.expires_after(opts.io_timeout);
  auto [w_ec, w_n] = co_await http::async_write(c.stream, out, kTuple);
  fail(c.remote, w_ec, "writing a refusal");
  co_return !w_ec;
}

std::optional<Response> HttpsServer::Impl::upgradeRefusal(const Incoming& in) {
  const Request& r = in.r;
  if (!websocket::is_upgrade(in.req)) {
    Response answer = plain(426, "websocket upgrade required\n");
    answer.Set("Upgrade", "websocket");
    return answer;
  }
  const auto* origin = r.Header("Origin");
  const std::string host = r.Header("Host") ? *r.Header("Host") : "";
  if (origin != nullptr && !common::EqualFold(originHost(*origin), host)) {
    return plain(403, "request Origin " + common::Quote(*origin) +
                          " is not authorized for Host " + common::Quote(host) + "\n");
  }
  return std::nullopt;
}

awaitable<void> HttpsServer::Impl::session(tcp::socket sock) {
  active++;
  struct Release {
    Impl* s;
    ~Release() { s->active--; }
  } release{this};
  auto remote = admit(sock);
  if (!remote) co_return;
  Conn c(*this, std::move(sock), std::move(*remote));
  if (!track(c)) co_return;

  c.low.expires_after(opts.header_timeout);
  markIdle(c, true);
  auto [hs_ec] = co_await c.stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  markIdle(c, false);
  if (hs_ec) {
    fail(c.remote, hs_ec, "TLS handshake");
    co_return;
  }
  if (stopping) co_return;

  for (;;) {
    Incoming in = co_await readRequest(c);
    if (in.outcome == Incoming::kHeaderTooLarge) {
      co_await refuse(c, plain(431, "431 Request Header Fields Too Large"), 11);
      break;
    }
    if (in.outcome == Incoming::kBodyTooLarge) {
      Response w = errorResponse(413, ErrCode::kBodyTooLarge, "request body too large");
      bool sent = co_await refuse(c, std::move(w), in.version);
      // Swallow a bounded part of the unread body so the client, still
      // sending, gets to read the answer instead of a connection reset.
      if (sent) co_await drain(c, 4u << 20);
      break;
    }
    if (in.outcome != Incoming::kReady) break;
    After after = co_await serveRequest(c, in);
    if (after == After::kFeedEnded) co_return;
    if (after == After::kClose) break;
  }
  c.low.expires_after(std::chrono::seconds(2));
  auto [sd_ec] = co_await c.stream.async_shutdown(kTuple);
  fail(c.remote, sd_ec, "TLS shutdown");
}

awaitable<HttpsServer::Impl::After> HttpsServer::Impl::serveRequest(Conn& c, Incoming& in) {
  Request& r = in.r;
  const size_t body_size = r.body.size();
  // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
  Response resp;
  // A refused request with an unread body cannot keep the connection.
  bool unread_body = false;
  if (in.plan.done) {
    resp = std::move(*in.plan.done);
    unread_body = in.has_body;
  } else {
    resp = co_await run(in.plan, r);
  }
  if (body_size >= kTrimAfter) {
    // Large bodies leave large free blocks behind; hand them back.
    asio::post(pool, [] { malloc_trim(0); });
  }

  if (resp.ws) {
    if (auto refusal = upgradeRefusal(in)) {
      // A refused upgrade still ends the feed, so the route can release
      // whatever it registered for it.
      if (resp.ws->on_end) resp.ws->on_end();
      resp = std::move(*refusal);
    } else {
      WSFeed feed = std::move(*resp.ws);
      co_await serveFeed(c.stream, c.remote, std::move(in.req), std::move(feed));
      co_return After::kFeedEnded;
    }
  }

  bool keep = in.req.keep_alive() && !stopping && !unread_body;
  http::response<http::string_body> out;
  toResponse(resp, r.method == "HEAD", in.req.version(), keep, out);
  c.low.expires_after(opts.io_timeout);
  auto [w_ec, w_n] = co_await http::async_write(c.stream, out, kTuple);
  fail(c.remote, w_ec, "writing a response");
  // Let a client still sending its (refused) body read the answer.
  if (!w_ec && unread_body) co_await drain(c, 256u << 10);
  if (resp.after_write) resp.after_write();
  co_return w_ec || !keep ? After::kClose : After::kNext;
}

void HttpsServer::Impl::fail(const std::string& remote, const boost::system::error_code& ec,
                             std::string_view what) {
  if (!ec || harmlessSessionEnd(ec)) return;
  if (auto n = session_log.Admit()) {
    common::Logf("server: {} failed ({}): {}{}", what, remote, ec.message(),
                 common::SuppressedTail(*n));
  }
}

void HttpsServer::Impl::failFeed(const std::string& remote, const boost::system::error_code& ec,
                                 std::string_view what) {
  if (!ec || harmlessFeedEnd(ec)) return;
  failFeed(remote, what, ec.message());
}

void HttpsServer::Impl::failFeed(const std::string& remote, std::string_view what,
                                 const std::string& cause) {
  if (auto n = feed_log.Admit()) {
    common::Logf("server: feed: {} failed ({}): {}{}", what, remote, cause,
                 common::SuppressedTail(*n));
  }
}

awaitable<void> HttpsServer::Impl::serveFeed(Stream& stream, const std::string& remote,
                                            http::request<http::string_body> req, WSFeed feed) {
  struct End {
    std::function<void()> fn;
    ~End() {
      if (fn) fn();
    }
  } end{std::move(feed.on_end)};

  auto& low = beast::get_lowest_layer(stream);
  low.expires_never();
  websocket::stream<Stream&> ws(stream);
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // Feeds only send; what a client sends is read and dropped, so a large
  // message is refused rather than buffered.
  ws.read_message_max(64 * 1024);
  // Beast answers the handshake itself (101, or 400/426 for a request it
  // refuses); the decorator sees that answer before it is sent, so it is
  // counted like any other.
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    metrics::Global().CountResponse(static_cast<int>(res.result_int()));
  }));
  auto [acc_ec] = co_await ws.async_accept(req, kTuple);
  if (acc_ec) {
    failFeed(remote, acc_ec, "WebSocket accept");
    co_return;
  }

  auto ex = co_await asio::this_coro::executor;
  // Ends when the peer closes or the connection fails; it wakes the writer.
  asio::steady_timer tick(ex);
  asio::steady_timer reader_done(ex, asio::steady_timer::time_point::max());
  bool peer_gone = false;
  std::list<beast::tcp_stream*>::iterator idle_it;
  {
    core::MutexLock lk(mu);
    idle_it = idle.insert(idle.end(), &low);  // shutdown cancels it
  }
  asio::co_spawn(
      ex,
      [&]() -> awaitable<void> {
        beast::flat_buffer b;
        for (;;) {
          auto [e, n] = co_await ws.async_read(b, kTuple);
          if (e) {
            failFeed(remote, e, "reading");  // a message over the limit, say
            break;
          }
          b.clear();
        }
        peer_gone = true;
        tick.cancel();
        reader_done.cancel();
      },
      asio::detached);

  bool write_failed = false;
  while (!peer_gone && !stopping) {
    tick.expires_after(feed.period);
    co_await tick.async_wait(kTuple);
    if (peer_gone || stopping) break;
    const auto* fn = &feed.tick;
    // The message, or why building it failed (the feed then ends).
    using Built = std::pair<std::optional<std::string>, std::string>;
    Built built = co_await asio::co_spawn(pool, [fn]() -> awaitable<Built> {
      Built out;
      try {
        out.first = (*fn)();
      } catch (const std::exception& e) {
        out.second = e.what();
      } catch (...) {
        out.second = "an exception of unknown type";
      }
      co_return out;
    }, asio::use_awaitable);
    if (!built.second.empty()) failFeed(remote, "building a message", built.second);
    std::optional<std::string>& msg = built.first;
    if (!msg || peer_gone) break;
    // A peer that stops reading must not hold the feed forever.
    asio::steady_timer guard(ex, std::chrono::seconds(5));
    guard.async_wait([&low](boost::system::error_code e) {
      if (!e) low.socket().close(e);
    });
    ws.text(true);
    auto [w_ec, w_n] = co_await ws.async_write(asio::buffer(*msg), kTuple);
    guard.cancel();
    if (w_ec) {
      failFeed(remote, w_ec, "writing");
      write_failed = true;
      break;
    }
  }
  {
    core::MutexLock lk(mu);
    idle.erase(idle_it);
  }
  if (!peer_gone && !write_failed) {
    low.expires_after(std::chrono::seconds(5));
    auto [cl_ec] = co_await ws.async_close(
        websocket::close_reason(websocket::close_code::normal, "done"), kTuple);
    failFeed(remote, cl_ec, "closing");
  }
  if (!peer_gone) {
    boost::system::error_code ec;
    low.socket().shutdown(tcp::socket::shutdown_both, ec);
    low.socket().close(ec);
    co_await reader_done.async_wait(kTuple);
  }
}

}  // namespace server
