// The metrics endpoint: a plain HTTP listener of its own (never a proxy port,
// never the panel's) that answers GET /metrics with the page Render makes.
// One thread serves up to kMaxConns connections at once, one request each,
// every connection within a short deadline, so a silent or slow client never
// delays another scraper. Start and Stop from the main thread; the callbacks run on
// the endpoint's thread and must outlive it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"

namespace metrics {

struct EndpointOptions {
  std::string listen;  // "127.0.0.1:9464", "[::1]:9464", ":9464"
  // The bearer token scrapers must present; empty when none is set. Read
  // for every request, so a new token takes effect without a restart. An
  // error (a stored token that cannot be opened) refuses every request.
  std::function<core::Result<std::string>()> token;
  // Whether a client address may reach the endpoint at all (the panel's
  // allow list). Without a token only these addresses are served.
  std::function<bool(std::string_view ip)> allowed;
  // Whether the address is on an allow list the operator set (not merely
  // loopback); without a token and without such a list only loopback is served.
  std::function<bool(std::string_view ip)> listed;
  // Makes the page into the buffer it is given (the previous page's, for its
  // capacity) and returns it.
  std::function<std::string(std::string buf)> render;
  std::chrono::milliseconds request_deadline{3000};
};

// How a request is answered before the page is made.
enum class Access { kServe, kUnauthorized, kForbidden };
// The access rule: the allow list first, then the token when one is set;
// with no token, a client needs the allow list (or loopback) to pass.
Access Decide(std::string_view authorization, const std::string& token, bool allowed, bool listed,
              bool loopback);

class Endpoint {
 public:
  static core::Result<std::unique_ptr<Endpoint>> Start(EndpointOptions opts);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  void Stop();
  uint16_t Port() const { return port_; }

 private:
  explicit Endpoint(EndpointOptions opts) : opts_(std::move(opts)) {}
  struct Conn;
  static constexpr size_t kMaxConns = 32;
  void serve();
  bool step(Conn& c);  // true when the connection is finished
  void answer(Conn& c);

  EndpointOptions opts_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  // The last page: connections still sending it share it; its capacity
  // serves the next scrape once they are done.
  std::shared_ptr<std::string> page_;
  std::thread thread_;
};

}  // namespace metrics
