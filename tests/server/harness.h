// Test harness: the real HTTPS server over the shared fakes, a throwaway
// certificate, a libcurl client and a raw TLS socket for protocol-level cases.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "core/fake_clock.h"
#include "fakes/call_log.h"
#include "fakes/fake_inbound.h"
#include "fakes/fake_mihomo.h"
#include "fakes/fake_store.h"
#include "server/api.h"
#include "server/https.h"
#include "server/jobs.h"

namespace testing_server {

struct HttpResp {
  long status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string Header(const std::string& lower) const {
    auto it = headers.find(lower);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A certificate and key in a temporary directory, made once per process.
struct TestCert {
  std::string dir, cert, key;
  static const TestCert& Get();
};

class Client {
 public:
  explicit Client(uint16_t port);
  ~Client();
  HttpResp Do(const std::string& method, const std::string& path, const std::string& body = "",
              std::vector<std::string> headers = {});
  std::string cookie;  // sent as "Cookie: ql_session=<cookie>" when set

 private:
  CURL* curl_;
  uint16_t port_;
};

// A TLS connection without any HTTP library, for partial or odd requests.
class RawTLS {
 public:
  explicit RawTLS(uint16_t port);
  ~RawTLS();
  bool ok() const { return ssl_ != nullptr; }
  bool Write(const std::string& data);
  // Reads until `n` bytes arrived or the peer closed; returns what arrived.
  std::string Read(size_t n, int timeout_ms = 5000);
  // Reads until the text contains `marker` (or closes / times out).
  std::string ReadUntil(const std::string& marker, int timeout_ms = 5000);
  // True when the peer has closed the connection within the time.
  bool WaitClosed(int timeout_ms);

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool closed_ = false;
};

struct HarnessOptions {
  config::Config cfg;
  std::chrono::milliseconds header_timeout{10000};
  size_t body_limit = 1u << 20;
  // Replaces the fake inbound in Deps (a native front end, say) when set.
  contracts::Inbound* inbound = nullptr;
  // Replaces the real Auth in Deps when set; it may forward to Harness::auth.
  contracts::Auth* auth = nullptr;
  std::function<void()> request_restart;
  bool auto_restart = false;
  std::function<void(bool)> set_access_log;
  std::function<model::EgressGuardStatus()> egress_status;
};

// One server over fresh fakes; the admin is "admin" / "s3cret-pass".
class Harness {
 public:
  explicit Harness(HarnessOptions o = {});
  ~Harness();

  uint16_t port() const { return server_->Port(); }
  // Logs in and returns a client carrying the session cookie.
  std::unique_ptr<Client> LoggedIn();
  // Waits for the background jobs started so far.
  void WaitJobs() { ASSERT_TRUE(jobs_.WaitIdle(std::chrono::seconds(10))); }

  fakes::CallLog log;
  fakes::FakeStore store;
  fakes::FakeMihomo mihomo{&log};
  fakes::FakeInbound inbound{&log};
  // The login lockouts' and sessions' clock; the panel's own stamps stay real.
  core::FakeClock clock{std::chrono::system_clock::now()};
  std::unique_ptr<auth::Auth> auth;
  server::Jobs jobs_{2};
  std::unique_ptr<server::Api> api;
  std::unique_ptr<server::HttpsServer> server_;
};

}  // namespace testing_server
