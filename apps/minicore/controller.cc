// Beast HTTP/WebSocket sessions of the controller: one coroutine per client
// connection; a WebSocket session writes its feed and reads only to notice
// the client leaving.
#include "controller.h"

#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "common/json.h"
#include "common/net.h"
#include "common/text.h"
#include "core.h"
#include "log.h"
#include "net_util.h"

namespace minicore {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;

// Owns the listening socket and the secret. The accept loop and each session take a shared_ptr to
// it, so it lives until the last of them ends; core_ is a plain reference, so the Core has to
// outlive them all.
class Controller : public std::enable_shared_from_this<Controller> {
 public:
  Controller(Core& core, std::string secret) : core_(core), secret_(std::move(secret)), acceptor_(core.Io()) {}
  Task<void> acceptLoop();
  Task<void> Session(tcp::socket s);

  Core& core_;
  std::string secret_;
  tcp::acceptor acceptor_;
};

namespace {

// Makes an asynchronous call return its error code as the first tuple element instead of throwing,
// which is why the loops below test ec after each co_await.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// AppendJSONString writes the quotes as well, so none are added around the text here.
std::string messageJSON(std::string_view text) {
  std::string out = "{\"message\":";
  common::AppendJSONString(out, text);
  out += "}";
  return out;
}

// An empty body, as in the 204 answers, gets no content type. Keep-alive is copied from the
// request, and Session reads it back from the response to decide whether to go on.
Response reply(const Request& req, http::status st, std::string body) {
  Response res(st, req.version());
  res.set(http::field::server, "minicore");
  if (!body.empty()) {
    res.set(http::field::content_type, "application/json");
    res.body() = std::move(body);
  }
  res.keep_alive(req.keep_alive());
  // Has to follow the body, because it derives Content-Length from it.
  res.prepare_payload();
  return res;
}

Response errorReply(const Request& req, http::status st, std::string_view text) {
  return reply(req, st, messageJSON(text));
}

// Percent-decoding; in query strings '+' also stands for a space.
std::string percentDecode(std::string_view s, bool query = true) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two characters after the '%'. A cut-off or non-hex one is kept literally:
    // "a%2" and "%zz" come out unchanged, while "%41" gives "A" and i skips its two digits.
    if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = common::HexDecode(s.substr(i + 1, 2));
      if (hex) {
        out += *hex;
        i += 2;
        continue;
      }
    }
    out.push_back(query && s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

struct Target {
  std::string path;
  std::map<std::string, std::string> query;
};

// The target is cut at '?', '&' and '=' before anything is decoded, so an escaped separator stays
// part of its value: "/a%3Fb?k=x%26y" gives the path "/a?b" and k = "x&y". A key without '=' maps
// to "", and a repeated key keeps its last value.
Target splitTarget(std::string_view t) {
  Target r;
  size_t q = t.find('?');
  r.path = percentDecode(t.substr(0, q), false);
  if (q == std::string_view::npos) return r;
  for (const std::string& kv : common::Split(t.substr(q + 1), '&')) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos) r.query[percentDecode(kv)] = "";
    else r.query[percentDecode(std::string_view(kv).substr(0, eq))] = percentDecode(std::string_view(kv).substr(eq + 1));
  }
  return r;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies. It reads a.size() bytes
// from both sides, so the lengths must be compared first.
bool secretEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool isAuthorized(const Request& req, const Target& t, const std::string& secret, bool ws) {
  if (secret.empty()) return true;
  auto h = req.find(http::field::authorization);
  if (h != req.end()) {
    std::string_view v(h->value().data(), h->value().size());
    if (v.starts_with("Bearer ") && secretEqual(v.substr(7), secret)) return true;
  }
  // Browsers cannot set an Authorization header on a WebSocket, so upgrade requests may pass the
  // secret as ?token= instead; plain requests may not. The token has been through query decoding,
  // so a '+' in the secret must be sent as %2B.
  if (ws) {
    auto tok = t.query.find("token");
    if (tok != t.query.end() && secretEqual(tok->second, secret)) return true;
  }
  return false;
}

bool isAbsPath(const std::string& p) { return !p.empty() && p.front() == '/'; }

// A non-empty payload wins over path, and with neither the core's own config_path is read again. A
// path or payload that is not a string counts as absent. Each failure, Apply's included, answers
// 400 with the reason.
Response putConfigs(Core& core, const Request& req) {
  boost::system::error_code ec;
  boost::json::value body = boost::json::parse(req.body(), ec);
  if (ec || !body.is_object()) return errorReply(req, http::status::bad_request, "Body invalid");
  const auto& obj = body.as_object();
  std::string path, payload;
  if (auto* p = obj.if_contains("path"); p && p->is_string()) path = std::string(p->as_string());
  if (auto* p = obj.if_contains("payload"); p && p->is_string()) payload = std::string(p->as_string());
  // A placeholder; both branches below overwrite it or return.
  core::Result<Config> cfg = core::Fail(core::Error(""));
  if (!payload.empty()) {
    cfg = ParseConfig(payload);
  } else {
    if (path.empty()) path = core.Options().config_path;
    if (!isAbsPath(path)) return errorReply(req, http::status::bad_request, "path is not a absolute path");
    // Only files under the home directory may be loaded through the API.
    if (auto in = ResolveProviderPath(core.Options().home_dir, path); !in) {
      return errorReply(req, http::status::bad_request,
                   "path is not subpath of home directory: " + path);
    }
    cfg = LoadConfigFile(path);
  }
  if (!cfg) return errorReply(req, http::status::bad_request, cfg.error().Text());
  // Parsing has finished by now, so a configuration that does not parse never reaches the running
  // core.
  if (auto r = core.Apply(*cfg); !r) return errorReply(req, http::status::bad_request, r.error().Text());
  Logf(LogLevel::kInfo, "configuration applied from {}", payload.empty() ? path : "payload");
  return reply(req, http::status::no_content, "");
}

Response handleRest(Core& core, const Request& req, const Target& t) {
  const std::string& p = t.path;
  if (req.method() == http::verb::get && p == "/version") {
    return reply(req, http::status::ok, std::string("{\"meta\":true,\"version\":\"") + kVersion + "\"}");
  }
  if (req.method() == http::verb::put && p == "/configs") return putConfigs(core, req);
  constexpr std::string_view kProv = "/providers/rules/";
  if (req.method() == http::verb::put && p.starts_with(kProv) && p.size() > kProv.size()) {
    // The path is already percent-decoded, so a provider called "a b" is requested as a%20b, and
    // the name may itself contain slashes.
    std::string name = p.substr(kProv.size());
    auto r = core.ReloadProvider(name);
    if (!r && r.error().Is(core::ErrKind::kNotFound)) {
      return errorReply(req, http::status::not_found, "Resource not found");
    }
    // The provider exists but its reload failed, hence 503 and not 404.
    if (!r) return errorReply(req, http::status::service_unavailable, r.error().Text());
    return reply(req, http::status::no_content, "");
  }
  constexpr std::string_view kConn = "/connections/";
  if (req.method() == http::verb::delete_ && p.starts_with(kConn)) {
    // Unknown ids also answer 204, as the real core does.
    core.Connections().Close(p.substr(kConn.size()));
    return reply(req, http::status::no_content, "");
  }
  if (req.method() == http::verb::get && p == "/connections") {
    return reply(req, http::status::ok, core.Connections().SnapshotJSON());
  }
  return errorReply(req, http::status::not_found, "Resource not found");
}

using WS = websocket::stream<beast::tcp_stream>;

// Beast answers pings and notices a close only while a read is in progress, so one is kept pending
// for the life of the feed. Whatever the client sends is dropped, which keeps the buffer from
// growing.
Task<void> drainReads(WS& ws) {
  beast::flat_buffer b;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(b, kTuple);
    if (ec) co_return;
    b.consume(b.size());
  }
}

// Sends once a second how much the totals grew since the previous message. If the upload total
// goes from 1000 to 1500, the message has "up":500 and "upTotal":1500. The first one leaves after
// a second, as a rate needs two samples.
Task<void> trafficFeed(Core& core, WS& ws) {
  asio::steady_timer t(core.Io());
  uint64_t last_up = core.Connections().UploadTotal(), last_down = core.Connections().DownloadTotal();
  for (;;) {
    t.expires_after(std::chrono::seconds(1));
    auto [tec] = co_await t.async_wait(kTuple);
    if (tec) co_return;
    uint64_t up = core.Connections().UploadTotal(), down = core.Connections().DownloadTotal();
    std::string msg = fmt::format("{{\"up\":{},\"down\":{},\"upTotal\":{},\"downTotal\":{}}}", up - last_up,
                                  down - last_down, up, down);
    last_up = up, last_down = down;
    auto [ec, n] = co_await ws.async_write(asio::buffer(msg), kTuple);
    if (ec) co_return;
  }
}

// Writes first and waits afterwards, so a new client gets a snapshot at once. The interval runs
// from the end of a write, so a slow client delays the next snapshot instead of queueing several.
Task<void> connectionsFeed(Core& core, WS& ws, std::chrono::milliseconds interval) {
  asio::steady_timer t(core.Io());
  for (;;) {
    std::string msg = core.Connections().SnapshotJSON();
    auto [ec, n] = co_await ws.async_write(asio::buffer(msg), kTuple);
    if (ec) co_return;
    t.expires_after(interval);
    auto [tec] = co_await t.async_wait(kTuple);
    if (tec) co_return;
  }
}

}  // namespace

// Serves requests one after another on a connection until it fails, the client declines keep-alive
// or a WebSocket feed takes it over.
Task<void> Controller::Session(tcp::socket sock) {
  auto self = shared_from_this();
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  for (;;) {
    // A parser handles a single message, so each request needs a new one. buf lives outside the
    // loop because it may already hold the start of the next request.
    http::request_parser<http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    // Set again for each request: the limit covers waiting for it, reading it and writing the
    // answer, so an idle keep-alive connection ends after 60 seconds.
    stream.expires_after(std::chrono::seconds(60));
    auto [ec, n] = co_await http::async_read(stream, buf, parser, kTuple);
    if (ec) co_return;
    Request req = parser.release();
    Target t = splitTarget(req.target());
    bool ws = websocket::is_upgrade(req);
    if (!isAuthorized(req, t, secret_, ws)) {
      Response res = errorReply(req, http::status::unauthorized, "Unauthorized");
      co_await http::async_write(stream, res, kTuple);
      if (!req.keep_alive() || ws) co_return;
      continue;
    }
    // An upgrade request for another path falls through to handleRest and gets an ordinary HTTP
    // answer.
    if (ws && (t.path == "/traffic" || t.path == "/connections")) {
      // The 60-second limit would otherwise move into the WebSocket with the stream and cut off a
      // running feed.
      stream.expires_never();
      WS wsock(std::move(stream));
      wsock.text(true);
      auto [aec] = co_await wsock.async_accept(req, kTuple);
      if (aec) co_return;
      if (t.path == "/traffic") {
        // The || ends as soon as either side returns and cancels the other: a client that leaves
        // stops the feed, and a failed write stops the reader. Both use kTuple, so an error is a
        // normal return and not an exception, which || would not count as finished.
        co_await (trafficFeed(core_, wsock) || drainReads(wsock));
      } else {
        int ms = 1000;
        if (auto it = t.query.find("interval"); it != t.query.end()) {
          try {
            ms = std::stoi(it->second);
          } catch (const std::exception&) {
            ms = 1000;
          }
        }
        // Bounds the wait to between 10 ms and one hour, so interval=0 becomes 10. Text that is no
        // number, or one too large for int, has already fallen back to 1000.
        ms = std::clamp(ms, 10, 3600 * 1000);
        co_await (connectionsFeed(core_, wsock, std::chrono::milliseconds(ms)) || drainReads(wsock));
      }
      co_return;
    }
    Response res = handleRest(core_, req, t);
    bool keep = res.keep_alive();
    auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
    if (wec || !keep) co_return;
  }
}

Task<void> Controller::acceptLoop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
    // Closing the acceptor in StopController ends the loop here. Other errors, such as running out
    // of descriptors, may pass, so the loop waits 100 ms and tries again without spinning.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (ec) {
      asio::steady_timer t(core_.Io(), std::chrono::milliseconds(100));
      co_await t.async_wait(kTuple);
      continue;
    }
    asio::co_spawn(core_.Io(), Session(std::move(sock)), asio::detached);
  }
}

core::Result<std::shared_ptr<Controller>> StartController(Core& core, const std::string& addr,
                                                          const std::string& secret) {
  auto hp = common::SplitHostPort(addr);
  if (!hp) return core::Fail(core::Wrap("external-controller " + addr, hp.error()));
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(hp->host.empty() ? "0.0.0.0" : hp->host, ec);
  if (ec) return core::Failf("external-controller {}: host must be an IP address", addr);
  int port = 0;
  try {
    port = std::stoi(hp->port);
  } catch (const std::exception&) {
    // Sends unparsable text into the range test below, so both cases share one message. Port 0 is
    // let through and leaves the choice to the system.
    port = -1;
  }
  if (port < 0 || port > 65535) return core::Failf("external-controller {}: invalid port", addr);
  auto c = std::make_shared<Controller>(core, secret);
  tcp::endpoint ep(ip, static_cast<uint16_t>(port));
  c->acceptor_.open(ep.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so ec keeps the first failure for the
  // single check at the end.
  if (!ec) c->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) c->acceptor_.bind(ep, ec);
  if (!ec) c->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::Fail(NetError("external controller listen " + addr, ec));
  asio::co_spawn(core.Io(), c->acceptLoop(), asio::detached);
  return c;
}

// Stops accepting only; sessions already running are not touched and end by themselves.
void StopController(Controller& c) {
  boost::system::error_code ignored;
  c.acceptor_.close(ignored);
}


}  // namespace minicore
