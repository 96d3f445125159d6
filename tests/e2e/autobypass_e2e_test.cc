// The saved-bandwidth path end to end: quenlar (test build with a short
// statistics bucket) with the stand-in core, microsocks as the metered
// upstream and a slow local target. A heavy download through a port gets its
// host bypassed; the next download leaves directly and runs to completion;
// the statistics split the bytes by route; the live feed shows the port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_read.h"
#include "process.h"

using namespace std::chrono_literals;

namespace {

const std::string kBin = QUENLAR_BIN_DIR;

char BodyByte(size_t i) { return static_cast<char>((i * 131 + i / 4096) & 0xFF); }

// Serves every request with `size` bytes at about `rate` bytes per second,
// naming the peer address it saw in the "X-Peer" header.
class SlowTarget {
 public:
  SlowTarget(size_t size, size_t rate) : size_(size), rate_(rate) {
    fd_ = test_support::ListenLoopback(16, port_);
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~SlowTarget() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  int port() const { return port_; }

 private:
  void acceptLoop() {
    while (!stop_) {
      sockaddr_in peer{};
      socklen_t plen = sizeof peer;
      int c = accept(fd_, reinterpret_cast<sockaddr*>(&peer), &plen);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      char ip[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
      conns_.emplace_back([this, c, who = std::string(ip)] { serve(c, who); });
    }
  }
  void serve(int c, const std::string& who) {
    std::string head;
    char buf[2048];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) {
        close(c);
        return;
      }
      head.append(buf, static_cast<size_t>(n));
    }
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size_) +
                       "\r\nX-Peer: " + who + "\r\nConnection: close\r\n\r\n";
    (void)!send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
    const size_t chunk = 32 * 1024;
    std::string block(chunk, '\0');
    auto start = std::chrono::steady_clock::now();
    for (size_t off = 0; off < size_ && !stop_;) {
      size_t n = std::min(chunk, size_ - off);
      for (size_t i = 0; i < n; i++) block[i] = BodyByte(off + i);
      // The engine cuts metered downloads: the peer may go away mid-body.
      if (send(c, block.data(), n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
      off += n;
      auto due = start + std::chrono::microseconds(off * 1000000 / rate_);
      std::this_thread::sleep_until(due);
    }
    close(c);
  }

  size_t size_, rate_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

// A WebSocket client over TLS, just enough to read the panel's feeds.
class WSClient {
 public:
  WSClient(int port, const std::string& path, const std::string& cookie) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return;
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\nCookie: ql_session=" + cookie + "\r\n\r\n";
    SSL_write(ssl_, req.data(), static_cast<int>(req.size()));
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      std::string b = read(1);
      if (b.empty()) return;
      head += b;
    }
    upgraded_ = head.find(" 101 ") != std::string::npos;
  }
  ~WSClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }
  bool upgraded() const { return upgraded_; }
  // The next text message (its fragments joined), or "" when none came in time.
  std::string Next() {
    std::string msg;
    for (;;) {
      std::string h = read(2);
      if (h.size() < 2) return "";
      size_t len = static_cast<unsigned char>(h[1]) & 0x7F;
      if (len >= 126) {
        std::string l = read(len == 126 ? 2 : 8);
        len = 0;
        for (char c : l) len = (len << 8) | static_cast<unsigned char>(c);
      }
      msg += read(len);
      if (static_cast<unsigned char>(h[0]) & 0x80) return msg;
    }
  }

 private:
  std::string read(size_t n) {
    std::string out;
    while (out.size() < n) {
      if (SSL_pending(ssl_) == 0) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
      }
      char buf[4096];
      int got = SSL_read(ssl_, buf, static_cast<int>(std::min(sizeof buf, n - out.size())));
      if (got <= 0) {
        if (SSL_get_error(ssl_, got) == SSL_ERROR_WANT_READ) continue;
        break;
      }
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool upgraded_ = false;
};

class AutoBypassE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    dir_ = tmp_.path();
    panel_port_ = e2e::FreePort();
    panel_ = e2e::Panel(dir_, panel_port_);
  }
  void TearDown() override {
    q_.reset();
    ms_.reset();
    if (HasFailure()) {
      std::cerr << "---- quenlar log ----\n" << e2e::ReadFile(dir_ + "/quenlar.log") << "----\n";
    }
  }
  // Downloads through the port; (X-Peer seen by the target, body bytes, curl status).
  struct Download {
    std::string peer;
    std::string body;
    int status = 0;
  };
  Download Fetch(const std::string& proxy, const std::string& url, const std::string& name) {
    std::string out = dir_ + "/" + name;
    auto r = e2e::Run(e2e::kCurl + " -s --max-time 60 -D " + e2e::Quote(out + ".head") + " -o " +
                      e2e::Quote(out) + " -x " + proxy + " " + url);
    Download d;
    d.status = r.status;
    d.body = e2e::ReadFile(out);
    std::string head = e2e::ReadFile(out + ".head");
    auto p = head.find("X-Peer: ");
    if (p != std::string::npos) d.peer = head.substr(p + 8, head.find('\r', p) - p - 8);
    return d;
  }
  static int64_t Int(const boost::json::value& v, std::initializer_list<const char*> path) {
    const boost::json::value* cur = &v;
    for (const char* k : path) {
      if (!cur->is_object() || !cur->as_object().contains(k)) return -1;
      cur = &cur->as_object().at(k);
    }
    return cur->is_int64() ? cur->as_int64() : -1;
  }

  test_support::TempDir tmp_{"quenlar-ab-e2e"};
  std::string dir_;
  int panel_port_ = 0;
  e2e::Panel panel_;
  std::unique_ptr<e2e::Process> q_;
  std::unique_ptr<e2e::Process> ms_;
};

TEST_F(AutoBypassE2E, HeavyHostLeavesTheUpstreamAndItsDirectDownloadCompletes) {
  constexpr size_t kSize = 12u << 20;
  constexpr size_t kRate = 2u << 20;  // 2 MiB/s: six seconds per download
  SlowTarget target(kSize, kRate);
  int ms_port = e2e::FreePort();
  ms_ = std::make_unique<e2e::Process>(
      std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p",
                               std::to_string(ms_port), "-u", "upuser", "-P", "uppass", "-b",
                               "127.0.0.2"},
      dir_ + "/microsocks.log");
  ASSERT_TRUE(e2e::WaitForPort(ms_port, 5s));

  setenv("QUENLAR_TEST_STATS_BUCKET_MS", "3000", 1);
  q_ = std::make_unique<e2e::Process>(
      std::vector<std::string>{kBin + "/quenlar_testhooks", "-data", dir_ + "/data", "-panel",
                               "127.0.0.1:" + std::to_string(panel_port_), "-proxy-host", "127.0.0.1",
                               "-mihomo", kBin + "/minicore",
                               // the host's network namespace: no egress table
                               "-egress-guard", "off"},
      dir_ + "/quenlar.log", e2e::FreeCoreAddrEnv());
  unsetenv("QUENLAR_TEST_STATS_BUCKET_MS");
  ASSERT_EQ(panel_.Login(dir_ + "/data"), "");
  // The slow target is on loopback: let proxy clients reach it.
  ASSERT_EQ(e2e::AllowLocalTargets(dir_ + "/data/quenlar.db"), "");

  std::string up = panel_.CreateId("/api/upstreams",
                            R"({"name":"ms","type":"socks5","host":"127.0.0.1","port":)" +
                                std::to_string(ms_port) +
                                R"(,"username":"upuser","password":"uppass"})");
  std::string prof = panel_.CreateId("/api/profiles", R"({"name":"all-upstream","mode":"bypass_list"})");
  int port = e2e::FreePort();
  std::string port_id = panel_.CreateUserPassPort(port, up, prof);
  ASSERT_FALSE(port_id.empty());
  ASSERT_TRUE(e2e::WaitForPort(port, 20s));
  // 1 Mbps over a 4-second window: a 2 MiB/s download crosses it within seconds.
  auto [cfg_body, cfg_code] =
      panel_.Api("PUT", "/api/autobypass/config",
          R"({"enabled":true,"thresholdMbps":1,"windowSec":4,"pinTtlHours":24})");
  ASSERT_EQ(cfg_code, 200) << cfg_body;

  const std::string proxy = "socks5h://cli:clipw@127.0.0.1:" + std::to_string(port);
  const std::string url = "http://localhost:" + std::to_string(target.port()) + "/big";
  // Everything goes through the upstream until the bypass lands; the heavy
  // download itself is closed by the engine so that its client reconnects.
  Download first;
  ASSERT_TRUE(e2e::Eventually([&] {
    first = Fetch(proxy, url, "first");
    return !first.peer.empty();
  }, 20s));
  EXPECT_EQ(first.peer, "127.0.0.2") << "the first download went through the upstream";
  EXPECT_LT(first.body.size(), kSize) << "the engine closed the metered download";

  ASSERT_TRUE(e2e::Eventually([&] {
    return panel_.Api("GET", "/api/autobypass/domains").first.find("\"host\":\"localhost\"") !=
           std::string::npos;
  }, 10s)) << panel_.Api("GET", "/api/autobypass/domains").first;
  EXPECT_NE(e2e::ReadFile(dir_ + "/data/mihomo/rules/auto-bypass.yaml").find("localhost"),
            std::string::npos);

  // The next download leaves directly and is not cut, although the host's
  // window stays above the threshold for its whole length.
  std::string live_msg;
  std::thread feed([&] {
    std::this_thread::sleep_for(2s);
    WSClient ws(panel_port_, "/api/ws/live", panel_.SessionCookie());
    if (!ws.upgraded()) return;
    for (int i = 0; i < 4; i++) {
      std::string m = ws.Next();
      auto v = common::ParseJSON(m);
      if (v && Int(*v, {"perPort", port_id.c_str(), "downBps"}) > 0) {
        live_msg = m;
        return;
      }
    }
  });
  Download second = Fetch(proxy, url, "second");
  feed.join();
  EXPECT_EQ(second.peer, "127.0.0.1") << "the target saw the server itself, not the upstream";
  EXPECT_EQ(second.status, 0);
  ASSERT_EQ(second.body.size(), kSize) << "the direct download ran to completion";
  bool intact = true;
  for (size_t i = 0; i < kSize && intact; i++) intact = second.body[i] == BodyByte(i);
  EXPECT_TRUE(intact);
  EXPECT_FALSE(live_msg.empty()) << "the live feed showed the port's download rate";

  // The short test bucket closes within seconds: the summary splits the bytes.
  int64_t direct = 0, upstream = 0;
  EXPECT_TRUE(e2e::Eventually([&] {
    auto v = common::ParseJSON(panel_.Api("GET", "/api/stats/summary").first);
    if (!v) return false;
    direct = Int(*v, {"routes", "direct", "down"});
    upstream = Int(*v, {"routes", "upstream", "down"});
    // A connection's bytes count from its first report on, so the first
    // second of each download is not in the totals.
    return direct >= static_cast<int64_t>(kSize / 2) && upstream > 0 && direct > upstream;
  }, 15s)) << "direct " << direct << " upstream " << upstream;
  auto summary = common::ParseJSON(panel_.Api("GET", "/api/stats/summary").first);
  ASSERT_TRUE(summary);
  EXPECT_GT(summary->as_object().at("savedRatio").as_double(), 0.5);

  q_->Signal(SIGTERM);
  EXPECT_EQ(q_->Wait(20s), 0);
  std::string log = e2e::ReadFile(dir_ + "/quenlar.log");
  EXPECT_NE(log.find("bye"), std::string::npos);
}

}  // namespace
