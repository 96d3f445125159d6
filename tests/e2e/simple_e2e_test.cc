// The one-form setup and the backup round trip as an operator meets them: the
// real quenlar with the stand-in core, two microsocks upstreams that leave
// from different loopback addresses, curl as the client.
#include <signal.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "common/json_read.h"
#include "common/text.h"
#include "process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kBin = QUENLAR_BIN_DIR;

std::string Field(const std::string& json, const char* key) {
  auto v = common::ParseJSON(json);
  if (!v || !v->is_object() || !v->as_object().contains(key)) return "";
  const auto& f = v->as_object().at(key);
  return f.is_string() ? std::string(f.as_string()) : "";
}

class SimpleE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    panel_port_ = e2e::FreePort();
    panel_ = e2e::Panel(dir_, panel_port_);
    ASSERT_FALSE(e2e::PortOpen(20000)) << "the first simple port 20000 is taken";
  }
  void TearDown() override {
    q_.reset();
    if (HasFailure()) std::cerr << "---- quenlar log ----\n" << e2e::ReadFile(dir_ + "/quenlar.log");
  }

  void StartAndLogin() {
    q_ = std::make_unique<e2e::Process>(
        std::vector<std::string>{kBin + "/quenlar", "-data", dir_ + "/data", "-panel",
                                 "127.0.0.1:" + std::to_string(panel_port_), "-proxy-host",
                                 "127.0.0.1", "-mihomo", kBin + "/minicore",
                                 // the host's network namespace: no egress table
                                 "-egress-guard", "off"},
        dir_ + "/quenlar.log", e2e::FreeCoreAddrEnv());
    ASSERT_EQ(panel_.Login(dir_ + "/data"), "");
    // The tests' targets are on loopback: let proxy clients reach them.
    ASSERT_EQ(e2e::AllowLocalTargets(dir_ + "/data/quenlar.db"), "");
  }
  void Stop() {
    q_->Signal(SIGTERM);
    EXPECT_EQ(q_->Wait(20s), 0);
    q_.reset();
  }

  // What curl gets from the target through one client line "host:port:user:pass".
  std::string Through(const std::string& line, const std::string& url) {
    auto parts = common::Split(line, ':');
    if (parts.size() != 4) return "bad line " + line;
    return e2e::ThroughProxy("socks5h://" + parts[2] + ":" + parts[3] + "@" + parts[0] + ":" + parts[1],
                             url);
  }

  // Every list the panel shows, without the upstreams' row numbers, the
  // ports' live figures (a finished client's relay may still be counted) and
  // the proxies' health.
  std::string Lists() {
    std::string out;
    for (const char* p : {"/api/upstreams", "/api/ports", "/api/profiles",
                          "/api/profiles/simple-1/domains", "/api/whitelist",
                          "/api/resource-proxies"}) {
      out += std::string(p) + " " + panel_.Api("GET", p).first + "\n";
    }
    auto form = panel_.Api("GET", "/api/simple/config").first;
    out += Field(form, "inputProxy") + "|" + Field(form, "outputProxy") + "|" +
           Field(form, "domain1") + "|" + Field(form, "whitelist") + "\n";
    out = std::regex_replace(out, std::regex(R"(,"seq":[0-9]+)"), "");
    // A port's byte totals are live figures, not part of the record.
    out = std::regex_replace(out, std::regex(R"(,"totals":\{.*?"resetAtMs":[0-9]+\})"), "");
    // So are a proxy's health, which the background checks keep measuring.
    out = std::regex_replace(
        out,
        std::regex(R"re("status":"(unknown|checking|online|offline)"(,"latencyMs":[0-9]+)?(,"lastCheckAt":"[^"]*")?)re"),
        R"("status":"measured")");
    return std::regex_replace(
        out, std::regex(R"re("status":"(idle|active)","upBps":[0-9]+,"downBps":[0-9]+,"connections":[0-9]+)re"),
        R"("status":"enabled")");
  }

  test_support::TempDir tmp_{"quenlar-simple-e2e"};
  std::string dir_;
  int panel_port_ = 0;
  e2e::Panel panel_;
  std::unique_ptr<e2e::Process> q_;
};

TEST_F(SimpleE2E, FormLinesProxyThroughTheirUpstreamsAndSurviveABackupRoundTrip) {
  e2e::PeerEchoServer target;
  const int p1 = e2e::FreePort(), p2 = e2e::FreePort();
  e2e::Process ms1({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(p1), "-u",
                    "upuser", "-P", "uppass", "-b", "127.0.0.2"},
                   dir_ + "/ms1.log");
  e2e::Process ms2({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(p2), "-b",
                    "127.0.0.3"},
                   dir_ + "/ms2.log");
  ASSERT_TRUE(e2e::WaitForPort(p1, 5s));
  ASSERT_TRUE(e2e::WaitForPort(p2, 5s));
  ASSERT_NO_FATAL_FAILURE(StartAndLogin());

  const std::string form =
      R"({"inputProxy":"127.0.0.1:)" + std::to_string(p1) + R"(:upuser:uppass\n127.0.0.1:)" +
      std::to_string(p2) +
      R"(","inputType":"socks5","domain1":"localhost","mode1":"bypass_list",)"
      R"("whitelist":"192.0.2.0/24 # office","ipAuthEnabled":false,"portAuthEnabled":true,)"
      R"("portUsername":"cli","portPassRandom":true})";
  auto [saved, code] = panel_.Api("POST", "/api/simple/config", form);
  ASSERT_EQ(code, 200) << saved;
  auto lines = common::Split(Field(saved, "outputProxy"), '\n');
  ASSERT_EQ(lines.size(), 2u) << saved;
  EXPECT_TRUE(lines[0].starts_with("127.0.0.1:20000:cli:")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("127.0.0.1:20001:cli:")) << lines[1];
  ASSERT_TRUE(e2e::WaitForPort(20000, 20s));
  ASSERT_TRUE(e2e::WaitForPort(20001, 20s));

  const std::string other = "http://127.0.0.1:" + std::to_string(target.port()) + "/";
  const std::string listed = "http://localhost:" + std::to_string(target.port()) + "/";
  std::string got;
  e2e::Eventually([&] { return !(got = Through(lines[0], other)).empty(); }, 15s);
  EXPECT_EQ(got, "peer=127.0.0.2");
  EXPECT_EQ(Through(lines[1], other), "peer=127.0.0.3");
  EXPECT_EQ(Through(lines[0], listed), "peer=127.0.0.1") << "the listed domain goes direct";
  EXPECT_EQ(Through(lines[1], listed), "peer=127.0.0.1");
  EXPECT_EQ(Through("127.0.0.1:20000:cli:wrong", other), "");

  // Backup, wipe every record, restore: the panel shows the same lists, and
  // traffic flows again once the background apply has run.
  const std::string before = Lists();
  auto [file, bcode] = panel_.Api("GET", "/api/backup");
  ASSERT_EQ(bcode, 200) << file;
  EXPECT_EQ(file.find("uppass"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(Stop());
  for (const char* f : {"quenlar.db", "quenlar.db-wal", "quenlar.db-shm"}) {
    fs::remove(dir_ + "/data/" + f);
  }
  ASSERT_NO_FATAL_FAILURE(StartAndLogin());
  EXPECT_EQ(panel_.Api("GET", "/api/upstreams").first, "[]\n");
  ASSERT_FALSE(e2e::WaitForPort(20000, 2s));

  auto [restored, rcode] = panel_.Api("POST", "/api/restore", file);
  ASSERT_EQ(rcode, 200) << restored;
  EXPECT_NE(restored.find(R"("upstreams":2,"ports":2)"), std::string::npos) << restored;
  ASSERT_TRUE(e2e::WaitForPort(20000, 20s));
  std::string after;
  EXPECT_TRUE(e2e::Eventually([&] { return (after = Lists()) == before; }, 15s))
      << "before:\n" << before << "after:\n" << after;
  got.clear();
  e2e::Eventually([&] { return !(got = Through(lines[0], other)).empty(); }, 15s);
  EXPECT_EQ(got, "peer=127.0.0.2");

  ASSERT_EQ(panel_.Api("POST", "/api/restore", file).second, 200);
  EXPECT_TRUE(e2e::Eventually([&] { return (after = Lists()) == before; }, 15s))
      << "before:\n" << before << "after:\n" << after;

  // A damaged file is refused and changes nothing.
  std::string cipher = Field(file, "cipher");
  cipher[cipher.size() / 2] = cipher[cipher.size() / 2] == 'A' ? 'B' : 'A';
  auto [bad, badcode] = panel_.Api("POST", "/api/restore",
                            R"({"version":1,"kind":"quenlar-backup","cipher":")" + cipher + R"("})");
  EXPECT_EQ(badcode, 400);
  EXPECT_EQ(Field(bad, "error"), "giải mã backup thất bại — sai khóa hoặc file hỏng");
  EXPECT_EQ(Lists(), before);
}

TEST_F(SimpleE2E, ABasicSaveLeavesRecordsMadeOnTheAdvancedPagesWorking) {
  e2e::PeerEchoServer target;
  const int up = e2e::FreePort();
  e2e::Process ms({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(up), "-b",
                   "127.0.0.2"},
                  dir_ + "/ms.log");
  ASSERT_TRUE(e2e::WaitForPort(up, 5s));
  ASSERT_NO_FATAL_FAILURE(StartAndLogin());

  // An upstream and a port on a profile of its own, made on the Advanced pages.
  auto made = [&](const std::string& path, const std::string& body) {
    auto [out, c] = panel_.Api("POST", path, body);
    EXPECT_EQ(c, 200) << path << ": " << out;
    return Field(out, "id");
  };
  const std::string prof = made("/api/profiles", R"({"name":"Office","mode":"bypass_list"})");
  const std::string upstream =
      made("/api/upstreams", R"({"name":"office-exit","type":"socks5","host":"127.0.0.1","port":)" +
                                 std::to_string(up) + "}");
  const int office = e2e::FreePort();
  made("/api/ports", R"({"portNumber":)" + std::to_string(office) +
                         R"(,"authMode":"open","enabled":true,"upstreamId":")" + upstream +
                         R"(","profileId":")" + prof + R"("})");
  const std::string url = "http://127.0.0.1:" + std::to_string(target.port()) + "/";
  const std::string via = "socks5h://127.0.0.1:" + std::to_string(office);
  ASSERT_TRUE(e2e::WaitForPort(office, 20s));
  std::string got;
  e2e::Eventually([&] { return (got = e2e::ThroughProxy(via, url)) == "peer=127.0.0.2"; }, 15s);
  ASSERT_EQ(got, "peer=127.0.0.2");

  // The upstream and the port as the panel lists them (without live figures).
  auto records = [&] {
    std::string out;
    for (const char* p : {"/api/upstreams", "/api/ports"}) {
      auto v = common::ParseJSON(panel_.Api("GET", p).first);
      if (!v || !v->is_array()) return std::string("unreadable ") + p;
      for (const auto& rec : v->as_array()) {
        auto o = rec.as_object();
        const bool port = o.contains("portNumber");
        if (port ? o.at("portNumber").as_int64() != office : o.at("id").as_string() != upstream) {
          continue;
        }
        if (port) {
          for (const char* live : {"status", "upBps", "downBps", "connections", "totals"}) o.erase(live);
        } else {
          // The background health checks keep measuring the upstream.
          for (const char* live : {"status", "latencyMs", "lastCheckAt"}) o.erase(live);
        }
        out += boost::json::serialize(o) + "\n";
      }
    }
    return out;
  };
  const std::string before = records();
  ASSERT_NE(before.find("office-exit"), std::string::npos) << before;

  // The form lists the upstream's address: it is reused as it is. Then a
  // form without it: the upstream and the office port stay and carry traffic.
  const std::string line = "127.0.0.1:" + std::to_string(up);
  for (const std::string& input : {line, std::string()}) {
    auto [saved, code] = panel_.Api(
        "POST", "/api/simple/config",
        R"({"inputProxy":")" + input + R"(","inputType":"socks5","ipAuthEnabled":true})");
    ASSERT_EQ(code, 200) << saved;
    EXPECT_EQ(records(), before) << "after saving " << input;
    if (!input.empty()) {
      EXPECT_NE(Field(saved, "inputProxy").find(line), std::string::npos) << saved;
    }
    EXPECT_EQ(e2e::ThroughProxy(via, url), "peer=127.0.0.2") << "after saving " << input;
  }
}

}  // namespace
