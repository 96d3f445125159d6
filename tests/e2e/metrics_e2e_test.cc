// The metrics endpoint of the real service, scraped by the real Prometheus
// with the README's scrape configuration: known transfers through a port on
// two routes show up as byte counters per route, the page passes promtool,
// the token is required, and without -metrics nothing listens for it.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_read.h"
#include "common/text.h"
#include "process.h"

using namespace std::chrono_literals;

namespace {

const std::string kBin = QUENLAR_BIN_DIR;
const std::string kSource = QUENLAR_SOURCE_DIR;

// Answers GET /n/<count> with <count> bytes and a closing connection, which
// it holds open for a while afterwards: the core lists the connection in at
// least one report after all its bytes moved.
class SizedServer {
 public:
  SizedServer() {
    fd_ = test_support::ListenLoopback(64, port_);
    thread_ = std::thread([this] { loop(); });
  }
  ~SizedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  int port() const { return port_; }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      conns_.emplace_back([this, c] {
        std::string head;
        char buf[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        size_t count = 0;
        if (auto p = head.find("GET /n/"); p != std::string::npos) {
          count = std::stoul(head.substr(p + 7));
        }
        std::string out = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(count, 'x');
        size_t sent = 0;
        while (sent < out.size()) {
          ssize_t n = ::write(c, out.data() + sent, out.size() - sent);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
        for (int i = 0; i < 25 && !stop_; ++i) std::this_thread::sleep_for(100ms);
        ::close(c);
      });
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

// The TCP ports a process listens on (its sockets matched against the
// kernel's tables).
std::set<int> listeningPorts(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(fd_dir.c_str())) {
    while (dirent* e = readdir(d)) {
      char link[256] = {};
      std::string p = fd_dir + "/" + e->d_name;
      ssize_t n = readlink(p.c_str(), link, sizeof link - 1);
      std::string l(link, n > 0 ? static_cast<size_t>(n) : 0);
      if (l.rfind("socket:[", 0) == 0) inodes.insert(l.substr(8, l.size() - 9));
    }
    closedir(d);
  }
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(test_support::ReadFile(table));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
      if (st != "0A" || !inodes.contains(inode)) continue;
      ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// The value of one sample on a metrics page; -1 when it is absent.
double sampleValue(const std::string& page, const std::string& series) {
  auto p = page.find("\n" + series + " ");
  if (p == std::string::npos) return -1;
  return std::stod(page.substr(p + series.size() + 2));
}

class MetricsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    panel_port_ = e2e::FreePort();
    panel_ = e2e::Panel(dir_, panel_port_);
    env_ = e2e::FreeCoreAddrEnv();
  }
  void TearDown() override {
    prom_.reset();
    q_.reset();
    ms_.reset();
    if (HasFailure()) {
      std::cerr << "---- quenlar log ----\n" << e2e::ReadFile(dir_ + "/quenlar.log")
                << "---- prometheus log ----\n" << e2e::ReadFile(dir_ + "/prometheus.log")
                << "------------------------\n";
    }
  }
  std::unique_ptr<e2e::Process> startQuenlar(std::vector<std::string> extra) {
    std::vector<std::string> argv = {kBin + "/quenlar", "-data", dir_ + "/data", "-panel",
                                     "127.0.0.1:" + std::to_string(panel_port_), "-proxy-host",
                                     "127.0.0.1", "-mihomo", kBin + "/minicore",
                                     // Tests share the host's nftables: the kernel guard is
                                     // tested in namespaces of its own.
                                     "-egress-guard", "off"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<e2e::Process>(argv, dir_ + "/quenlar.log", env_);
  }
  // (status, body) of GET /metrics with an optional Authorization header.
  std::pair<std::string, std::string> scrape(int port, const std::string& authorization = "") {
    const std::string body = dir_ + "/scrape.txt";
    auto r = e2e::Run(e2e::kCurl + " -s --max-time 10 -o " + e2e::Quote(body) +
                      " -w '%{http_code}' " +
                      (authorization.empty() ? "" : "-H " + e2e::Quote("Authorization: " + authorization) + " ") +
                      "http://127.0.0.1:" + std::to_string(port) + "/metrics");
    return {r.out, e2e::ReadFile(body)};
  }
  // The value of an instant query to the Prometheus HTTP API; -1 when the
  // query has no result (yet).
  double promQuery(int prom_port, const std::string& query) {
    auto r = e2e::Run(e2e::kCurl + " -s --max-time 5 -G --data-urlencode " +
                      e2e::Quote("query=" + query) + " http://127.0.0.1:" +
                      std::to_string(prom_port) + "/api/v1/query");
    auto v = common::ParseJSON(r.out);
    if (!v || !v->is_object()) return -1;
    const auto* data = v->as_object().if_contains("data");
    if (!data) return -1;
    const auto& result = data->as_object().at("result").as_array();
    if (result.size() != 1) return -1;
    return std::stod(std::string(result[0].as_object().at("value").as_array()[1].as_string()));
  }

  test_support::TempDir tmp_{"quenlar-metrics"};
  std::string dir_;
  int panel_port_ = 0;
  e2e::Panel panel_;
  std::vector<std::string> env_;
  std::unique_ptr<e2e::Process> ms_, q_, prom_;
};

TEST_F(MetricsE2E, PrometheusSeesATransferAsBytesPerRoute) {
  // The token first, as an operator makes it (the README's command).
  ASSERT_EQ(e2e::Run("mkdir -p " + e2e::Quote(dir_ + "/data")).status, 0);
  auto made = e2e::Run(kBin + "/quenlar -data " + e2e::Quote(dir_ + "/data") +
                       " -metrics-token-new 2>/dev/null | sed -n 's/^METRICS_TOKEN=//p' > " +
                       e2e::Quote(dir_ + "/quenlar.token"));
  ASSERT_EQ(made.status, 0);
  const std::string token(common::TrimSpace(e2e::ReadFile(dir_ + "/quenlar.token")));
  ASSERT_EQ(token.size(), 48u) << token;
  // Sealed at rest: the database does not hold it in clear.
  EXPECT_EQ(e2e::Run("/usr/bin/sqlite3 " + e2e::Quote(dir_ + "/data/quenlar.db") +
                     " \"SELECT count(*) FROM settings WHERE value LIKE '%" + token + "%'\"").out,
            "0\n");

  SizedServer target;
  const int ms_port = e2e::FreePort();
  ms_ = std::make_unique<e2e::Process>(
      std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p",
                               std::to_string(ms_port), "-u", "upuser", "-P", "uppass"},
      dir_ + "/microsocks.log");
  ASSERT_TRUE(e2e::WaitForPort(ms_port, 5s));
  const int metrics_port = e2e::FreePort();
  q_ = startQuenlar({"-metrics", "127.0.0.1:" + std::to_string(metrics_port)});
  ASSERT_EQ(panel_.Login(dir_ + "/data"), "");
  ASSERT_EQ(e2e::AllowLocalTargets(dir_ + "/data/quenlar.db"), "");
  ASSERT_TRUE(e2e::WaitForPort(metrics_port, 10s));

  // Without the token, or with another, nothing but 401.
  EXPECT_EQ(scrape(metrics_port).first, "401");
  EXPECT_EQ(scrape(metrics_port, "Bearer " + token.substr(1) + "0").first, "401");
  EXPECT_EQ(scrape(metrics_port, "Basic " + token).first, "401");

  std::string up = panel_.CreateId("/api/upstreams",
                                   R"({"name":"ms","type":"socks5","host":"127.0.0.1","port":)" +
                                       std::to_string(ms_port) +
                                       R"(,"username":"upuser","password":"uppass"})");
  std::string prof = panel_.CreateId("/api/profiles", R"({"name":"m","mode":"bypass_list"})");
  panel_.CreateId("/api/domain-rules", R"({"profileId":")" + prof +
                                           R"(","pattern":"localhost","kind":"domain","action":"direct"})");
  const int port = e2e::FreePort();
  ASSERT_FALSE(panel_.CreateUserPassPort(port, up, prof).empty());
  ASSERT_TRUE(e2e::WaitForPort(port, 20s));
  const std::string proxy = "socks5h://cli:clipw@127.0.0.1:" + std::to_string(port);
  const std::string t = std::to_string(target.port());
  // Until the core has the port: a few empty tries, bytes only of headers.
  ASSERT_TRUE(e2e::Eventually([&] {
    return e2e::Run(e2e::kCurl + " -s --max-time 8 -o /dev/null -w '%{http_code}' -x " +
                    e2e::Quote(proxy) + " http://localhost:" + t + "/n/0").out == "200";
  }, 20s));

  // The known transfers: 300,000 bytes direct (localhost is listed), 200,000
  // through the upstream, and one client refused for its password.
  constexpr int64_t kDirect = 300000, kUpstream = 200000;
  auto direct = e2e::Run(e2e::kCurl + " -s --max-time 10 -o /dev/null -w '%{size_download}' -x " +
                         e2e::Quote(proxy) + " http://localhost:" + t + "/n/" + std::to_string(kDirect));
  auto upstream = e2e::Run(e2e::kCurl + " -s --max-time 10 -o /dev/null -w '%{size_download}' -x " +
                           e2e::Quote(proxy) + " http://127.0.0.1:" + t + "/n/" + std::to_string(kUpstream));
  ASSERT_EQ(direct.out, std::to_string(kDirect));
  ASSERT_EQ(upstream.out, std::to_string(kUpstream));
  EXPECT_NE(e2e::Run(e2e::kCurl + " -s --max-time 5 -x socks5h://cli:nope@127.0.0.1:" +
                     std::to_string(port) + " http://localhost:" + t + "/n/0").status, 0);

  // The page itself: promtool finds nothing to complain about.
  auto page = scrape(metrics_port, "Bearer " + token);
  ASSERT_EQ(page.first, "200");
  std::ofstream(dir_ + "/page.txt") << page.second;
  auto lint = e2e::Run("promtool check metrics < " + e2e::Quote(dir_ + "/page.txt") + " 2>&1");
  EXPECT_EQ(lint.status, 0) << lint.out;
  EXPECT_EQ(lint.out, "") << lint.out;
  const std::string p = std::to_string(port);
  EXPECT_GE(sampleValue(page.second, "quenlar_edge_connections_refused_total{port=\"" + p +
                                         "\",reason=\"auth_failed\"}"), 1) << page.second;
  EXPECT_GE(sampleValue(page.second, "quenlar_edge_connections_accepted_total{port=\"" + p + "\"}"),
            3) << page.second;
  EXPECT_EQ(sampleValue(page.second, "quenlar_core_up"), 1);

  // Prometheus, in a directory of its own, with the README's scrape
  // configuration (address and token file replaced, a short interval).
  const std::string readme = e2e::ReadFile(kSource + "/README.md");
  const auto sec = readme.find("## Metrics for Prometheus");
  ASSERT_NE(sec, std::string::npos);
  const auto y0 = readme.find("```yaml\n", sec);
  ASSERT_NE(y0, std::string::npos);
  const auto y1 = readme.find("```", y0 + 8);
  std::string conf = readme.substr(y0 + 8, y1 - y0 - 8);
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"127.0.0.1:9464", "127.0.0.1:" + std::to_string(metrics_port)},
           {"/etc/prometheus/quenlar.token", dir_ + "/quenlar.token"},
           {"scrape_interval: 15s", "scrape_interval: 1s"}}) {
    auto at = conf.find(from);
    ASSERT_NE(at, std::string::npos) << from << " not in the README's configuration:\n" << conf;
    conf.replace(at, from.size(), to);
  }
  std::ofstream(dir_ + "/prometheus.yml") << conf;
  auto check = e2e::Run("promtool check config " + e2e::Quote(dir_ + "/prometheus.yml") + " 2>&1");
  ASSERT_EQ(check.status, 0) << check.out;
  const int prom_port = e2e::FreePort();
  prom_ = std::make_unique<e2e::Process>(
      std::vector<std::string>{"/usr/bin/prometheus", "--config.file=" + dir_ + "/prometheus.yml",
                               "--storage.tsdb.path=" + dir_ + "/tsdb",
                               "--web.listen-address=127.0.0.1:" + std::to_string(prom_port)},
      dir_ + "/prometheus.log");
  ASSERT_TRUE(e2e::WaitForPort(prom_port, 30s));
  ASSERT_TRUE(e2e::Eventually([&] { return promQuery(prom_port, "up{job=\"quenlar\"}") == 1; }, 30s))
      << e2e::Run(e2e::kCurl + " -s http://127.0.0.1:" + std::to_string(prom_port) + "/api/v1/targets").out;

  // The transfers, per route, as Prometheus stored them: the body and no
  // more than the headers and the retries above on top.
  auto bytes = [&](const std::string& dir, const std::string& route) {
    return promQuery(prom_port, "quenlar_port_bytes_total{job=\"quenlar\",port=\"" + p +
                                    "\",direction=\"" + dir + "\",route=\"" + route + "\"}");
  };
  double got_direct = -1, got_upstream = -1;
  EXPECT_TRUE(e2e::Eventually([&] {
    got_direct = bytes("down", "direct");
    got_upstream = bytes("down", "upstream");
    return got_direct >= kDirect && got_upstream >= kUpstream;
  }, 30s)) << "direct " << got_direct << ", upstream " << got_upstream;
  EXPECT_LE(got_direct, kDirect + 4000);
  EXPECT_LE(got_upstream, kUpstream + 4000);
  EXPECT_GT(bytes("up", "direct"), 0);
  EXPECT_GT(bytes("up", "upstream"), 0);
  EXPECT_LT(bytes("up", "upstream"), 4000);
  EXPECT_EQ(bytes("down", "reject"), 0);
  // Saved against paid, the way a fleet dashboard asks.
  EXPECT_NEAR(promQuery(prom_port, "sum(quenlar_port_bytes_total{route=~\"direct|resource\"}) / "
                                   "sum(quenlar_port_bytes_total{route=~\"direct|resource|upstream\"})"),
              double(kDirect) / double(kDirect + kUpstream), 0.02);
  EXPECT_EQ(promQuery(prom_port, "quenlar_core_up"), 1);
  EXPECT_GT(promQuery(prom_port, "process_resident_memory_bytes{job=\"quenlar\"}"), 0);
}

TEST_F(MetricsE2E, NothingListensForMetricsUnlessAskedTo) {
  q_ = startQuenlar({});
  ASSERT_EQ(panel_.Login(dir_ + "/data"), "");
  // The panel is the service's only listener (no proxy port exists yet);
  // the core's listeners belong to the core's own process.
  EXPECT_EQ(listeningPorts(q_->pid()), std::set<int>{panel_port_});
  EXPECT_EQ(e2e::ReadFile(dir_ + "/quenlar.log").find("metrics listening"), std::string::npos);
}

}  // namespace
