// The metrics page and its endpoint: the text format as promtool reads it,
// histogram buckets, the access rule, label mapping, and the endpoint over a
// real socket with curl.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_read.h"
#include "metrics/endpoint.h"
#include "metrics/exposition.h"
#include "metrics/instruments.h"
#include "metrics_wiring.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// A view with every family filled in, and label values that need escaping.
metrics::ScrapeView fullView() {
  metrics::ScrapeView v;
  v.edge_mode = true;
  v.version = "1.4.3 \"dev\"\\x";
  v.commit = "abc\ndef";
  v.bytes = {{"8080", "direct", 100, 2000}, {"8080", "upstream", 5, 7}, {"none", "unattributed", 1, 2}};
  v.port_connections = {{"8080", 3}};
  v.core_up = true;
  v.core_uptime_seconds = 12;
  v.apply_error.emplace("provider", 1700000000.5);
  v.autobypassed_hosts = 4;
  // The second proxy is down and its latency is left at the default, so the page is also rendered
  // with a proxy that has no measured latency.
  v.proxies = {{"upstream", "up-aaaaaaaaaaaa", true, 0.042}, {"resource", "rp-bbbbbbbbbbbb", false, {}}};
  return v;
}

// Fixed figures instead of the real process's, so a test can compare exact lines such as
// "process_max_fds 1024".
metrics::ProcessStats someProcess() {
  metrics::ProcessStats p;
  p.cpu_seconds = 1.25;
  p.resident_bytes = 1 << 20;
  p.virtual_bytes = 1 << 24;
  p.open_fds = 12;
  p.max_fds = 1024;
  p.start_time_seconds = 1.7e9;
  return p;
}

// promtool's verdict on a page: its exit status and everything it printed.
test_support::CmdResult promtoolCheck(const std::string& page) {
  test_support::TempDir dir("metrics-test");
  const std::string file = dir / "page.txt";
  FILE* f = fopen(file.c_str(), "w");
  fwrite(page.data(), 1, page.size(), f);
  // Closing flushes the buffered page. It has to come before the next line, where the shell opens
  // the same file by name for promtool's input.
  fclose(f);
  // promtool reads the page from standard input. Folding stderr into the output puts lint messages
  // in the result's text, so a caller that expects empty output also rejects warnings.
  return test_support::Run("promtool check metrics < " + file + " 2>&1");
}

TEST(MetricsPage, PromtoolAcceptsEveryFamilyWithoutWarnings) {
  metrics::Instruments in;
  in.ports.Get(8080)->accepted.Add(3);
  in.ports.Get(8080)->Refuse(metrics::Refusal::kWhitelist);
  in.ports.Get(9000)->listener_errors.Add();
  in.edge_handshake.Observe(3ms);
  in.core_reload.Observe(200ms);
  in.core_frame_decode.Observe(40us);
  in.CountLogin(metrics::LoginOutcome::kLocked);
  in.CountResponse(404);
  const std::string page = metrics::Render(fullView(), in, someProcess());
  auto r = promtoolCheck(page);
  EXPECT_EQ(r.status, 0) << r.out << "\n" << page;
  EXPECT_EQ(r.out, "") << page;  // no lint warnings either

  // The same in native mode (no edge families) and with nothing known.
  metrics::ScrapeView bare;
  // Default-built process figures and a default-built view go with the instruments already counted
  // above, so the second page differs only in what the view and the process supply.
  metrics::ProcessStats unknown;
  auto r2 = promtoolCheck(metrics::Render(bare, in, unknown));
  EXPECT_EQ(r2.status, 0) << r2.out;
  EXPECT_EQ(r2.out, "");
}

// Each wanted text ends in a newline, which pins the whole value: "} 3\n" cannot be satisfied by a
// sample of 30. Rows expecting 0 require that a refusal reason or error class that never occurred
// still has its line, so a query finds zero rather than a missing series.
TEST(MetricsPage, SamplesCarryEscapedLabelsAndExactCounts) {
  metrics::Instruments in;
  in.ports.Get(8080)->accepted.Add(3);
  // Get is called again for each refusal, and the page must show 2. Repeated lookups of a port
  // therefore have to reach the same counters, not a fresh set.
  in.ports.Get(8080)->Refuse(metrics::Refusal::kAuthFailed);
  in.ports.Get(8080)->Refuse(metrics::Refusal::kAuthFailed);
  const std::string page = metrics::Render(fullView(), in, someProcess());
  for (const char* want : {
           "quenlar_build_info{version=\"1.4.3 \\\"dev\\\"\\\\x\",commit=\"abc\\ndef\"} 1\n",
           "quenlar_port_bytes_total{port=\"8080\",direction=\"down\",route=\"direct\"} 2000\n",
           "quenlar_port_bytes_total{port=\"none\",direction=\"up\",route=\"unattributed\"} 1\n",
           "quenlar_edge_connections_accepted_total{port=\"8080\"} 3\n",
           "quenlar_edge_connections_refused_total{port=\"8080\",reason=\"auth_failed\"} 2\n",
           "quenlar_edge_connections_refused_total{port=\"8080\",reason=\"whitelist\"} 0\n",
           "quenlar_core_last_apply_error{class=\"provider\"} 1\n",
           "quenlar_core_last_apply_error{class=\"reload\"} 0\n",
           "quenlar_core_last_apply_error_timestamp_seconds{class=\"provider\"} 1700000000.5\n",
           "quenlar_autobypass_hosts 4\n",
           "quenlar_proxy_up{kind=\"upstream\",id=\"up-aaaaaaaaaaaa\"} 1\n",
           "quenlar_proxy_up{kind=\"resource\",id=\"rp-bbbbbbbbbbbb\"} 0\n",
           "quenlar_proxy_latency_seconds{kind=\"upstream\",id=\"up-aaaaaaaaaaaa\"} 0.042\n",
           "process_max_fds 1024\n",
       }) {
    EXPECT_NE(page.find(want), std::string::npos) << want << "\n---\n" << page;
  }
  // Native mode has no edge of its own to report.
  metrics::ScrapeView native = fullView();
  // Only the flag changes. The view still holds connection counts and the instruments still hold
  // port 8080's counters, so the absence of edge families must come from the mode and not from
  // missing data.
  native.edge_mode = false;
  EXPECT_EQ(metrics::Render(native, in, someProcess()).find("quenlar_edge_"), std::string::npos);
}

TEST(Histogram, BoundsAreInclusiveAndCountsCumulative) {
  // Bounds are in seconds: 1 ms, 10 ms and 100 ms, plus the implied +Inf bucket, which makes four
  // cumulative counts for three bounds.
  metrics::Histogram h({0.001, 0.01, 0.1});
  h.Observe(1ms);     // exactly on the first bound: counted there
  h.Observe(1001us);  // just above: the second
  h.Observe(50ms);
  h.Observe(5s);      // beyond every bound: +Inf only
  h.Observe(-3ms);    // a clock step backwards counts as zero
  auto s = h.Read();
  // Up to 1 ms there are two observations (1 ms and the negative one taken as zero), 1001 us makes
  // three, 50 ms four, and 5 s appears only in the last count, which is therefore the total.
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{2, 3, 4, 5}));
  // The negative observation must add nothing to the sum, which is 5.052001. The tolerance only
  // absorbs floating-point rounding.
  EXPECT_NEAR(s.sum_seconds, 0.001 + 0.001001 + 0.05 + 5, 1e-9);

  // The writer puts the "le" label after the caller's own labels, and the _count sample must equal
  // the +Inf bucket, here 5.
  metrics::TextWriter w;
  w.Histogram("x_seconds", {{"port", "1"}}, s);
  const std::string out = w.Take();
  EXPECT_NE(out.find("x_seconds_bucket{port=\"1\",le=\"0.001\"} 2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("x_seconds_bucket{port=\"1\",le=\"+Inf\"} 5\n"), std::string::npos) << out;
  EXPECT_NE(out.find("x_seconds_count{port=\"1\"} 5\n"), std::string::npos) << out;
}

TEST(Histogram, ConcurrentObserversLoseNothing) {
  // One bound splits the load evenly: threads 1 and 3 observe 10 us, below 1 ms, and threads 0 and
  // 2 observe 5 ms, above it. That gives 2 x 20000 = 40000 in the first bucket and 80000 in total.
  metrics::Histogram h({0.001});
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&h, t] {
      for (int i = 0; i < 20000; ++i) h.Observe(std::chrono::microseconds(t % 2 ? 10 : 5000));
    });
  }
  for (auto& t : ts) t.join();
  // Read only after every thread is joined, so no observation is still under way and the counts
  // can be compared exactly.
  auto s = h.Read();
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{40000, 80000}));
}

TEST(MetricsAccess, DecisionTable) {
  using metrics::Access;
  // The three flags are the facts about the client's address: whether it passes the allow list,
  // whether the operator listed it explicitly, and whether it is loopback. They are passed to
  // Decide in this order.
  struct Case {
    const char* name;
    std::string authorization;
    std::string token;
    bool allowed, listed, loopback;
    Access want;
  };
  const std::string tok = "0123456789abcdef";
  // The rows with bad credentials set loopback to true, showing that being local does not replace
  // a configured token. The rows with a good token set listed and loopback to false, so the token
  // alone must admit them. The token with an extra "0" and its first eight characters catch a
  // comparison that stops at the shorter length.
  const Case cases[] = {
      {"token matches", "Bearer " + tok, tok, true, false, false, Access::kServe},
      {"scheme in any case", "bearer  " + tok + " ", tok, true, false, false, Access::kServe},
      {"no header", "", tok, true, false, true, Access::kUnauthorized},
      {"wrong token", "Bearer " + tok + "0", tok, true, false, true, Access::kUnauthorized},
      {"prefix of token", "Bearer " + tok.substr(0, 8), tok, true, false, true, Access::kUnauthorized},
      {"basic scheme", "Basic " + tok, tok, true, false, true, Access::kUnauthorized},
      {"scheme alone", "Bearer", tok, true, false, true, Access::kUnauthorized},
      {"outside the allow list, even with the token", "Bearer " + tok, tok, false, false, false,
       Access::kForbidden},
      {"no token: loopback", "", "", true, false, true, Access::kServe},
      {"no token: on the operator's list", "", "", true, true, false, Access::kServe},
      {"no token, no list: remote refused", "", "", true, false, false, Access::kForbidden},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(metrics::Decide(c.authorization, c.token, c.allowed, c.listed, c.loopback), c.want)
        << c.name;
  }
}

TEST(MetricsLabels, PortAndRouteNames) {
  // The digits are read as a number, so "0080" loses its leading zeros and becomes "80".
  EXPECT_EQ(quenlar::portLabel("port-0080"), "80");
  EXPECT_EQ(quenlar::portLabel("port-12345"), "12345");
  EXPECT_EQ(quenlar::portLabel(""), "none");
  // Without digits, or with a number above 65535 such as 99999, the name falls into "other". Only
  // the empty name gives "none", which keeps traffic without a port apart from traffic with an odd
  // name.
  EXPECT_EQ(quenlar::portLabel("port-"), "other");
  EXPECT_EQ(quenlar::portLabel("port-99999"), "other");
  EXPECT_EQ(quenlar::portLabel("mixed-in"), "other");
  EXPECT_EQ(quenlar::routeLabel("unknown"), "unattributed");
  EXPECT_EQ(quenlar::routeLabel("direct"), "direct");

  // Names of another form share one label: their bytes add up, one series.
  std::map<std::string, model::RouteTotals> totals;
  totals["port-0080"].Direct = {10, 20};
  // Both names map to "other", so their upstream totals {1, 2} and {3, 4} must merge into up 1+3 =
  // 4 and down 2+4 = 6.
  totals["odd-a"].Upstream = {1, 2};
  totals["odd-b"].Upstream = {3, 4};
  metrics::ScrapeView v;
  quenlar::addPortRouteBytes(totals, v);
  // Counts how often the merged pair of labels appears. Two samples with the same labels would be
  // a duplicate series, which Prometheus does not accept within one scrape.
  int others = 0;
  for (const auto& b : v.bytes) {
    if (b.port == "other" && b.route == "upstream") {
      ++others;
      EXPECT_EQ(b.up, 4);
      EXPECT_EQ(b.down, 6);
    }
    if (b.port == "80" && b.route == "direct") {
      EXPECT_EQ(b.down, 20);
    }
  }
  EXPECT_EQ(others, 1);
  // Three input names give only the labels "80" and "other". Each has all five routes, including
  // those without traffic.
  EXPECT_EQ(v.bytes.size(), 10u);  // two labels, five routes each
}

class EndpointTest : public ::testing::Test {
 protected:
  // Starts an endpoint on a fixed small page. Callers choose only the token source and the request
  // deadline, and get null if the start failed, so each test asserts the pointer before using it.
  std::unique_ptr<metrics::Endpoint> start(std::function<core::Result<std::string>()> token,
                                           std::chrono::milliseconds deadline = std::chrono::seconds(3)) {
    metrics::EndpointOptions o;
    // Port 0 lets the system pick a free port, so tests do not collide. The chosen one is read
    // back with Port().
    o.listen = "127.0.0.1:0";
    o.request_deadline = deadline;
    o.token = std::move(token);
    // Every address passes the allow list but none counts as listed. With an empty token it is
    // therefore only the loopback rule that lets curl in.
    o.allowed = [](std::string_view) { return true; };
    o.listed = [](std::string_view) { return false; };
    // The callback is handed a buffer and returns it filled. The constant text lets a test compare
    // the served body byte for byte.
    o.render = [](std::string buf) {
      buf.assign("# HELP a_total A.\n# TYPE a_total counter\na_total 1\n");
      return buf;
    };
    auto ep = metrics::Endpoint::Start(std::move(o));
    EXPECT_TRUE(ep) << ep.error().Text();
    return ep ? std::move(*ep) : nullptr;
  }
  // "status content-type" and the body of one curl request.
  std::pair<std::string, std::string> get(uint16_t port, const std::string& path,
                                          const std::string& header = "") {
    // The body goes to a file and the -w text to standard output, which keeps status and content
    // type apart from the page. The path stands unquoted in a shell command and the header between
    // single quotes, so pass no shell operators in the first and no single quote in the second.
    const std::string out = dir_ / "body";
    auto r = test_support::Run("curl -s --max-time 5 -o " + out +
                               " -w '%{http_code} %{content_type}' " +
                               (header.empty() ? "" : "-H '" + header + "' ") +
                               "http://127.0.0.1:" + std::to_string(port) + path);
    return {r.out, test_support::ReadFile(out)};
  }
  // googletest builds a new fixture for each test, so body files are not shared between tests.
  test_support::TempDir dir_{"metrics-endpoint"};
};

TEST_F(EndpointTest, ServesThePageOnlyWithTheToken) {
  std::string token = "s3cr3t-token";
  // The callback captures the token by reference, which is what lets the later assignment act on
  // the running endpoint. The string is declared first and so outlives the endpoint that reads it.
  auto ep = start([&token]() -> core::Result<std::string> { return token; });
  ASSERT_TRUE(ep);
  EXPECT_EQ(get(ep->Port(), "/metrics").first.substr(0, 3), "401");
  EXPECT_EQ(get(ep->Port(), "/metrics", "Authorization: Bearer wrong").first.substr(0, 3), "401");
  auto ok = get(ep->Port(), "/metrics", "Authorization: Bearer " + token);
  EXPECT_EQ(ok.first, "200 text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(ok.second, "# HELP a_total A.\n# TYPE a_total counter\na_total 1\n");
  // Other paths are not served, even with the token; a query is fine.
  EXPECT_EQ(get(ep->Port(), "/", "Authorization: Bearer " + token).first.substr(0, 3), "404");
  EXPECT_EQ(get(ep->Port(), "/metrics?x=1", "Authorization: Bearer " + token).first.substr(0, 3),
            "200");
  // A new token takes effect at the next request.
  token = "another";
  EXPECT_EQ(get(ep->Port(), "/metrics", "Authorization: Bearer s3cr3t-token").first.substr(0, 3),
            "401");
  // A token that cannot be read serves nobody.
  auto broken = start([]() -> core::Result<std::string> { return core::Failf("decrypt open: x"); });
  ASSERT_TRUE(broken);
  EXPECT_EQ(get(broken->Port(), "/metrics").first.substr(0, 3), "503");
}

// The token is empty throughout, so loopback requests need no Authorization header and the raw
// ones below can stay short.
TEST_F(EndpointTest, SilentAndSlowClientsDelayNoScrape) {
  // A deadline far beyond curl's: a scrape answered while the others are
  // held shows they are served side by side, not one after another.
  auto ep = start([]() -> core::Result<std::string> { return std::string(); },
                  std::chrono::seconds(60));
  ASSERT_TRUE(ep);
  auto dial = [&] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(ep->Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  int silent = dial();                 // connects and sends nothing
  int partial = dial();                // sends half a head and stops
  // A request line and one header without the blank line that ends a head, so the endpoint has to
  // keep waiting for the rest.
  const std::string half = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(send(partial, half.data(), half.size(), 0), static_cast<ssize_t>(half.size()));
  int reader = dial();                 // asks and never reads the answer
  const std::string full = half + "\r\n";
  ASSERT_EQ(send(reader, full.data(), full.size(), 0), static_cast<ssize_t>(full.size()));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get(ep->Port(), "/metrics").first.substr(0, 3), "200");
  // The half-sent head completes later and is answered on the same connection.
  ASSERT_EQ(send(partial, "\r\n", 2, 0), 2);
  std::string got;
  char buf[512];
  // Reads until recv returns 0, so the endpoint must close the connection after its answer for
  // this loop to end.
  for (ssize_t n; (n = recv(partial, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK") << got;
  for (int fd : {silent, partial, reader}) close(fd);
  // An oversized head gets 431, not a hang.
  auto r = test_support::Run("curl -s --max-time 5 -o /dev/null -w '%{http_code}' -H 'X-Big: " +
                             std::string(9000, 'a') + "' http://127.0.0.1:" +
                             std::to_string(ep->Port()) + "/metrics");
  EXPECT_EQ(r.out, "431");
}

// The 200 ms deadline is far below the 10 s receive timeout set further down, so an end of stream
// seen by recv comes from the endpoint's own limit.
TEST_F(EndpointTest, ASilentClientIsDroppedAtTheDeadline) {
  auto ep = start([]() -> core::Result<std::string> { return std::string(); },
                  std::chrono::milliseconds(200));
  ASSERT_TRUE(ep);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(ep->Port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The endpoint closes it: recv sees the end, not a hang.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char b;
  // 0 means an orderly close. A receive timeout would return -1 and an unexpected answer byte 1,
  // so both fail here.
  EXPECT_EQ(recv(fd, &b, 1, 0), 0);
  close(fd);
}

TEST(EndpointStart, BadAddressesFailClearly) {
  // In turn: no port at all, a port that is not a number, and an address whose first octet exceeds
  // 255. Each must fail at Start with the "metrics: listen" prefix, not later while serving.
  for (const char* addr : {"nonsense", "127.0.0.1:notaport", "256.1.1.1:9464"}) {
    metrics::EndpointOptions o;
    o.listen = addr;
    auto ep = metrics::Endpoint::Start(std::move(o));
    ASSERT_FALSE(ep) << addr;
    EXPECT_NE(ep.error().Text().find("metrics: listen"), std::string::npos) << ep.error().Text();
  }
  // A port already taken.
  int port = 0;
  // The helper fills in the port it listens on. Its socket stays open until after Start, otherwise
  // the port would be free again and the start could succeed.
  int fd = test_support::ListenLoopback(1, port);
  metrics::EndpointOptions o;
  o.listen = "127.0.0.1:" + std::to_string(port);
  auto ep = metrics::Endpoint::Start(std::move(o));
  EXPECT_FALSE(ep);
  close(fd);
}

// The dashboard and the alerting rules in docs/ ask only for families the
// page has, and their expressions are valid PromQL (promtool checks the
// dashboard's as recording rules, with Grafana's variables filled in).
TEST(MetricsDocs, DashboardAndAlertsUseRealFamiliesAndValidQueries) {
  const std::string src = QUENLAR_SOURCE_DIR;
  auto rules = test_support::Run("promtool check rules " + src + "/docs/prometheus-alerts.yml 2>&1");
  EXPECT_EQ(rules.status, 0) << rules.out;

  auto dash = common::ParseJSON(test_support::ReadFile(src + "/docs/grafana-dashboard.json"));
  ASSERT_TRUE(dash && dash->is_object());
  std::vector<std::string> exprs;
  // Every panel must have a "targets" array and every target an "expr" string. A panel without
  // queries does not fit this walk.
  for (const auto& panel : dash->as_object().at("panels").as_array()) {
    for (const auto& t : panel.as_object().at("targets").as_array()) {
      exprs.emplace_back(t.as_object().at("expr").as_string());
    }
  }
  // Guards against passing on nothing: if no expressions were found, the loops below would have
  // nothing to check.
  ASSERT_GE(exprs.size(), 10u);

  metrics::Instruments in;
  // Touching one port is enough to give the per-port families something to show on the page.
  in.ports.Get(1);
  const std::string page = metrics::Render(fullView(), in, someProcess());
  // Takes each word starting with one of the two prefixes, up to the first character that is
  // neither a lower-case letter nor an underscore: "rate(quenlar_port_bytes_total[5m])" yields
  // "quenlar_port_bytes_total".
  const std::regex family(R"(\b((quenlar|process)_[a-z_]+))");
  // A histogram's TYPE line carries the bare name, while queries use its _bucket, _sum and _count
  // series. The suffix is therefore cut off, but accepted only if the bare family is declared a
  // histogram. The space after the name stops a shorter name from matching a longer family.
  auto known = [&](std::string name) {
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      std::string_view sv(suffix);
      if (name.size() > sv.size() && name.ends_with(sv) &&
          page.find("# TYPE " + name.substr(0, name.size() - sv.size()) + " histogram") !=
              std::string::npos) {
        return true;
      }
    }
    return page.find("# TYPE " + name + " ") != std::string::npos;
  };
  std::string alerts = test_support::ReadFile(src + "/docs/prometheus-alerts.yml");
  std::vector<std::string> texts = exprs;
  // The alert file is scanned as one text, so names in its annotations and comments are checked as
  // well as those in expressions.
  texts.push_back(alerts);
  for (const auto& e : texts) {
    for (std::sregex_iterator it(e.begin(), e.end(), family), end; it != end; ++it) {
      EXPECT_TRUE(known((*it)[1].str())) << (*it)[1].str() << " is not on the page";
    }
  }

  test_support::TempDir dir("metrics-docs");
  std::ofstream f(dir / "dashboard-rules.yml");
  f << "groups:\n  - name: dashboard\n    rules:\n";
  int n = 0;
  for (std::string e : exprs) {
    // "[$__rate_interval]" becomes "[5m]", for example. No replacement contains its own
    // placeholder, which is why the inner loop ends.
    for (auto [from, to] : {std::pair<std::string, std::string>{"$__rate_interval", "5m"},
                            {"$__range", "1h"}, {"$topn", "10"}, {"$instance", ".*"}}) {
      for (size_t at; (at = e.find(from)) != std::string::npos;) e.replace(at, from.size(), to);
    }
    std::string quoted;
    // Inside a single-quoted YAML scalar only the single quote needs escaping, by doubling it:
    // {a='b'} is written {a=''b''}. Backslashes and double quotes pass through unchanged.
    for (char c : e) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    f << "      - record: dashboard:q" << n++ << "\n        expr: '" << quoted << "'\n";
  }
  // Closed explicitly so that the whole file is on disk before promtool opens it.
  f.close();
  auto check = test_support::Run("promtool check rules " + (dir / "dashboard-rules.yml") + " 2>&1");
  EXPECT_EQ(check.status, 0) << check.out;
}

}  // namespace
