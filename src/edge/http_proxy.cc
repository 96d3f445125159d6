// The HTTP proxy side of an edge connection. Every request a client sends on
// its connection is parsed, authenticated and routed on its own: a kept-alive
// connection may carry requests for many hosts, and each must reach its own
// destination without the client's proxy credentials. The edge follows each
// message's framing (Content-Length, chunked, until close) to know where the
// next request begins, and keeps the connection to the core for the next
// request when it goes to the same host. CONNECT and accepted protocol
// upgrades end the HTTP part: the connection becomes a tunnel for the relay.
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "edge/client_io.h"
#include "edge/self_target.h"
#include "common/text.h"
#include "model/model.h"
#include "proxyproto/http.h"

namespace edge {
namespace {

namespace http = proxyproto::http;
using proxyproto::Parse;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr size_t kReadChunk = 64 * 1024;
// A closing connection first lets the client see the end of the response,
// then reads (and drops) what it may still be sending for this long, so that
// closing with unread input does not reset the connection under a response
// the client has not read yet.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 256 * 1024;

// A response the edge writes itself: the status line, a one-line reason as
// the body, and the end of the connection.
std::string errorResponse(std::string_view status, std::string_view reason) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}\n",
      status, reason.size() + 1, reason);
}

// What the client is told when the core could not give it the destination.
struct Answer {
  std::string_view status;
  std::string_view reason;
};
Answer dialFailureAnswer(const DialFailure& why) {
  if (why.timed_out) return {"504 Gateway Timeout", "the proxy core did not answer in time"};
  switch (why.rep) {
    case 0x02:
      return {"403 Forbidden", "destination not allowed by the gateway's rules"};
    case 0x03:
      return {"502 Bad Gateway", "network unreachable"};
    case 0x05:
      return {"502 Bad Gateway", "connection refused by the destination"};
    case 0x06:
      return {"504 Gateway Timeout", "the destination did not answer in time"};
    case 0x08:
      return {"502 Bad Gateway", "address type not supported"};
    default:
      return {"502 Bad Gateway", "host unreachable"};
  }
}

bool hasToken(const std::string* v, std::string_view token) {
  if (v == nullptr) return false;
  std::string_view rest = *v;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    if (common::EqualFold(common::TrimSpace(rest.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// Whether the client expects the connection to end after this request.
bool clientCloses(const http::RequestHead& req) {
  if (req.proto == "HTTP/1.0") return true;  // its keep-alive dialect is not worth the risk
  return hasToken(req.Get("Connection"), "close") || hasToken(req.Get("Proxy-Connection"), "close");
}

bool upgradeRequested(const http::RequestHead& req) {
  return req.Get("Upgrade") != nullptr && hasToken(req.Get("Connection"), "upgrade");
}

// The response head as the client gets it: unchanged, or, when the edge is
// going to close the connection after it, saying so.
std::string clientResponseHead(std::string_view raw, const http::ResponseHead& resp, bool closing) {
  if (!closing || hasToken(resp.Get("Connection"), "close")) return std::string(raw);
  std::string out = resp.proto;
  out += raw.substr(8, raw.find('\n') - 8 + 1);  // " SSS reason\r\n"
  for (const auto& h : resp.headers) {
    if (common::EqualFold(h.name, "Connection") || common::EqualFold(h.name, "Keep-Alive") ||
        common::EqualFold(h.name, "Proxy-Connection")) {
      continue;
    }
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  return out;
}

// Reads once from `s` onto the end of `buf`; false on end of stream or error.
awaitable<bool> readInto(tcp::socket& s, std::string& buf) {
  size_t old = buf.size();
  buf.resize(old + kReadChunk);
  auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data() + old, kReadChunk), kTuple);
  buf.resize(old + (ec ? 0 : n));
  co_return !ec && n > 0;
}

awaitable<bool> writeAll(tcp::socket& s, std::string_view data) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data.data(), data.size()), kTuple);
  (void)n;
  co_return !ec;
}

// Writes a response of the edge's own (see errorResponse) to `s`. Writes go
// through free functions, each awaited on its own: awaiting a member
// coroutine that took its bytes as a view of a string freed its frame before
// it ran under g++ 12.
awaitable<void> answerError(tcp::socket& s, std::string_view status, std::string_view reason) {
  const std::string response = errorResponse(status, reason);
  co_await writeAll(s, response);
}

bool cancelled(const asio::cancellation_state& st) {
  return st.cancelled() != asio::cancellation_type::none;
}

class HttpSession {
 public:
  HttpSession(EdgeInbound::Impl& im, ListenerEntry& e, ClientIO& io, std::string ip)
      : im_(im), e_(e), io_(io), ip_(std::move(ip)), report_(reportingClosed(im)) {}

  awaitable<Established> Run() {
    for (bool first = true;; first = false) {
      if (!first) {
        io_.deadline.expires_after(im_.opts.http_idle_timeout);
        // Reads grow the buffers by a whole chunk: a kept-alive connection
        // waiting for its next request holds none of that.
        if (io_.buf.empty()) std::string().swap(io_.buf);
        if (core_buf_.empty()) std::string().swap(core_buf_);
      }
      auto head = co_await readHead();
      if (!head) break;
      const http::RequestHead& req = *head;

      auto port = e_.port.load();
      Authenticator auth{im_, e_, *port, ip_, nullptr};
      std::pair<std::string, std::string> creds;
      if (const std::string* v = req.Get("Proxy-Authorization")) creds = http::ParseBasicAuth(*v);
      co_await auth.Prepare();
      if (!auth.Check(creds.first, creds.second, /*challenge=*/true)) {
        co_await io_.Write(http::kResp407);
        break;
      }
      // An admitted client may keep its connection for many requests: only
      // the wait for the first one counts as an unfinished handshake.
      if (first) io_.Finished();
      // Bodies and responses have no deadline, as a relay has none; the next
      // request's wait gets the idle deadline.
      io_.deadline.expires_at(SteadyClock::time_point::max());

      const std::string target = http::DialTarget(req);
      const std::string user = model::PortIdentity(port->PortNumber);
      // The gateway's own ports would loop back into it.
      if (isOwnListener(im_, target)) {
        co_await answerError(io_.sock, "403 Forbidden", "the gateway does not proxy to its own ports");
        break;
      }
      // A kept connection holds its place under the plan from its first
      // request; later ones meet the expiry and the quota again.
      if (e_.plan->Active()) {
        const PlanVerdict v =
            plan_ ? im_.recheckPlan(e_) : im_.admitPlan(e_, ip_, &plan_);
        if (v != PlanVerdict::kAdmit) {
          im_.notePlanRefusal(e_, ip_, v);
          const std::string reason(PlanRefusalText(v));
          co_await answerError(io_.sock, "403 Forbidden", reason);
          break;
        }
      }
      if (req.method == "CONNECT") {
        closeCore();
        auto core = co_await dialOrAnswer(target, user);
        if (!core) break;
        // A failed write ends the relay at once; nothing else to do here.
        co_await io_.Write(http::kResp200);
        Established est{std::move(core->sock), std::move(io_.buf), std::move(core->leftover),
                        target, 0, 0};
        est.plan = std::move(plan_);
        co_return est;
      }
      if (req.scheme != "http" || req.host.empty()) {
        co_await answerError(io_.sock, "400 Bad Request",
                             "a proxy request needs an absolute http:// URL (https goes through CONNECT)");
        break;
      }
      auto framing = http::RequestFraming(req);
      if (framing.status != Parse::kDone) {
        co_await answerError(io_.sock, "400 Bad Request", framing.error);
        break;
      }
      auto outcome = co_await forward(req, framing.value, target, user);
      if (outcome.tunnel) {
        Established est{std::move(core_), std::move(io_.buf), std::move(core_buf_), target,
                        seg_up_, seg_down_};
        est.plan = std::move(plan_);
        core_.reset();
        seg_up_ = seg_down_ = 0;
        co_return est;
      }
      if (!outcome.keep) break;
    }
    closeCore();
    co_await lingeringClose();
    co_return Established{};
  }

 private:
  struct Outcome {
    bool keep = false;    // the client connection serves another request
    bool tunnel = false;  // a protocol upgrade was accepted
  };

  // The next request head, or nullopt when the client is done (end of
  // stream, deadline) or sent something that is not one (answered here).
  awaitable<std::optional<http::RequestHead>> readHead() {
    for (;;) {
      auto r = http::ParseRequestHead(io_.buf);
      if (r.status == Parse::kDone) {
        io_.buf.erase(0, r.consumed);
        co_return std::move(r.value);
      }
      if (r.status == Parse::kError) {
        if (r.error == http::kErrHeadTooLarge) {
          co_await answerError(io_.sock, "431 Request Header Fields Too Large",
                               "the request head is larger than the proxy accepts");
        } else {
          co_await answerError(io_.sock, "400 Bad Request", r.error);
        }
        co_return std::nullopt;
      }
      if (!co_await io_.ReadMore()) co_return std::nullopt;
    }
  }

  // A connection through the core to `target`, or nullopt when there is
  // none; the client has then been told why.
  awaitable<std::optional<CoreConn>> dialOrAnswer(const std::string& target, const std::string& user) {
    DialFailure why;
    auto core = co_await dialMihomo(im_, target, user, &why);
    if (core) co_return std::move(*core);
    reportCoreError(im_, core.error());
    const Answer a = dialFailureAnswer(why);
    co_await answerError(io_.sock, a.status, a.reason);
    co_return std::nullopt;
  }

  // One forwarded request and its response.
  awaitable<Outcome> forward(const http::RequestHead& req, http::Framing framing,
                             const std::string& target, const std::string& user) {
    const std::string head = http::BuildForwardHead(req);
    const bool closing = clientCloses(req);
    for (int attempt = 0;; ++attempt) {
      bool reused = core_ && core_target_ == target && coreReusable();
      if (!reused) {
        closeCore();
        auto core = co_await dialOrAnswer(target, user);
        if (!core) co_return Outcome{};
        core_ = std::move(core->sock);
        core_buf_ = std::move(core->leftover);
        core_target_ = target;
        seg_start_ = SteadyClock::now();
      }
      if (!co_await writeAll(*core_, head)) {
        closeCore();
        if (reused && attempt == 0) continue;  // the kept connection died meanwhile
        co_await answerError(io_.sock, "502 Bad Gateway", "the connection to the destination failed");
        co_return Outcome{};
      }
      seg_up_ += static_cast<int64_t>(head.size());
      Exchange ex{req, closing, framing};
      co_await exchange(ex);
      if (ex.response_bytes == 0 && !ex.client_failed) {
        closeCore();
        // A kept connection the server closed just before our request came:
        // a request without a body is sent again on a fresh one.
        if (reused && attempt == 0 && framing.kind == http::Framing::kNone && ex.uploaded == 0) continue;
        co_await answerError(io_.sock, "502 Bad Gateway",
                             "the destination closed the connection without answering");
        co_return Outcome{};
      }
      if (ex.tunnel) co_return Outcome{false, true};
      const bool keep_core = ex.complete && ex.upload_done && !ex.core_closes;
      if (!keep_core) closeCore();
      co_return Outcome{ex.complete && ex.upload_done && !ex.closing && !ex.client_failed, false};
    }
  }

  // The state two concurrent halves of one request share: the upload of its
  // body and the download of its response.
  struct Exchange {
    const http::RequestHead& req;
    bool closing;  // the client connection ends after this response
    http::Framing framing;
    int64_t uploaded = 0;        // body bytes sent on
    int64_t response_bytes = 0;  // response bytes delivered
    bool upload_done = false;
    bool complete = false;       // the whole response was delivered
    bool core_closes = false;    // the server ends its connection after it
    bool tunnel = false;
    bool client_failed = false;  // the client went away or broke its framing
  };

  // Runs the upload of the body beside the download of the response. The
  // response decides when the exchange is over: an upload still running then
  // is cancelled (its client connection ends); an upload that fails ends the
  // download too.
  awaitable<void> exchange(Exchange& ex) {
    auto exec = co_await asio::this_coro::executor;
    asio::cancellation_signal stop_upload;
    asio::steady_timer upload_over(exec, SteadyClock::time_point::max());
    bool uploading = true;
    asio::co_spawn(exec, upload(ex),
                   asio::bind_cancellation_slot(stop_upload.slot(), [&](std::exception_ptr) {
                     uploading = false;
                     upload_over.cancel();
                     if (ex.client_failed && core_) {
                       boost::system::error_code ec;
                       core_->cancel(ec);  // the download's wait ends too
                     }
                   }));
    co_await download(ex);
    if (uploading) stop_upload.emit(asio::cancellation_type::terminal);
    while (uploading) co_await upload_over.async_wait(kTuple);
  }

  // Sends the request body on.
  awaitable<void> upload(Exchange& ex) {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto state = co_await asio::this_coro::cancellation_state;
    http::BodyScanner scan(ex.framing);
    while (!scan.Complete()) {
      if (io_.buf.empty()) {
        // Awaited on its own: g++ 12 mishandles an awaited temporary inside
        // a condition built with || or &&.
        const bool more = co_await readInto(io_.sock, io_.buf);
        if (!more || cancelled(state)) {
          ex.client_failed = !cancelled(state);
          co_return;
        }
      }
      int64_t n = scan.Feed(io_.buf);
      if (n < 0) {
        ex.client_failed = true;
        co_return;
      }
      auto part = std::string_view(io_.buf).substr(0, static_cast<size_t>(n));
      if (!co_await writeAll(*core_, part)) {
        ex.client_failed = true;  // the server will not take it: end it all
        co_return;
      }
      seg_up_ += n;
      ex.uploaded += n;
      io_.buf.erase(0, static_cast<size_t>(n));
      if (cancelled(state)) co_return;
    }
    ex.upload_done = true;
  }

  // Reads the next response head off the core connection into `resp`; its
  // bytes stay at the front of core_buf_ (`head_len` of them). False when
  // the core ended or sent no HTTP/1.x head (answered here when nothing was
  // delivered yet).
  //
  // Writes to the client go through the free functions writeAll and
  // answerError (see there why).
  awaitable<bool> readResponseHead(Exchange& ex, http::ResponseHead& resp, size_t& head_len) {
    proxyproto::Parsed<http::ResponseHead> r;
    for (;;) {
      r = http::ParseResponseHead(core_buf_);
      if (r.status != Parse::kNeedMore || core_buf_.size() > http::kMaxHead) break;
      const bool more = co_await readInto(*core_, core_buf_);
      if (!more) {
        if (ex.response_bytes > 0 || !core_buf_.empty()) ex.client_failed = true;  // cut short
        co_return false;
      }
    }
    if (r.status != Parse::kDone) {
      if (ex.response_bytes == 0) {
        co_await answerError(io_.sock, "502 Bad Gateway", "the destination's answer is not HTTP/1.x");
        ex.response_bytes = 1;  // answered
      }
      ex.client_failed = true;
      co_return false;
    }
    resp = std::move(r.value);
    head_len = r.consumed;
    co_return true;
  }

  // Delivers a body framed by `f` from the core connection.
  awaitable<void> relayBody(Exchange& ex, http::Framing f) {
    http::BodyScanner scan(f);
    while (!scan.Complete()) {
      if (core_buf_.empty()) {
        const bool more = co_await readInto(*core_, core_buf_);
        if (!more) {
          // The end of a body that runs until close; otherwise cut short.
          ex.complete = f.kind == http::Framing::kUntilClose;
          if (!ex.complete) ex.client_failed = true;
          ex.core_closes = true;
          co_return;
        }
      }
      const int64_t n = scan.Feed(core_buf_);
      if (n < 0) {
        ex.client_failed = true;
        co_return;
      }
      const std::string_view part = std::string_view(core_buf_).substr(0, static_cast<size_t>(n));
      const bool sent = co_await writeAll(io_.sock, part);
      if (!delivered(ex, sent, part.size())) co_return;
      core_buf_.erase(0, static_cast<size_t>(n));
    }
    ex.complete = true;
  }

  // Reads the response (interim answers first) and delivers it.
  awaitable<void> download(Exchange& ex) {
    http::ResponseHead resp;
    size_t head_len = 0;
    for (;;) {
      const bool got = co_await readResponseHead(ex, resp, head_len);
      if (!got) co_return;
      if (resp.status / 100 != 1) break;
      if (resp.status == 101 && !upgradeRequested(ex.req)) {
        co_await answerError(io_.sock, "502 Bad Gateway", "the destination switched protocols unasked");
        ex.response_bytes += 1;
        ex.client_failed = true;
        co_return;
      }
      const std::string_view head = std::string_view(core_buf_).substr(0, head_len);
      const bool sent = co_await writeAll(io_.sock, head);
      if (!delivered(ex, sent, head_len)) co_return;
      core_buf_.erase(0, head_len);
      if (resp.status == 101) {
        // Both sides now speak another protocol: the rest is a tunnel.
        ex.tunnel = true;
        co_return;
      }
    }
    auto framing = http::ResponseFraming(ex.req.method, resp);
    if (framing.status != Parse::kDone) {
      co_await answerError(io_.sock, "502 Bad Gateway", framing.error);
      ex.response_bytes += 1;
      ex.client_failed = true;
      co_return;
    }
    ex.core_closes = hasToken(resp.Get("Connection"), "close") || resp.proto == "HTTP/1.0" ||
                     framing.value.kind == http::Framing::kUntilClose;
    // An answer that comes before the body was all sent (an early refusal)
    // leaves the rest of that body on the client connection: it ends here.
    if (!ex.upload_done) ex.closing = true;
    ex.closing = ex.closing || ex.core_closes;
    const std::string out =
        clientResponseHead(std::string_view(core_buf_).substr(0, head_len), resp, ex.closing);
    core_buf_.erase(0, head_len);
    const bool sent = co_await writeAll(io_.sock, out);
    if (!delivered(ex, sent, out.size())) co_return;
    co_await relayBody(ex, framing.value);
  }

  // Counts what reached the client, or notes that it could not.
  bool delivered(Exchange& ex, bool ok, size_t n) {
    if (!ok) {
      ex.client_failed = true;
      return false;
    }
    ex.response_bytes += static_cast<int64_t>(n);
    seg_down_ += static_cast<int64_t>(n);
    return true;
  }

  // A kept core connection can take the next request when nothing arrived on
  // it since the last response: not its end, nor stray bytes.
  bool coreReusable() {
    if (!core_buf_.empty()) return false;
    char c;
    ssize_t n = ::recv(core_->native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // Ends the connection to the core and reports what went through it.
  void closeCore() {
    if (!core_) return;
    if (report_) {
      ClosedConn c;
      c.port_identity = model::PortIdentity(e_.port.load()->PortNumber);
      c.client = ip_;
      c.target = core_target_;
      c.up = c.new_up = seg_up_;
      c.down = c.new_down = seg_down_;
      c.duration = SteadyClock::now() - seg_start_;
      c.id = im_.opts.on_conn_closed ? im_.next_conn_id.fetch_add(1, std::memory_order_relaxed) : 0;
      boost::system::error_code lec;
      if (auto local = core_->local_endpoint(lec); !lec) c.core_port = local.port();
      im_.opts.on_conn_closed(c);
    }
    boost::system::error_code ec;
    core_->close(ec);
    core_.reset();
    core_buf_.clear();
    core_target_.clear();
    seg_up_ = seg_down_ = 0;
  }

  // Sends the end of stream, then drops what the client still sends until
  // it closes too (bounded in time and bytes).
  awaitable<void> lingeringClose() {
    boost::system::error_code ec;
    io_.sock.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    io_.deadline.expires_after(kLingerTime);
    size_t dropped = 0;
    while (dropped < kLingerBytes) {
      io_.buf.clear();
      if (!co_await io_.ReadMore()) break;
      dropped += io_.buf.size();
    }
    io_.buf.clear();
  }

  EdgeInbound::Impl& im_;
  ListenerEntry& e_;
  ClientIO& io_;
  std::string ip_;
  const bool report_;

  // The connection through the core that the last request used.
  std::optional<tcp::socket> core_;
  std::unique_ptr<PlanTicket> plan_;  // held from the first admitted request
  std::string core_target_;
  std::string core_buf_;  // read from the core, not yet delivered
  SteadyClock::time_point seg_start_;
  int64_t seg_up_ = 0;
  int64_t seg_down_ = 0;
};

}  // namespace

awaitable<Established> handleHTTP(EdgeInbound::Impl& im, ListenerEntry& e, ClientIO& io,
                                  std::string ip) {
  HttpSession session(im, e, io, std::move(ip));
  co_return co_await session.Run();
}

}  // namespace edge
