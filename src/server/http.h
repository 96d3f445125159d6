// The panel's own request and response records, free of any HTTP library, so
// handlers compile quickly and can be driven without a socket (tests, fuzzing).
// The HTTPS session code fills a Request and writes back the Response.
// Plain values; each belongs to one request at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;     // as sent: path and query
  std::string path;       // decoded path
  std::string raw_query;  // after "?", undecoded
  Headers headers;
  std::string body;
  std::string remote_addr;  // "ip:port" of the TCP peer
  // Filled by the pipeline.
  std::string user;                           // the session's user name
  std::map<std::string, std::string> params;  // {id} path segments
  std::stop_token stop;                       // fires when the server shuts down

  // First header with that name (case-insensitive), or nullptr.
  const std::string* Header(std::string_view name) const;
  // The value of a cookie, if the request carries it.
  std::optional<std::string> Cookie(std::string_view name) const;
  // A decoded query parameter ("" when absent).
  std::string Query(std::string_view key) const;
  std::string Param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  }
};

// A WebSocket feed: after the upgrade the server calls `tick` on the blocking
// pool every `period` and sends each text it returns as one message (5-second
// write timeout); nullopt, a failed write, the peer going away or the server
// shutting down ends the feed. `on_end` runs once on every way out, a
// refused upgrade (wrong Origin, no upgrade headers) included.
struct WSFeed {
  std::chrono::milliseconds period{1000};
  std::function<std::optional<std::string>()> tick;
  std::function<void()> on_end;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Set by a WebSocket route: the connection is upgraded instead of answered.
  std::optional<WSFeed> ws;
  // Runs once the answer has been written to the client (or the write has
  // failed), for actions the client must hear about first. Api::Serve leaves
  // it to its caller.
  std::function<void()> after_write;

  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
  }
  const std::string* Header(std::string_view name) const;
};

// Percent-decoding of a path or query component; nullopt on a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space = false);

}  // namespace server
