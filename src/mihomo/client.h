// The only way the service talks to the running core: REST calls and the two
// WebSocket feeds of its external controller. Holds only its settings; every
// call runs its own small event loop in the calling thread, so the client is
// safe for concurrent use and its calls block (honouring the Context).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "mihomo/feed_queue.h"
#include "mihomo/feedmsg.h"

namespace mihomo {

struct HttpResponse {
  int status = 0;
  std::string body;
};

struct ClientLimits {
  std::chrono::milliseconds request{8000};       // whole request, body included
  std::chrono::milliseconds connect{3000};       // TCP connect
  std::chrono::milliseconds handshake{8000};     // WebSocket upgrade
  std::chrono::milliseconds feed_message{12000};  // each feed message
  size_t max_message = size_t{256} << 20;
};

class ApiClient {
 public:
  // `base` is "http://" + host:port (a base without the scheme is accepted).
  ApiClient(std::string base, std::string secret, ClientLimits limits = {});

  // Sends one request with the bearer header; any status is an answer.
  core::Result<HttpResponse> Do(const core::Context& ctx, std::string_view method,
                                std::string_view target, std::string_view body) const;

  core::Result<std::string> Version(const core::Context& ctx) const;
  core::Result<void> PutConfigs(const core::Context& ctx, const std::string& path,
                                bool force) const;
  core::Result<void> PutProvider(const core::Context& ctx, const std::string& name) const;
  core::Result<void> DeleteConnection(const core::Context& ctx, const std::string& id) const;

  // Feeds run until they fail or ctx ends (then success). Messages are
  // offered without waiting; a full queue drops them.
  core::Result<void> WatchTraffic(const core::Context& ctx, FeedQueue<TrafficMsg>& q) const;
  // The connection lists, decoded straight into telemetry frames.
  core::Result<void> WatchConnections(const core::Context& ctx, PortAttribution attribution,
                                      FeedQueue<model::ConnSnapshot>& q) const;

 private:
  // Every message text handed to `on_msg` is followed by at least
  // kFeedSlack readable bytes (what an in-place JSON parser may look past
  // the end); the text lives until `on_msg` returns.
  static constexpr size_t kFeedSlack = 64;
  core::Result<void> feed(const core::Context& ctx, std::string_view path,
                          const std::function<core::Result<void>(std::string_view)>& on_msg) const;

  std::string base_;
  std::string secret_;
  std::string host_;
  std::string port_;
  ClientLimits limits_;
};

}  // namespace mihomo
