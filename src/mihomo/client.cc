// All Beast code of the controller client lives in this one file.
#include "mihomo/client.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stop_token>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/json_read.h"
#include "common/net.h"
#include "common/text.h"

namespace mihomo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Each co_await with this token yields a tuple that starts with the error code instead of
// throwing, so the coroutines below test every failure where it happens.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

Clock::time_point earliest(Clock::time_point a, Clock::time_point b) { return std::min(a, b); }

// A connect failure, worded like the dialer of other HTTP clients so that the
// refused test below recognises it.
core::Error dialError(const std::string& host, const std::string& port,
                      const boost::system::error_code& ec) {
  std::string msg = ec == asio::error::connection_refused ? "connection refused" : ec.message();
  return core::Errorf("dial tcp {}: connect: {}", common::JoinHostPort(host, port), msg);
}

core::Error notRunning(const core::Error& transport) {
  core::Error nr = core::ErrMihomoNotRunning();
  return core::Wrapf(nr, "{}: {}", nr.Text(), transport.Text());
}

// Runs one coroutine on a private event loop in this thread. `cancel` is run
// on the loop when ctx's stop token fires.
template <class R, class MakeCoro, class Cancel>
R runLocal(asio::io_context& ioc, const core::Context& ctx, MakeCoro make, Cancel cancel) {
  // Stays empty until the completion handler has run, which is how the end of this function tells
  // a finished coroutine from an abandoned one.
  std::optional<R> out;
  asio::co_spawn(ioc, make(), [&](std::exception_ptr ep, R r) {
    // An escaped exception arrives here as ep, and r then carries no result. It becomes an
    // ordinary failure, so callers have only the Result to check.
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        out.emplace(core::Fail(core::Errorf("controller client: {}", e.what())));
        return;
      }
    }
    out.emplace(std::move(r));
  });
  // The callback runs on whichever thread requests the stop, and the sockets must not be touched
  // from there, so it only posts `cancel` to the loop. Its destructor waits for a callback in
  // progress, so the references to ioc and cancel stay valid.
  std::stop_callback on_stop(ctx.stop, [&] { asio::post(ioc, cancel); });
  // Blocks the calling thread until no work is left, which normally means that the coroutine has
  // finished.
  ioc.run();
  if (!out) return core::Fail(core::Error("controller client: operation abandoned"));
  return std::move(*out);
}

// Percent-encodes one path segment. Names and ids are ours or the core's and
// never need it, but an odd one must not be able to change the request line.
std::string escapeSegment(std::string_view s) {
  // Only the unreserved URL characters pass unchanged: "a b/c" becomes "a%20b%2Fc", so a slash
  // cannot start a new segment. The loop variable is unsigned so that bytes above 127 format as
  // two hex digits; a two-byte UTF-8 letter becomes two escapes.
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Gives the pages of a large, emptied read buffer back to the system while
// the buffer waits for the next message. A connection list of several
// megabytes arrives once a second and is done with in milliseconds; held in
// between, it would count hundreds of bytes for every open connection. The
// buffer keeps its size, so the next message is read without regrowing.
void releasePages(beast::flat_buffer& buf) {
  constexpr size_t kReleaseFrom = 256 * 1024;
  // Emptying the buffer first moves its start back to the beginning of the allocation, so the
  // prepare below can span the full capacity without reallocating.
  buf.consume(buf.size());
  if (buf.capacity() < kReleaseFrom) return;
  auto space = buf.prepare(buf.capacity());
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<uintptr_t>(space.data());
  // Rounds the start up and the end down to whole pages, because the partial pages at both ends
  // may hold other heap data that madvise would wipe. With 4096-byte pages, a buffer at 4112 of
  // 20000 bytes ends at 24112, and the range released is 8192 to 20480.
  const uintptr_t from = (at + page - 1) & ~(page - 1);
  const uintptr_t to = (at + space.size()) & ~(page - 1);
  // The range stays mapped and reads as zeros when next touched, so the buffer's pointers remain
  // good but its old contents are gone. A failed call only leaves the memory resident, hence no
  // check.
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

}  // namespace

ApiClient::ApiClient(std::string base, std::string secret, ClientLimits limits)
    : base_(std::move(base)), secret_(std::move(secret)), limits_(limits) {
  std::string_view hp = base_;
  if (hp.starts_with("http://")) hp.remove_prefix(7);
  if (auto slash = hp.find('/'); slash != std::string_view::npos) hp = hp.substr(0, slash);
  if (auto split = common::SplitHostPort(hp)) {
    host_ = split->host.empty() ? "127.0.0.1" : split->host;
    port_ = split->port;
  } else {
    host_ = std::string(hp);
    port_ = "80";
  }
}

// Makes one request on a connection and event loop of its own, blocking the caller. An HTTP error
// status is still a successful result here; judging it is left to the callers.
core::Result<HttpResponse> ApiClient::Do(const core::Context& ctx, std::string_view method,
                                         std::string_view target, std::string_view body) const {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  tcp::resolver resolver(ioc);
  auto deadline = earliest(Clock::now() + limits_.request, ctx.deadline);
  bool cancelled = false;

  auto coro = [&]() -> asio::awaitable<core::Result<HttpResponse>> {
    // The limit starts before the name lookup, so time spent there is taken from the connect's
    // share. It cannot reach past the deadline of the whole call.
    stream.expires_at(earliest(Clock::now() + limits_.connect, deadline));
    auto [rec, eps] = co_await resolver.async_resolve(host_, port_, kTok);
    if (rec) co_return core::Fail(core::Errorf("dial tcp {}: lookup: {}",
                                               common::JoinHostPort(host_, port_), rec.message()));
    auto [cec, ep] = co_await stream.async_connect(eps, kTok);
    if (cec) {
      auto err = dialError(host_, port_, cec);
      // Only a refused connection, where the host answered but nothing accepts on the port, is
      // reported as the core not running. Other connect errors keep their dial text.
      if (cec == asio::error::connection_refused) co_return core::Fail(notRunning(err));
      co_return core::Fail(err);
    }
    // Replaces the connect limit, which would otherwise go on to cut off the write and the read.
    stream.expires_at(deadline);
    http::request<http::string_body> req;
    req.method(http::string_to_verb(method));
    req.target(target);
    req.version(11);
    req.set(http::field::host, common::JoinHostPort(host_, port_));
    req.set(http::field::authorization, "Bearer " + secret_);
    req.set(http::field::content_type, "application/json");
    req.body() = std::string(body);
    // Derives the length header from the method and the body, so it has to come after both are
    // set.
    req.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, req, kTok);
    if (wec) co_return core::Fail(core::Errorf("{} {}: {}", method, target, wec.message()));
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // 64 MiB, in place of the library's smaller default for responses. A longer body fails the
    // read.
    parser.body_limit(64u << 20);
    auto [rdec, rn] = co_await http::async_read(stream, buf, parser, kTok);
    if (rdec) co_return core::Fail(core::Errorf("{} {}: {}", method, target, rdec.message()));
    boost::system::error_code ignore;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignore);
    auto res = parser.release();
    co_return HttpResponse{static_cast<int>(res.result_int()), std::move(res.body())};
  };
  // The cancel function runs on the loop, which this same thread drives, so `cancelled` needs no
  // lock or atomic.
  auto r = runLocal<core::Result<HttpResponse>>(ioc, ctx, coro, [&] {
    cancelled = true;
    resolver.cancel();
    stream.cancel();
  });
  // A response that was complete before the cancel took effect is still returned; only a failure
  // is reworded.
  if (!r && cancelled) return core::Fail(core::Errorf("{} {}: context canceled", method, target));
  return r;
}

core::Result<std::string> ApiClient::Version(const core::Context& ctx) const {
  auto r = Do(ctx, "GET", "/version", "");
  if (!r) return core::Fail(r.error());
  std::string version;
  auto parsed = common::ParseJSON(r->body);
  if (!parsed) return core::Fail(core::Wrap("GET /version", parsed.error()));
  if (!parsed->is_object()) return core::Failf("GET /version: answer is not a JSON object");
  // A missing or non-string "version" is no error: the result is then an empty string.
  if (const auto* f = parsed->get_object().if_contains("version"); f && f->is_string()) {
    version = std::string(f->get_string());
  }
  return version;
}

core::Result<void> ApiClient::PutConfigs(const core::Context& ctx, const std::string& path,
                                         bool force) const {
  common::JsonWriter w;
  w.BeginObject();
  w.Key("path");
  w.String(path);
  w.EndObject();
  // The body carries only the path, not the configuration text. Any status from 400 up is a
  // failure, with the answer's body kept in the error.
  auto r = Do(ctx, "PUT", force ? "/configs?force=true" : "/configs", w.str());
  if (!r) return core::Fail(r.error());
  if (r->status >= 400) return core::Failf("PUT /configs: status {}: {}", r->status, r->body);
  return {};
}

core::Result<void> ApiClient::PutProvider(const core::Context& ctx, const std::string& name) const {
  // The name is escaped for the request line only; error texts show it as given.
  auto r = Do(ctx, "PUT", "/providers/rules/" + escapeSegment(name), "{}");
  if (!r) return core::Fail(r.error());
  if (r->status >= 400) {
    return core::Failf("PUT /providers/rules/{}: status {}: {}", name, r->status, r->body);
  }
  return {};
}

core::Result<void> ApiClient::DeleteConnection(const core::Context& ctx,
                                               const std::string& id) const {
  // A 404 counts as a failure like any other status from 400 up, so a caller closing an id that
  // may be gone has to allow for it.
  auto r = Do(ctx, "DELETE", "/connections/" + escapeSegment(id), "");
  if (!r) return core::Fail(r.error());
  if (r->status >= 400) {
    return core::Failf("DELETE /connections/{}: status {}: {}", id, r->status, r->body);
  }
  return {};
}

// Blocks until ctx ends, the connection fails or on_msg returns a failure; it does not reconnect.
// on_msg runs on the calling thread between two reads, so a slow one delays the next message.
core::Result<void> ApiClient::feed(
    const core::Context& ctx, std::string_view path,
    const std::function<core::Result<void>(std::string_view)>& on_msg) const {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  tcp::resolver resolver(ioc);

  auto coro = [&]() -> asio::awaitable<core::Result<void>> {
    auto& low = beast::get_lowest_layer(ws);
    low.expires_at(earliest(Clock::now() + limits_.connect, ctx.deadline));
    auto [rec, eps] = co_await resolver.async_resolve(host_, port_, kTok);
    if (rec) co_return core::Fail(core::Errorf("dial tcp {}: lookup: {}",
                                               common::JoinHostPort(host_, port_), rec.message()));
    auto [cec, ep] = co_await low.async_connect(eps, kTok);
    if (cec) {
      if (cec == asio::error::connection_refused) co_return core::Fail(core::ErrMihomoNotRunning());
      auto err = dialError(host_, port_, cec);
      co_return core::Fail(err);
    }
    low.expires_at(earliest(Clock::now() + limits_.handshake, ctx.deadline));
    // The decorator is applied while the upgrade request is built, so it must be set before the
    // handshake starts.
    ws.set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
      req.set(http::field::authorization, "Bearer " + secret_);
    }));
    websocket::response_type res;
    auto [hec] = co_await ws.async_handshake(res, common::JoinHostPort(host_, port_), path, kTok);
    if (hec) {
      co_return core::Fail(core::Errorf("websocket: bad handshake: {} (status {})", hec.message(),
                                        res.result_int()));
    }
    // A message above this size fails the read, which ends the feed.
    ws.read_message_max(limits_.max_message);
    core::Result<void> result;
    // One buffer for the whole feed: a connection list of several megabytes
    // arrives every second, and regrowing a fresh buffer for each would copy
    // it over and over.
    beast::flat_buffer buf;
    for (;;) {
      // Renewed for each message, so it bounds the silence between messages and not the length of
      // the feed; ctx's own deadline still caps it.
      low.expires_at(earliest(Clock::now() + limits_.feed_message, ctx.deadline));
      buf.consume(buf.size());
      auto [ec, n] = co_await ws.async_read(buf, kTok);
      if (ec) {
        result = core::Fail(core::Errorf("read {}: {}", path, ec.message()));
        break;
      }
      // Ensures kFeedSlack bytes of allocated room behind the text, which WatchConnections
      // promises to its parser. It must precede cdata, since reserve may move the data. Were the
      // slack 64, a 990-byte message in a 1000-byte buffer would have 10 spare and grow to at
      // least 1054.
      if (buf.capacity() - buf.size() < kFeedSlack) buf.reserve(buf.size() + kFeedSlack);
      auto data = buf.cdata();
      std::string_view text(static_cast<const char*>(data.data()), data.size());
      // The text is a view into buf, valid only during this call: releasePages empties the buffer
      // right after, so on_msg must copy what it wants to keep.
      if (auto r = on_msg(text); !r) {
        result = core::Fail(r.error());
        break;
      }
      releasePages(buf);
    }
    // Close at once: the core never reads our frames, a close handshake
    // would only wait.
    boost::system::error_code ignore;
    low.socket().close(ignore);
    co_return result;
  };
  auto r = runLocal<core::Result<void>>(ioc, ctx, coro, [&] {
    resolver.cancel();
    boost::system::error_code ignore;
    // Closing the socket makes a pending connect, handshake or read complete with an error, and
    // the coroutine then returns by its usual failure path.
    beast::get_lowest_layer(ws).socket().close(ignore);
  });
  // Checked before the result, because a cancel shows up there as a read or connect error; an
  // ended ctx is a normal end of the feed.
  if (ctx.Done()) return {};
  return r;
}

core::Result<void> ApiClient::WatchTraffic(const core::Context& ctx,
                                           FeedQueue<TrafficMsg>& q) const {
  return feed(ctx, "/traffic", [&](std::string_view text) -> core::Result<void> {
    auto m = ParseTrafficMsg(text);
    // One message that does not parse ends the whole feed with the parser's error.
    if (!m) return core::Fail(m.error());
    q.Offer(*m);
    return {};
  });
}

core::Result<void> ApiClient::WatchConnections(const core::Context& ctx,
                                               PortAttribution attribution,
                                               FeedQueue<model::ConnSnapshot>& q) const {
  return feed(ctx, "/connections?interval=1000", [&](std::string_view text) -> core::Result<void> {
    // The second argument is the readable size including the slack, which holds only because feed
    // reserved that room behind the text.
    auto m = ParseConnectionEntries(text, text.size() + kFeedSlack, attribution);
    if (!m) return core::Fail(m.error());
    q.Offer(std::move(*m));
    return {};
  });
}

}  // namespace mihomo
