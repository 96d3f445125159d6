/*
 * Starts a real HTTPS server inside the test process and gives tests two ways to talk to it: a
 * curl client for whole requests and a raw TLS socket for control over bytes and timing. The
 * harness seeds a store with one admin, reports the core as running, wires these into the API and
 * starts the server with a throwaway certificate shared by the whole process. A login through the
 * client yields a session cookie that its later requests send. Teardown shuts the server down
 * before it stops the jobs.
 */
#include "harness.h"

#include <strings.h>

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/bcrypt.h"

namespace testing_server {

const TestCert& TestCert::Get() {
  static TestCert c = [] {
    TestCert t;
    char tmpl[] = "/tmp/quenlar-server-test-XXXXXX";
    t.dir = mkdtemp(tmpl);
    t.cert = t.dir + "/cert.pem";
    t.key = t.dir + "/key.pem";
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                      "-keyout " + t.key + " -out " + t.cert +
                      " -days 1 -subj /CN=localhost >/dev/null 2>&1";
    // ADD_FAILURE marks the test as failed but does not stop it, so the paths are returned even
    // when no certificate was written.
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "openssl failed";
    std::atexit([] { std::filesystem::remove_all(Get().dir); });
    return t;
  }();
  return c;
}

namespace {

// curl may deliver a body in several pieces, so each is appended. Returning anything but the full
// byte count would make curl abort the transfer.
size_t onBody(char* p, size_t sz, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, sz * n);
  return sz * n;
}

// curl passes one header line per call, including the status line, which has no colon and is
// skipped. Names are lower-cased so lookups need only one spelling: "Set-Cookie: a=b\r\n" is
// stored as "set-cookie" with "a=b". Only the first colon splits, so values may contain more.
size_t onHeader(char* p, size_t sz, size_t n, void* ud) {
  std::string line(p, sz * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(tolower(c));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<HttpResp*>(ud)->headers.emplace(name, value);
  }
  return sz * n;
}

}  // namespace

Client::Client(uint16_t port) : curl_(curl_easy_init()), port_(port) {}
Client::~Client() { curl_easy_cleanup(curl_); }

HttpResp Client::Do(const std::string& method, const std::string& path, const std::string& body,
                    std::vector<std::string> headers) {
  HttpResp r;
  // A reset clears the previous request's options but keeps live connections, so consecutive calls
  // can reuse one.
  curl_easy_reset(curl_);
  std::string url = "https://127.0.0.1:" + std::to_string(port_) + path;
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  // Without this curl would squash "/../" and "/./" before sending, and the server would never see
  // such paths.
  curl_easy_setopt(curl_, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 20L);
  if (method == "HEAD") {
    // A custom method named HEAD would leave curl waiting for a body that never comes.
    curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!body.empty() || method == "POST" || method == "PUT") {
    // curl keeps only the pointer, so the body must outlive the transfer. The explicit size lets
    // it contain NUL bytes.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    if (method != "POST") curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_slist* hl = nullptr;
  // JSON unless the test says otherwise, as the web panel sends it.
  bool typed = std::any_of(headers.begin(), headers.end(), [](const std::string& h) {
    return h.size() >= 13 && strncasecmp(h.c_str(), "Content-Type:", 13) == 0;
  });
  if (!typed && !body.empty()) headers.push_back("Content-Type: application/json");
  if (!cookie.empty()) headers.push_back("Cookie: ql_session=" + cookie);
  // A header with no value removes curl's own "Expect: 100-continue", which could delay larger
  // uploads.
  headers.push_back("Expect:");
  for (const auto& h : headers) hl = curl_slist_append(hl, h.c_str());
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, hl);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &r);
  CURLcode rc = curl_easy_perform(curl_);
  // A transport failure shows up as status -1 with curl's error text in place of the body.
  if (rc != CURLE_OK) {
    r.status = -1;
    r.body = curl_easy_strerror(rc);
  } else {
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &r.status);
  }
  curl_slist_free_all(hl);
  return r;
}

// ssl_ is set only after a completed handshake. On an early return the destructor still releases
// whatever was opened.
RawTLS::RawTLS(uint16_t port) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  ctx_ = SSL_CTX_new(TLS_client_method());
  SSL* s = SSL_new(ctx_);
  SSL_set_fd(s, fd_);
  if (SSL_connect(s) != 1) {
    SSL_free(s);
    return;
  }
  ssl_ = s;
}

// No close_notify is sent, so the peer sees a bare TCP close.
RawTLS::~RawTLS() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) close(fd_);
}

bool RawTLS::Write(const std::string& data) {
  return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
}

// Returns at most n bytes, and fewer on timeout or close; closed_ tells the two apart.
std::string RawTLS::Read(size_t n, int timeout_ms) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out.size() < n) {
    // Bytes already decrypted inside OpenSSL are invisible to poll, so waiting on the socket then
    // could stall with data at hand.
    if (SSL_pending(ssl_) == 0) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) break;
    }
    char buf[4096];
    int got = SSL_read(ssl_, buf, static_cast<int>(std::min(sizeof buf, n - out.size())));
    if (got <= 0) {
      int err = SSL_get_error(ssl_, got);
      if (err == SSL_ERROR_WANT_READ) continue;
      closed_ = true;
      break;
    }
    out.append(buf, got);
  }
  return out;
}

// Reads a byte at a time so it stops exactly at the marker's end and leaves what follows for the
// next read. On timeout or close it returns what has arrived, without the marker.
std::string RawTLS::ReadUntil(const std::string& marker, int timeout_ms) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::string more = Read(1, 200);
    if (more.empty()) {
      if (closed_) break;
      continue;
    }
    out += more;
  }
  return out;
}

bool RawTLS::WaitClosed(int timeout_ms) {
  if (closed_) return true;
  pollfd p{fd_, POLLIN, 0};
  // poll wakes for data and for a close alike; the read below tells them apart. Application data
  // gives false and is consumed.
  if (SSL_pending(ssl_) == 0 && poll(&p, 1, timeout_ms) <= 0) return false;
  char buf[256];
  int got = SSL_read(ssl_, buf, sizeof buf);
  return got <= 0 && SSL_get_error(ssl_, got) != SSL_ERROR_WANT_READ;
}

Harness::Harness(HarnessOptions o) {
  model::Admin a;
  a.ID = "1";
  a.Username = "admin";
  // Cost 4 is the lowest bcrypt accepts, which keeps hashing quick in tests.
  a.PasswordHash = *common::BcryptHash("s3cret-pass", 4);
  store.SetAdmin(a);
  // A core that is up and answering, as in normal service.
  model::MihomoStatus up;
  up.Running = true;
  up.State = "running";
  up.Version = "v1.19.3";
  up.Configured = true;
  mihomo.SetStatus(up);
  auth = std::make_unique<auth::Auth>(store, o.cfg, auth::Options{.bcrypt_cost = 4}, clock);
  server::Deps d;
  d.Store = &store;
  d.Mihomo = &mihomo;
  d.Inbound = o.inbound != nullptr ? o.inbound : &inbound;
  d.Auth = o.auth != nullptr ? o.auth : auth.get();
  d.Cfg = o.cfg;
  d.RequestRestart = o.request_restart;
  d.AutoRestart = o.auto_restart;
  d.SetAccessLog = o.set_access_log;
  d.EgressStatus = o.egress_status;
  api = server::New(d, &jobs_);
  const auto& cert = TestCert::Get();
  server::ServerOptions so;
  so.cert_file = cert.cert;
  so.key_file = cert.key;
  so.header_timeout = o.header_timeout;
  so.body_limit = o.body_limit;
  auto s = server::HttpsServer::Start(*api, so);
  if (!s) {
    ADD_FAILURE() << s.error().Text();
    // server_ stays null here, which the destructor checks for.
    return;
  }
  server_ = std::move(*s);
}

Harness::~Harness() {
  if (server_) server_->Shutdown(std::chrono::milliseconds(500));
  jobs_.Stop();
}

std::unique_ptr<Client> Harness::LoggedIn() {
  auto c = std::make_unique<Client>(port());
  auto r = c->Do("POST", "/api/login", R"({"username":"admin","password":"s3cret-pass"})");
  EXPECT_EQ(r.status, 200) << r.body;
  std::string sc = r.Header("set-cookie");
  auto eq = sc.find('=');
  // For "ql_session=abc; Path=/" the '=' is at 10 and the ';' at 14, so 14 - 10 - 1 = 3
  // characters, "abc", are kept. Client::Do puts the name back.
  c->cookie = sc.substr(eq + 1, sc.find(';') - eq - 1);
  return c;
}

}  // namespace testing_server
