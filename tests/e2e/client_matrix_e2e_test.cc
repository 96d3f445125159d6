// The proxy clients operators' customers use, end to end: the real quenlar
// with the stand-in core, microsocks as the upstream, and origins that record
// exactly what reached them (tests/e2e/client_matrix/origin.py). Every client
// runs through every kind of port (open and user/password; direct and via the
// upstream) and must get its own answers, while every request reaches its own
// origin with its own body, from the route's source address, and no origin
// sees the proxy's own headers. A second test moves large files in parallel
// over HTTP and SOCKS5 through both relay modes of the edge and compares
// SHA-256 sums.
//
// Each test runs in a network namespace of its own: the origins listen on
// 127.0.0.11:80, 127.0.0.12:80 and 127.0.0.13:443 (self-signed), microsocks
// leaves from 127.0.0.3, and local targets are allowed explicitly.
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/json_read.h"
#include "common/text.h"
#include "config/config.h"
#include "edge/inbound.h"
#include "fakes/fake_store.h"
#include "process.h"

using namespace std::chrono_literals;

namespace {

const std::string kBin = QUENLAR_BIN_DIR;
const std::string kHere = CLIENT_MATRIX_DIR;
const std::string kWeb = WEB_DIR;
const std::string kPython = "/usr/bin/python3";  // Debian's, with python3-requests
const int kCoreInbound = 7890;
const int kUpstreamPort = 1080;
const std::string kUpstreamSource = "127.0.0.3";
const std::string kDirectSource = "127.0.0.1";

struct Origin {
  std::string host;
  int port;
  std::string scheme;
  std::string Base() const { return scheme + "://" + host; }  // default ports
  std::string Addr() const { return host + ":" + std::to_string(port); }
};
const Origin kA{"127.0.0.11", 80, "http"};
const Origin kB{"127.0.0.12", 80, "http"};
const Origin kC{"127.0.0.13", 443, "https"};
const Origin* const kOrigins[] = {&kA, &kB, &kC};

std::string Sha256Hex(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}
const std::string kEmptySha = Sha256Hex("");

// The line an origin answers with (and a script of the page carries).
std::string Echo(const Origin& o, const std::string& method, const std::string& target,
                 const std::string& sha = kEmptySha) {
  return "origin=" + o.Addr() + " " + method + " " + target + " sha=" + sha + "\n";
}

// One request as an origin recorded it.
struct Record {
  std::string origin, peer, method, target, body_sha;
  std::vector<std::pair<std::string, std::string>> headers;
  const std::string* Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (common::EqualFold(k, name)) return &v;
    }
    return nullptr;
  }
};

std::vector<Record> ReadRecords(const std::string& path) {
  std::vector<Record> out;
  std::istringstream lines(e2e::ReadFile(path));
  for (std::string line; std::getline(lines, line);) {
    auto v = common::ParseJSON(line);
    if (!v || !v->is_object()) {
      ADD_FAILURE() << "unreadable record: " << line;
      continue;
    }
    const auto& o = v->as_object();
    Record r;
    r.origin = o.at("origin").as_string();
    r.peer = o.at("peer").as_string();
    r.method = o.at("method").as_string();
    r.target = o.at("target").as_string();
    r.body_sha = o.at("bodySha").as_string();
    for (const auto& h : o.at("headers").as_array()) {
      r.headers.emplace_back(h.as_array()[0].as_string(), h.as_array()[1].as_string());
    }
    out.push_back(std::move(r));
  }
  return out;
}

// What a record must look like whoever sent it: an origin-form target, a Host
// naming this origin, none of the proxy's headers. "" when it does. Inside a
// TLS tunnel the gateway sees nothing of the request: what arrives there is
// the client's own choice (wget sends Proxy-Connection through its tunnels),
// so only the credentials, which a client never puts there, count.
std::string RecordFault(const Record& r) {
  std::string faults;
  if (r.target.empty() || r.target[0] != '/') faults += "; absolute-form target (relayed raw)";
  const bool tunnelled = r.origin.ends_with(":443");
  for (const char* h : {"Proxy-Authorization", "Proxy-Connection"}) {
    if (tunnelled && std::string_view(h) == "Proxy-Connection") continue;
    if (r.Header(h)) faults += std::string("; origin saw ") + h;
  }
  const std::string* host = r.Header("Host");
  if (!host) {
    faults += "; no Host header";
  } else {
    std::string want = *host;
    if (want.find(':') == std::string::npos) {
      for (const Origin* o : kOrigins) {
        if (o->host == want) want += ":" + std::to_string(o->port);
      }
    }
    if (want != r.origin) faults += "; request for " + *host + " reached the wrong origin";
  }
  return faults.empty() ? "" : r.method + " " + r.target + " at " + r.origin + faults;
}

struct PortKind {
  std::string name;
  int number;
  bool auth;
  bool upstream;
};
const PortKind kPorts[] = {
    {"open-direct", 31001, false, false},
    {"userpass-direct", 31002, true, false},
    {"open-upstream", 31003, false, true},
    {"userpass-upstream", 31004, true, true},
};

// One cell: a client, a port and the proxy protocol it speaks there.
struct Cell {
  const PortKind* port;
  std::string scheme;  // "http", "socks5h" or "socks5"
  std::string tag;     // first path segment of every URL the cell uses
  std::string dir;     // scratch directory
  std::string body_file, body_sha;  // a 100 kB request body
  // The proxy as a URL, with the credentials when the port wants them.
  std::string Proxy() const {
    return scheme + "://" + (port->auth ? "cli:clipw@" : "") + "127.0.0.1:" +
           std::to_string(port->number);
  }
  std::string Url(const Origin& o, const std::string& rest) const {
    return o.Base() + Path(rest);
  }
  std::string Path(const std::string& rest) const { return "/" + tag + "/" + rest; }
};

// A request that must have reached `at`.
struct Want {
  const Origin* at;
  std::string method, target, body_sha = kEmptySha;
};

struct Outcome {
  e2e::CmdResult run;
  std::string want_out;  // exactly what the client must print
  std::vector<Want> wants;
};

// Commands are bounded whatever the client's own timeouts do.
e2e::CmdResult Bounded(const std::string& cmd) { return e2e::Run("timeout 60 " + cmd + " 2>&1"); }

Outcome Curl(const Cell& c, bool tunnel) {
  Outcome o;
  std::string urls;
  auto get = [&](const Origin& at, const std::string& rest, bool printed = true) {
    o.wants.push_back({&at, "GET", c.Path(rest)});
    if (printed) o.want_out += Echo(at, "GET", c.Path(rest));
  };
  get(kA, "1");
  get(kB, "2");
  get(kA, "3");
  urls = c.Url(kA, "1") + " " + c.Url(kB, "2") + " " + c.Url(kA, "3");
  if (!tunnel) {
    // -L across hosts: the redirect from A leads to B.
    get(kA, "redirect?to=" + c.Url(kB, "4"), false);
    get(kB, "4");
    get(kC, "5");
    urls += " " + e2e::Quote(c.Url(kA, "redirect?to=" + c.Url(kB, "4"))) + " " + c.Url(kC, "5");
  }
  o.run = Bounded(e2e::kCurl + " -sS -k -L --max-time 20 " + (tunnel ? "-p " : "") + "-x " +
                  e2e::Quote(c.Proxy()) + " " + urls);
  return o;
}

Outcome Wget(const Cell& c) {
  Outcome o;
  std::string urls;
  const std::vector<std::pair<const Origin*, std::string>> gets = {
      {&kA, "1"}, {&kB, "2"}, {&kA, "3"}, {&kC, "4"}};
  for (const auto& [at, rest] : gets) {
    o.wants.push_back({at, "GET", c.Path(rest)});
    o.want_out += Echo(*at, "GET", c.Path(rest));
    urls += " " + c.Url(*at, rest);
  }
  std::string proxy = "http://127.0.0.1:" + std::to_string(c.port->number);
  o.run = Bounded("/usr/bin/wget -q -O - -T 10 -t 1 --no-check-certificate -e use_proxy=yes -e http_proxy=" +
                  proxy + " -e https_proxy=" + proxy +
                  (c.port->auth ? " --proxy-user=cli --proxy-password=clipw" : "") + urls);
  return o;
}

// METHOD=URL arguments for the scripted clients, with what each must answer.
std::string Requests(Outcome& o, const Cell& c,
                     std::initializer_list<std::tuple<const Origin*, const char*, const char*>> reqs) {
  std::string args;
  for (auto [at, method, rest] : reqs) {
    std::string sha = std::string(method) == "POST" ? c.body_sha : kEmptySha;
    o.wants.push_back({at, method, c.Path(rest), sha});
    o.want_out += Echo(*at, method, c.Path(rest), sha);
    args += " " + std::string(method) + "=" + c.Url(*at, rest);
  }
  return args;
}

Outcome PythonRequests(const Cell& c) {
  Outcome o;
  std::string args = Requests(o, c, {{&kA, "GET", "1"}, {&kB, "GET", "2"}, {&kB, "POST", "3"},
                                     {&kA, "POST", "4"}, {&kC, "GET", "5"}, {&kA, "GET", "6"}});
  o.run = Bounded(kPython + " " + kHere + "/requests_client.py " + e2e::Quote(c.Proxy()) + " " +
                  c.body_file + args);
  return o;
}

Outcome NodeHttp(const Cell& c) {
  Outcome o;
  std::string args = Requests(o, c, {{&kA, "GET", "1"}, {&kB, "GET", "2"}, {&kB, "POST", "3"},
                                     {&kA, "GET", "4"}});
  o.run = Bounded("node " + kHere + "/node_client.mjs 127.0.0.1 " + std::to_string(c.port->number) +
                  (c.port->auth ? " cli:clipw " : " - ") + c.body_file + args);
  return o;
}

Outcome GitClone(const Cell& c) {
  Outcome o;
  const std::string repo = c.Path("static/repo.git");
  o.wants = {{&kB, "GET", repo + "/info/refs?service=git-upload-pack"}, {&kB, "GET", repo + "/HEAD"}};
  o.want_out = "third\nsecond\nfirst\nthird\n";
  const std::string dest = c.dir + "/clone-" + c.tag;
  o.run = Bounded("env HOME=" + c.dir + " GIT_CONFIG_NOSYSTEM=1 GIT_TERMINAL_PROMPT=0 sh -c " +
                  e2e::Quote("git -c http.proxy=" + c.Proxy() + " -c http.lowSpeedTime=10 clone -q " +
                             c.Url(kB, "static/repo.git") + " " + dest + " && git -C " + dest +
                             " log --format=%s && cat " + dest + "/file.txt"));
  return o;
}

// The chromium cells run in one browser (a launch costs seconds), each in a
// context of its own with its own proxy; their outputs wait here by tag.
std::map<std::string, e2e::CmdResult> chromium_runs;

std::string ChromiumJob(const Cell& c) {
  std::string server = (c.scheme == "http" ? "http" : "socks5") + std::string("://127.0.0.1:") +
                       std::to_string(c.port->number);
  return c.tag + "=" + server + (c.port->auth ? ",cli,clipw," : ",-,-,") + c.Url(kA, "page");
}

void RunChromium(const std::vector<std::string>& jobs) {
  std::string args;
  for (const auto& j : jobs) args += " " + e2e::Quote(j);
  auto r = e2e::Run("timeout 120 node " + kHere + "/chromium_client.mjs " + kWeb + args + " 2>&1");
  // Split at the "== TAG" lines; what comes before the first belongs to all.
  std::string tag, head;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("== ", 0) == 0) {
      tag = line.substr(3);
      chromium_runs[tag] = {r.status, ""};
    } else if (tag.empty()) {
      head += line + "\n";
    } else {
      chromium_runs[tag].out += line + "\n";
    }
  }
  for (const auto& j : jobs) {
    std::string t = j.substr(0, j.find('='));
    if (!chromium_runs.contains(t)) chromium_runs[t] = {r.status == 0 ? 1 : r.status, head};
  }
}

Outcome Chromium(const Cell& c) {
  Outcome o;
  const std::string big_sha = Sha256Hex(std::string(20000, 'x'));
  o.wants = {{&kA, "GET", c.Path("page")}, {&kB, "GET", c.Path("b.js")},
             {&kC, "GET", c.Path("c.js")}, {&kA, "GET", c.Path("f1")},
             {&kB, "GET", c.Path("f2")},   {&kB, "POST", c.Path("api"), big_sha},
             {&kA, "GET", c.Path("f3")},   {&kC, "GET", c.Path("api2")},
             {&kB, "GET", c.Path("f4")}};
  std::vector<std::string> lines;
  for (const Want& w : o.wants) {
    if (w.target == c.Path("page")) continue;
    bool script = w.target.ends_with(".js");
    lines.push_back((script ? w.target.substr(w.target.rfind('/') + 1) : std::string("fetch")) + " " +
                    Echo(*w.at, w.method, w.target, w.body_sha));
  }
  std::sort(lines.begin(), lines.end());
  o.want_out = "page 200\n";
  for (const auto& l : lines) o.want_out += l;
  o.run = chromium_runs[c.tag];
  return o;
}

struct ClientKind {
  std::string name;
  std::vector<std::string> schemes;
  bool needs_auth_free_socks;  // the client cannot give SOCKS5 credentials
  Outcome (*run)(const Cell&);
  bool batched = false;  // runs before the cells (chromium)
};
const ClientKind kClients[] = {
    {"curl", {"http", "socks5h"}, false, [](const Cell& c) { return Curl(c, false); }},
    {"curl-connect", {"http"}, false, [](const Cell& c) { return Curl(c, true); }},
    {"wget", {"http"}, false, Wget},
    {"python-requests", {"http"}, false, PythonRequests},
    {"node-http", {"http"}, false, NodeHttp},
    {"git", {"http", "socks5h"}, false, GitClone},
    {"chromium", {"http", "socks5"}, true, Chromium, true},
};

class ClientMatrix : public ::testing::Test {
 protected:
  void SetUp() override {
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root: " << std::strerror(errno);
    ASSERT_EQ(e2e::Run("ip link set lo up").status, 0);
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(v);
    }
    dir_ = tmp_.path();
    docroot_ = dir_ + "/docroot";
    records_ = dir_ + "/records.jsonl";
    ASSERT_NO_FATAL_FAILURE(MakeDocroot());
    ASSERT_NO_FATAL_FAILURE(StartOrigins());
    ms_ = std::make_unique<e2e::Process>(
        std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p",
                                 std::to_string(kUpstreamPort), "-u", "upuser", "-P", "uppass", "-b",
                                 kUpstreamSource},
        dir_ + "/microsocks.log");
    ASSERT_TRUE(e2e::WaitForPort(kUpstreamPort, 5s));
    ASSERT_NO_FATAL_FAILURE(StartQuenlar());
  }
  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "---- quenlar log ----\n" << e2e::ReadFile(dir_ + "/quenlar.log")
                << "---------------------\n";
    }
    q_.reset();
    ms_.reset();
    origins_.reset();
  }

  void MakeDocroot() {
    // A bare repository with three commits, served as plain files.
    std::string work = dir_ + "/repo-work";
    auto r = e2e::Run(
        "set -e; mkdir -p " + docroot_ + " " + work + "; cd " + work +
        "; export HOME=" + dir_ + " GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t "
        "GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t; git init -q -b main .; "
        "for m in first second third; do echo $m > file.txt; git add file.txt; git commit -q -m $m; done; "
        "git clone -q --bare . " + docroot_ + "/repo.git; cd " + docroot_ + "/repo.git; "
        "git update-server-info 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    // The HTTPS origin's self-signed certificate.
    r = e2e::Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.13 "
                 "-addext subjectAltName=IP:127.0.0.13 -keyout " + dir_ + "/key.pem -out " + dir_ +
                 "/cert.pem 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    std::string body(100 * 1024, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    body_file_ = dir_ + "/body.bin";
    std::ofstream(body_file_, std::ios::binary) << body;
    body_sha_ = Sha256Hex(body);
  }

  void StartOrigins() {
    std::string ready = dir_ + "/origins.ready";
    origins_ = std::make_unique<e2e::Process>(
        std::vector<std::string>{kPython, kHere + "/origin.py", records_, ready, docroot_,
                                 "http:" + kA.Addr(), "http:" + kB.Addr(),
                                 "https:" + kC.Addr() + ":" + dir_ + "/cert.pem:" + dir_ + "/key.pem"},
        dir_ + "/origins.log");
    ASSERT_TRUE(e2e::Eventually([&] { return !e2e::ReadFile(ready).empty(); }, 10s))
        << e2e::ReadFile(dir_ + "/origins.log");
  }

  void StartQuenlar() {
    int panel_port = e2e::FreePort();
    panel_ = e2e::Panel(dir_, panel_port);
    q_ = std::make_unique<e2e::Process>(
        std::vector<std::string>{kBin + "/quenlar", "-data", dir_ + "/data", "-panel",
                                 "127.0.0.1:" + std::to_string(panel_port), "-proxy-host",
                                 "127.0.0.1", "-mihomo", kBin + "/minicore",
                                 // Tests share the host's nftables: the kernel guard is
                                 // tested in namespaces of its own.
                                 "-egress-guard", "off"},
        dir_ + "/quenlar.log",
        std::vector<std::string>{"QUENLAR_MIHOMO_INBOUND=127.0.0.1:" + std::to_string(kCoreInbound)});
    ASSERT_EQ(panel_.Login(dir_ + "/data"), "") << e2e::ReadFile(dir_ + "/quenlar.log");
    // The origins are on loopback: let proxy clients reach them.
    ASSERT_EQ(e2e::AllowLocalTargets(dir_ + "/data/quenlar.db"), "");
    std::string up = panel_.CreateId(
        "/api/upstreams", R"({"name":"ms","type":"socks5","host":"127.0.0.1","port":)" +
                              std::to_string(kUpstreamPort) +
                              R"(,"username":"upuser","password":"uppass"})");
    ASSERT_FALSE(up.empty());
    for (const PortKind& p : kPorts) {
      // No profile: everything direct. The seeded "bypass_list" profile
      // without rules: everything through the upstream.
      std::string profile = p.upstream ? "prof-1" : "";
      std::string id = p.auth ? panel_.CreateUserPassPort(p.number, up, profile)
                              : panel_.CreateId("/api/ports", R"({"portNumber":)" +
                                                                  std::to_string(p.number) +
                                                                  R"(,"upstreamId":")" + up +
                                                                  R"(","profileId":")" + profile +
                                                                  R"(","authMode":"open","enabled":true})");
      ASSERT_FALSE(id.empty()) << p.name;
      // One at a time: the service applies each change in the background,
      // and applies started together can finish out of order.
      ASSERT_TRUE(e2e::WaitForPort(p.number, 20s)) << p.name;
    }
    // Ready when each port routes as it should: one request each, from the
    // route's source address.
    for (const PortKind& p : kPorts) {
      std::string proxy = std::string("socks5h://") + (p.auth ? "cli:clipw@" : "") + "127.0.0.1:" +
                          std::to_string(p.number);
      std::string want = Echo(kA, "GET", "/ready/" + p.name);
      ASSERT_TRUE(e2e::Eventually([&] {
        return e2e::ThroughProxy(proxy, kA.Base() + "/ready/" + p.name) == want;
      }, 20s)) << p.name << " never served";
    }
    for (const Record& r : ReadRecords(records_)) {
      bool upstream = r.target.find("upstream") != std::string::npos;
      if (r.target.rfind("/ready/", 0) == 0) {
        EXPECT_EQ(r.peer, upstream ? kUpstreamSource : kDirectSource) << r.target;
      }
    }
  }

  // Runs one cell and checks what the client got and what the origins saw.
  void RunCell(const ClientKind& client, const Cell& c) {
    SCOPED_TRACE("cell " + c.tag + " (proxy " + c.Proxy() + ")");
    Outcome o = client.run(c);
    EXPECT_EQ(o.run.status, 0) << o.run.out;
    EXPECT_EQ(o.run.out, o.want_out);
    auto all = ReadRecords(records_);
    std::vector<Record> mine;
    for (const Record& r : all) {
      if (r.target.find("/" + c.tag + "/") != std::string::npos) mine.push_back(r);
    }
    const std::string& source = c.port->upstream ? kUpstreamSource : kDirectSource;
    for (const Record& r : mine) {
      EXPECT_EQ(RecordFault(r), "");
      EXPECT_EQ(r.peer, source) << r.method << " " << r.target << " at " << r.origin;
    }
    for (const Want& w : o.wants) {
      bool found = std::any_of(mine.begin(), mine.end(), [&](const Record& r) {
        return r.origin == w.at->Addr() && r.method == w.method && r.target == w.target &&
               r.body_sha == w.body_sha;
      });
      EXPECT_TRUE(found) << w.method << " " << w.target << " (body " << w.body_sha.substr(0, 12)
                         << ") never reached " << w.at->Addr();
    }
  }

  test_support::TempDir tmp_{"quenlar-matrix"};
  std::string dir_, docroot_, records_, body_file_, body_sha_;
  e2e::Panel panel_;
  std::unique_ptr<e2e::Process> origins_, ms_, q_;
};

TEST_F(ClientMatrix, EveryClientThroughEveryKindOfPort) {
  std::vector<std::pair<const ClientKind*, Cell>> cells;
  std::vector<std::string> chromium_jobs;
  for (const ClientKind& client : kClients) {
    for (const PortKind& port : kPorts) {
      for (const std::string& scheme : client.schemes) {
        if (client.needs_auth_free_socks && scheme != "http" && port.auth) continue;
        Cell c{&port, scheme, client.name + "." + scheme + "." + port.name, dir_, body_file_, body_sha_};
        if (client.batched) chromium_jobs.push_back(ChromiumJob(c));
        cells.emplace_back(&client, c);
      }
    }
  }
  RunChromium(chromium_jobs);
  for (const auto& [client, c] : cells) RunCell(*client, c);
  // Nothing any client sent, tagged or not, carried the proxy's headers to an
  // origin or reached the wrong one.
  for (const Record& r : ReadRecords(records_)) EXPECT_EQ(RecordFault(r), "");
}

// The edge in this process with the quenlar's core behind it, bound to its
// own address, as port 31001 (open, direct) of the running service.
class InProcessEdge {
 public:
  InProcessEdge(edge::RelayMode mode, const std::string& bind, const std::string& secret) {
    model::Port p;
    p.ID = "port-31001";
    p.PortNumber = kPorts[0].number;
    p.AuthMode = "open";
    p.Enabled = true;
    EXPECT_TRUE(store_.Replace(std::vector<model::Port>{p}));
    config::Config cfg;
    cfg.ProxyBindHost = bind;
    cfg.MihomoSocksAddr = "127.0.0.1:" + std::to_string(kCoreInbound);
    cfg.EdgeInternalSecret = secret;
    edge::Options o;
    o.relay = mode;
    o.threads = 2;
    edge_ = std::make_unique<edge::EdgeInbound>(store_, cfg, o);
    auto r = edge_->Start(core::Context{});
    EXPECT_TRUE(r) << r.error().Text();
  }
  ~InProcessEdge() { edge_->Stop(); }

 private:
  fakes::FakeStore store_;
  std::unique_ptr<edge::EdgeInbound> edge_;
};

TEST_F(ClientMatrix, ParallelLargeTransfersKeepTheirChecksums) {
  constexpr int kMegabytes = 32;
  std::string sums;
  for (const char* f : {"big1.bin", "big2.bin"}) {
    auto r = e2e::Run("head -c " + std::to_string(kMegabytes << 20) + " /dev/urandom > " + docroot_ +
                      "/" + f + " && sha256sum < " + docroot_ + "/" + f);
    ASSERT_EQ(r.status, 0);
    sums += r.out.substr(0, 64) + " ";
  }
  const std::string sum1 = sums.substr(0, 64), sum2 = sums.substr(65, 64);
  std::string secret(common::TrimSpace(e2e::ReadFile(dir_ + "/data/edge-secret")));
  ASSERT_FALSE(secret.empty());
  InProcessEdge copy(edge::RelayMode::kCopy, "127.0.0.2", secret);
  InProcessEdge splice(edge::RelayMode::kSplice, "127.0.0.4", secret);
  ASSERT_TRUE(e2e::Eventually([] { return e2e::Run("bash -c 'echo > /dev/tcp/127.0.0.2/31001'").status == 0; }, 5s));

  struct Relay {
    std::string name, host;
  };
  // quenlar's own edge (splice, the production path) and the two modes in
  // this process, one after the other, four transfers at once each.
  for (const Relay& relay : {Relay{"quenlar", "127.0.0.1"}, Relay{"copy", "127.0.0.2"},
                             Relay{"splice", "127.0.0.4"}}) {
    SCOPED_TRACE("relay " + relay.name);
    const std::string at = relay.host + ":31001";
    const std::string curl = e2e::kCurl + " -sS --max-time 90 ";
    const std::string tag = "/big-" + relay.name;
    struct Transfer {
      std::string what, cmd, want;
    };
    std::vector<Transfer> transfers = {
        {"plain HTTP GET", curl + "-x http://" + at + " " + kA.Base() + tag + "/static/big1.bin", sum1},
        {"CONNECT GET", curl + "-p -x http://" + at + " " + kB.Base() + tag + "/static/big2.bin", sum2},
        {"SOCKS5 GET", curl + "-x socks5h://" + at + " " + kB.Base() + tag + "/static/big1.bin", sum1},
        {"SOCKS5 POST", curl + "-x socks5h://" + at + " --data-binary @" + docroot_ + "/big2.bin " +
                            kA.Base() + tag + "/upload",
         Echo(kA, "POST", tag + "/upload", sum2)},
    };
    std::vector<std::future<e2e::CmdResult>> running;
    for (const auto& t : transfers) {
      std::string cmd = t.what == "SOCKS5 POST" ? t.cmd : t.cmd + " | sha256sum | cut -c1-64";
      running.push_back(std::async(std::launch::async, [cmd] {
        return e2e::Run("bash -o pipefail -c " + e2e::Quote(cmd) + " 2>&1");
      }));
    }
    for (size_t i = 0; i < transfers.size(); ++i) {
      auto r = running[i].get();
      EXPECT_EQ(r.status, 0) << transfers[i].what << ": " << r.out;
      EXPECT_EQ(common::TrimSpace(r.out), common::TrimSpace(transfers[i].want))
          << transfers[i].what << " arrived changed";
    }
  }
  for (const Record& r : ReadRecords(records_)) EXPECT_EQ(RecordFault(r), "");
}

}  // namespace
