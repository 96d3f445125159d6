// Serves an Api over HTTPS (TLS 1.2+): an accept loop and one coroutine per
// connection on the server's I/O threads, handlers that block on a small
// blocking pool (logins on a lane of their own, see login_lane.h), WebSocket
// feeds. The only file of the package that sees Boost.Beast. Start/Shutdown from one thread;
// everything else runs on the server's own threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "server/api.h"

namespace server {

struct ServerOptions {
  std::string listen = "127.0.0.1:0";  // host:port; an empty host listens on all addresses
  std::string cert_file;               // PEM chain
  std::string key_file;                // PEM private key
  // Time to finish the TLS handshake and each request's headers, counted
  // from when the server starts waiting (idle keep-alive connections included).
  std::chrono::milliseconds header_timeout{10000};
  // Time to read a body and to write a response; protects against peers
  // that stall mid-request. WebSocket feeds use their own write limit.
  std::chrono::milliseconds io_timeout{60000};
  size_t body_limit = 8u << 20;  // larger bodies answer 413
  int io_threads = 1;
  int pool_threads = 4;
};

class HttpsServer {
 public:
  // Binds, loads the certificate and starts serving. `api` must outlive the server.
  static core::Result<std::unique_ptr<HttpsServer>> Start(const Api& api, ServerOptions opts);
  ~HttpsServer();

  uint16_t Port() const;
  // Stops accepting, lets requests in flight finish for up to `grace`, then
  // closes every connection and joins the threads. Idempotent.
  void Shutdown(std::chrono::milliseconds grace);

  struct Impl;

 private:
  explicit HttpsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace server
