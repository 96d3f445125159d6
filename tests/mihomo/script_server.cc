/*
 * Serves HTTP and WebSocket on a loopback port from one background thread that runs an io_context.
 * The constructor binds the port and starts the accept loop, which gives each connection its own
 * coroutine; plain requests go to the handler, while an upgrade goes to the script of the matching
 * feed. Handler, scripts, counters and the request log are shared with the test's threads under
 * one mutex, so they can be changed or read while the server runs. Stop ends the thread, and the
 * records stay readable after it.
 */
#include "script_server.h"

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace mihomo_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Errors come back as the first tuple element instead of being thrown, so a client that goes away
// just ends its coroutine.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

struct ScriptServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  // Guards the data members below. It is never held across a co_await, where a suspended coroutine
  // would keep it locked while others need it.
  mutable std::mutex mu;
  std::function<Reply(const SeenRequest&)> handler;
  std::map<std::string, WsScript> feeds;
  std::map<std::string, int> feed_connects;
  std::map<std::string, int> feed_sent;
  std::vector<SeenRequest> seen;

  asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(kTok);
  }

  asio::awaitable<void> ServeWs(tcp::socket sock, http::request<http::string_body> req,
                                WsScript script, std::string prefix) {
    websocket::stream<tcp::socket> ws(std::move(sock));
    if (script.reject_status != 0) {
      http::response<http::string_body> res{static_cast<http::status>(script.reject_status), 11};
      res.body() = R"({"message":"Unauthorized"})";
      res.prepare_payload();
      co_await http::async_write(ws.next_layer(), res, kTok);
      co_return;
    }
    auto [aec] = co_await ws.async_accept(req, kTok);
    if (aec) co_return;
    ws.text(true);
    size_t i = 0;
    while (!script.messages.empty()) {
      if (i == script.messages.size()) {
        if (!script.repeat) break;
        i = 0;
      }
      auto [wec, n] = co_await ws.async_write(asio::buffer(script.messages[i]), kTok);
      if (wec) co_return;
      {
        std::lock_guard lk(mu);
        feed_sent[prefix]++;
      }
      ++i;
      co_await Sleep(script.interval);
    }
    if (script.close_after) {
      co_await ws.async_close(websocket::close_code::normal, kTok);
      co_return;
    }
    // Silent: drain until the client goes away.
    beast::flat_buffer buf;
    // Reading goes on because Beast answers pings and close frames inside a read, and a client
    // that has gone shows up as its error.
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buf, kTok);
      if (ec) co_return;
      buf.consume(n);
    }
  }

  asio::awaitable<void> Serve(tcp::socket sock) {
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(sock, buf, req, kTok);
      if (ec) co_return;
      SeenRequest s{std::string(req.method_string()), std::string(req.target()),
                    std::string(req[http::field::authorization]),
                    std::string(req[http::field::content_type]), req.body()};
      if (websocket::is_upgrade(req)) {
        std::optional<WsScript> script;
        std::string prefix;
        {
          std::lock_guard lk(mu);
          seen.push_back(s);
          // A feed matches when the target starts with its prefix. Each match counts as a connect,
          // even if the script then rejects it, but the last in map order is served: with "/a" and
          // "/a/b", a request for "/a/b?x" counts for both and gets the "/a/b" script.
          for (auto& [p, sc] : feeds) {
            if (s.target.rfind(p, 0) == 0) {
              script = sc;
              feed_connects[p]++;
              prefix = p;
            }
          }
        }
        if (!script) script = WsScript{.reject_status = 404};
        co_await ServeWs(std::move(sock), std::move(req), *script, prefix);
        co_return;
      }
      std::function<Reply(const SeenRequest&)> h;
      {
        std::lock_guard lk(mu);
        seen.push_back(s);
        // Copied so that it runs without the lock and may call the accessors. It still runs on the
        // only server thread, so a handler that blocks holds up all connections; a Reply's delay
        // suspends just this one.
        h = handler;
      }
      Reply r = h ? h(s) : Reply{404, R"({"message":"Resource not found"})"};
      if (r.delay.count() > 0) co_await Sleep(r.delay);
      if (r.silent) {
        co_await Sleep(std::chrono::hours(1));
        co_return;
      }
      http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
      res.body() = r.body;
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(sock, res, kTok);
      if (wec) co_return;
    }
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTok);
      if (ec) co_return;
      asio::co_spawn(ioc, Serve(std::move(sock)), asio::detached);
    }
  }
};

ScriptServer::ScriptServer() : impl_(std::make_shared<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Must be queued before run(), which returns at once when it has no work.
  asio::co_spawn(impl_->ioc, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->ioc.run(); });
}

ScriptServer::~ScriptServer() { Stop(); }

void ScriptServer::Stop() {
  // A second call, such as the destructor's after an explicit Stop, finds the thread joined and
  // returns. A handler must not call Stop, as the thread would then join itself.
  if (!impl_->thread.joinable()) return;
  impl_->ioc.stop();
  impl_->thread.join();
}

void ScriptServer::SetHandler(std::function<Reply(const SeenRequest&)> h) {
  std::lock_guard lk(impl_->mu);
  impl_->handler = std::move(h);
}

void ScriptServer::SetFeed(const std::string& prefix, WsScript s) {
  std::lock_guard lk(impl_->mu);
  // Open feeds keep the script they copied; only later upgrades see this one.
  impl_->feeds[prefix] = std::move(s);
}

std::vector<SeenRequest> ScriptServer::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}

int ScriptServer::CountTarget(const std::string& target) const {
  std::lock_guard lk(impl_->mu);
  int n = 0;
  // Compares the whole target, query included, unlike the prefix match for feeds.
  for (const auto& s : impl_->seen) n += s.target == target;
  return n;
}

int ScriptServer::FeedConnects(const std::string& prefix) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->feed_connects.find(prefix);
  return it == impl_->feed_connects.end() ? 0 : it->second;
}

int ScriptServer::FeedSent(const std::string& prefix) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->feed_sent.find(prefix);
  return it == impl_->feed_sent.end() ? 0 : it->second;
}

}  // namespace mihomo_test
