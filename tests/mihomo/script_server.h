// A scripted stand-in for the core's controller in tests: answers HTTP
// requests through a handler and WebSocket feeds through scripts, on its own
// thread and loopback port. Records every request. Thread-safe accessors.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mihomo_test {

struct SeenRequest {
  std::string method;
  std::string target;
  std::string authorization;
  std::string content_type;
  std::string body;
};

struct Reply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
  bool silent = false;  // never answer
};

struct WsScript {
  int reject_status = 0;              // answer the upgrade with this status instead
  std::vector<std::string> messages;  // sent in order, `interval` apart
  std::chrono::milliseconds interval{20};
  bool repeat = false;                // cycle the messages forever
  bool close_after = false;           // close after the last message (else stay silent)
};

class ScriptServer {
 public:
  ScriptServer();
  ~ScriptServer();

  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  void SetHandler(std::function<Reply(const SeenRequest&)> h);
  void SetFeed(const std::string& path_prefix, WsScript s);
  std::vector<SeenRequest> Requests() const;
  int CountTarget(const std::string& target) const;
  int FeedConnects(const std::string& path_prefix) const;
  // Messages written so far on the feeds set up under this prefix.
  int FeedSent(const std::string& path_prefix) const;
  void Stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace mihomo_test
