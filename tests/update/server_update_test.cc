// The panel's update routes over the real pipeline, a local HTTPS update host
// and a data directory of their own.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/json_read.h"
#include "fakes/fake_inbound.h"
#include "fakes/fake_mihomo.h"
#include "fakes/fake_store.h"
#include "host_fixture.h"
#include "server/api.h"
#include "server/jobs.h"
#include "update/formats.h"
#include "update/settings.h"

namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;

// Accepts the single token "tok", which Do sends as the ql_session cookie. Login always fails, so
// that cookie is the only way to a session here, and a request built without it gets 401.
class OneSessionAuth : public contracts::Auth {
 public:
  core::Result<std::string> Login(const std::string&, const std::string&, const std::string&) override {
    return core::Fail(core::ErrInvalidCredentials());
  }
  std::optional<std::string> Validate(const std::string& token) override {
    if (token == "tok") return "admin";
    return std::nullopt;
  }
  void Logout(const std::string&) override {}
  core::Result<void> ChangePassword(const std::string&, const std::string&, const std::string&,
                                    const std::string&) override {
    return {};
  }
};

// Joins raw text with no escaping, so arguments must already be valid JSON pieces. extra lands
// right after publishedAt and must begin with a comma; artifacts is the inside of the artifacts
// object, without its braces. Manifest("1.4.4") thus gives a schema 1 manifest for 1.4.4 with one
// artifact of size 3.
std::string Manifest(const std::string& version, const std::string& extra = "",
                     const std::string& artifacts = R"("quenlar-linux-amd64": {"url": "https://h/r.tar.gz", "sha256": "ab", "size": 3})") {
  return "{\"schemaVersion\": 1, \"version\": \"" + version + "\", \"publishedAt\": \"2026-09-01T00:00:00Z\"" +
         extra + ", \"artifacts\": {" + artifacts + "}}";
}

// The update host is shared by the whole suite, so its files and its hit list carry over from test
// to test. That is why each test that needs a manifest puts it under a path of its own. The data
// directory, fakes, jobs and server are created anew for each test.
class UpdateRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { host_ = new update_test::UpdateHost(); }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }

  // Points the manifest variable at the shared host, then builds the server around this test's
  // fakes and data directory. Call it before Do, which needs api_. It returns void because
  // ASSERT_TRUE can only be used in a void function.
  void Start(const std::string& version, const std::string& manifest_path = "/static/updates/manifest.json") {
    ASSERT_TRUE(host_->ok());
    setenv(std::string(update::kManifestURLEnv).c_str(), host_->URL(manifest_path).c_str(), 1);
    server::Deps d;
    d.Store = &store_;
    d.Mihomo = &mihomo_;
    d.Inbound = &inbound_;
    d.Auth = &auth_;
    d.Cfg.DataDir = data_.path();
    d.Version = version;
    api_ = server::New(d, &jobs_);
  }
  // Runs before the members are destroyed, so the jobs are stopped while the server, the fakes and
  // the data directory still exist.
  void TearDown() override { jobs_.Stop(); }

  struct Answer {
    int status;
    std::string body;
    boost::json::value json;
  };
  // Calls Serve directly, as a loopback client with a valid session. A body that is not JSON
  // leaves json null instead of throwing, so a test can still look at the status and the raw text;
  // Str and Bool need an object.
  Answer Do(const std::string& method, const std::string& path, const std::string& body = "") {
    server::Request r;
    r.method = method;
    r.target = path;
    r.body = body;
    r.remote_addr = "127.0.0.1:5000";
    r.headers.emplace_back("Cookie", "ql_session=tok");
    if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
    server::Response w = api_->Serve(r);
    boost::system::error_code ec;
    auto v = boost::json::parse(w.body, ec);
    return {w.status, w.body, ec ? boost::json::value() : v};
  }
  // A missing key and a value that is not a string both give "<absent>", so a comparison fails
  // with a readable text.
  std::string Str(const Answer& a, const char* key) {
    const auto* v = a.json.as_object().if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string("<absent>");
  }
  // at() throws on a missing key, so an absent flag fails the test and cannot pass for false.
  bool Bool(const Answer& a, const char* key) { return a.json.as_object().at(key).as_bool(); }
  std::string Req() const { return data_ / "update-request.json"; }
  std::string Res() const { return data_ / "update-result.json"; }

  static update_test::UpdateHost* host_;
  test_support::TempDir data_;
  fakes::FakeStore store_;
  fakes::FakeMihomo mihomo_;
  fakes::FakeInbound inbound_;
  OneSessionAuth auth_;
  server::Jobs jobs_{1};
  // Declared last and so destroyed first: the server was given raw pointers to the members above,
  // which must outlive it.
  std::unique_ptr<server::Api> api_;
};
update_test::UpdateHost* UpdateRoutes::host_ = nullptr;

TEST_F(UpdateRoutes, CheckReportsANewerRelease) {
  host_->Put("/m/check.json",
             Manifest("1.4.4", R"(, "mandatory": true, "minUpgradeFrom": "1.4.0", "mihomoVersion": "1.19.4",
                                 "releaseNotes": {"vi": "", "en": "english notes"})"));
  Start("1.4.3", "/m/check.json");
  auto a = Do("GET", "/api/update/check");
  ASSERT_EQ(a.status, 200) << a.body;
  // Compares the whole body, so key order and the closing newline are fixed too. The notes come
  // back as one string although the manifest keeps them per language. mihomoVersion 1.19.4 counts
  // as an update here, while 1.19.3 in the next test does not.
  EXPECT_EQ(a.body,
            R"({"currentVersion":"1.4.3","latestVersion":"1.4.4","updateAvailable":true,"mandatory":true,)"
            R"("canUpgrade":true,"minUpgradeFrom":"1.4.0","publishedAt":"2026-09-01T00:00:00Z",)"
            R"("releaseNotes":"english notes","artifact":{"url":"https://h/r.tar.gz","sha256":"ab","size":3},)"
            R"("mihomoVersion":"1.19.4","mihomoNeedsUpdate":true})"
            "\n");
  auto audit = store_.Audit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Action, "update.mandatory_flag_received");
  EXPECT_EQ(audit[0].Detail, "version=1.4.4 publishedAt=2026-09-01T00:00:00Z");

  // A second check within 90 seconds uses the cached manifest.
  Do("GET", "/api/update/check");
  // Counts hits on this test's own path only, since the list also holds those of other tests.
  int fetches = 0;
  for (const auto& h : host_->Hits()) fetches += h == "/m/check.json";
  EXPECT_EQ(fetches, 1);
}

TEST_F(UpdateRoutes, DevBuildsNeverOfferOrAcceptUpdates) {
  host_->Put("/m/dev.json", Manifest("1.4.4", R"(, "minUpgradeFrom": "1.4.0", "mihomoVersion": "1.19.3")"));
  // A server built without a version reports itself as "dev". The check still answers 200 and
  // names no update, while apply is refused with 400.
  Start("", "/m/dev.json");
  auto a = Do("GET", "/api/update/check");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Str(a, "currentVersion"), "dev");
  EXPECT_FALSE(Bool(a, "updateAvailable"));
  EXPECT_TRUE(Bool(a, "canUpgrade"));
  EXPECT_FALSE(Bool(a, "mihomoNeedsUpdate"));
  EXPECT_EQ(Str(a, "artifact"), "<absent>");
  auto b = Do("POST", "/api/update/apply", R"({"targetVersion":"1.4.4"})");
  EXPECT_EQ(b.status, 400);
  EXPECT_EQ(Str(b, "error"), "bản dev không hỗ trợ tự cập nhật");
}

TEST_F(UpdateRoutes, CheckFailsWithBadGateway) {
  host_->Put("/m/v2.json", "{\"schemaVersion\": 2}");
  struct Case {
    std::string url, want;
  };
  // The redirect leads to the schema 2 manifest. If it were followed, the first case would end in
  // the schema message of the third; the 302 shows that the redirect itself is the error.
  for (const Case& c : std::vector<Case>{
           {host_->URL("/redirect?to=" + host_->URL("/m/v2.json")), "HTTP 302 từ URL manifest"},
           {host_->URL("/m/missing.json"), "HTTP 404 từ URL manifest"},
           {host_->URL("/m/v2.json"), "schema manifest không hỗ trợ: 2 (cần 1)"}}) {
    setenv(std::string(update::kManifestURLEnv).c_str(), c.url.c_str(), 1);
    server::Deps d;
    d.Store = &store_;
    d.Mihomo = &mihomo_;
    d.Inbound = &inbound_;
    d.Auth = &auth_;
    d.Cfg.DataDir = data_.path();
    d.Version = "1.4.3";
    // Each case gets a new server after its URL is set, so nothing the former server held can
    // answer for it.
    api_ = server::New(d, &jobs_);
    auto a = Do("GET", "/api/update/check");
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(Str(a, "error"), "không truy cập được máy chủ cập nhật: " + c.want);
  }
}

TEST_F(UpdateRoutes, ApplyRefusesBadTargetsBeforeFetching) {
  Start("1.4.3", "/m/never-fetched.json");
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const std::string malformed = "targetVersion không hợp lệ: cần dạng MAJOR.MINOR.PATCH";
  // With 1.4.3 running, an equal target is refused just like the older 1.4.2. 0.0.0 has three
  // parts but still counts as malformed, as does a leading "v".
  for (const Case& c : std::vector<Case>{
           {"{", 400, "request không hợp lệ"},
           {R"({"targetVersion":"1.4"})", 400, malformed},
           {R"({"targetVersion":"v1.4.4"})", 400, malformed},
           {R"({"targetVersion":"0.0.0"})", 400, malformed},
           {R"({"targetVersion":"1.4.3"})", 400, "phiên bản đích 1.4.3 không mới hơn phiên bản hiện tại 1.4.3"},
           {R"({"targetVersion":"1.4.2"})", 400, "phiên bản đích 1.4.2 không mới hơn phiên bản hiện tại 1.4.3"}}) {
    auto a = Do("POST", "/api/update/apply", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(Str(a, "error"), c.error) << c.body;
  }
  // The refusals must come from the request alone: no manifest fetch and no request file.
  for (const auto& h : host_->Hits()) EXPECT_NE(h, "/m/never-fetched.json");
  EXPECT_FALSE(fs::exists(Req()));
}

TEST_F(UpdateRoutes, ApplyHandsOverOnceAndStatusFollowsTheFiles) {
  host_->Put("/m/apply.json", Manifest("1.4.4"));
  Start("1.4.3", "/m/apply.json");
  // 1.4.5 is newer than 1.4.3 and passes the version check, but the manifest says 1.4.4, hence
  // 409. The refusal does not block the apply that follows.
  auto mismatch = Do("POST", "/api/update/apply", R"({"targetVersion":"1.4.5"})");
  EXPECT_EQ(mismatch.status, 409);
  EXPECT_EQ(Str(mismatch, "error"), "manifest ghi phiên bản \"1.4.4\", khác với yêu cầu \"1.4.5\"");

  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // next request.
  std::ofstream(Res()) << "stale";
  auto a = Do("POST", "/api/update/apply", R"({"targetVersion":"1.4.4"})");
  ASSERT_EQ(a.status, 202) << a.body;
  EXPECT_EQ(Str(a, "state"), "downloading");
  EXPECT_EQ(Str(a, "targetVersion"), "1.4.4");
  const std::string nonce = Str(a, "nonce");
  EXPECT_EQ(nonce.size(), 32u);
  // The 202 is sent while the hand-over is left to a job, so the files may be read only once the
  // jobs are idle.
  ASSERT_TRUE(jobs_.WaitIdle(std::chrono::seconds(10)));

  auto req = update::DecodeRequest(ReadFile(Req()));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->TargetVersion, "1.4.4");
  EXPECT_EQ(req->CurrentVersion, "1.4.3");
  // The nonce in the answer must equal the one in the file and in the audit entry, which ties all
  // three to one apply.
  EXPECT_EQ(req->Nonce, nonce);
  EXPECT_TRUE(req->RequestedAt.ends_with("Z"));
  EXPECT_TRUE(ReadFile(Req()).starts_with("{\n  \"targetVersion\": \"1.4.4\","));
  struct stat st{};
  ASSERT_EQ(::stat(Req().c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(Req() + ".tmp"));
  EXPECT_FALSE(fs::exists(Res()));  // the old result went first
  auto audit = store_.Audit();
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(audit.back().Action, "update.apply");
  EXPECT_EQ(audit.back().Detail, "target=1.4.4 nonce=" + nonce);

  // While the request file is there, the status is "pending"; the steps below remove and write
  // files to move it on.
  EXPECT_EQ(Do("GET", "/api/update/status").body, "{\"state\":\"pending\",\"progress\":0}\n");
  // A second apply is refused while the hand-over stands.
  auto again = Do("POST", "/api/update/apply", R"({"targetVersion":"1.4.4"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Str(again, "error"), "đang có một tiến trình cập nhật khác chạy");

  // The updater consumed the request: the status reads its result.
  fs::remove(Req());
  // With neither file present, the status falls back to the apply that was started, with its
  // target version.
  EXPECT_EQ(Do("GET", "/api/update/status").body,
            "{\"state\":\"downloading\",\"progress\":0,\"version\":\"1.4.4\"}\n");
  // Carries the nonce of this apply, as a result for this request would.
  update::UpdateResult res{nonce, true, "1.4.3", "1.4.4", "2026-09-01T00:00:00Z", ""};
  std::ofstream(Res()) << update::EncodeResult(res);
  EXPECT_EQ(Do("GET", "/api/update/status").body,
            "{\"state\":\"complete\",\"progress\":0,\"version\":\"1.4.4\"}\n");
  res.Success = false;
  std::ofstream(Res(), std::ios::trunc) << update::EncodeResult(res);
  EXPECT_EQ(Str(Do("GET", "/api/update/status"), "error"),
            "cập nhật thất bại (không có chi tiết trong file kết quả)");
  // A result that cannot be decoded reads as idle, not as an error.
  std::ofstream(Res(), std::ios::trunc) << "{broken";
  EXPECT_EQ(Do("GET", "/api/update/status").body, "{\"state\":\"idle\",\"progress\":0}\n");
}

TEST_F(UpdateRoutes, APendingRequestMakesTheHandOverFail) {
  host_->Put("/m/pending.json", Manifest("1.4.4"));
  Start("1.4.3", "/m/pending.json");
  // Stands for a request not yet consumed. Apply still answers 202, because the clash shows up
  // only in the job, which must leave the existing file as it is.
  std::ofstream(Req()) << "{}";
  auto a = Do("POST", "/api/update/apply", R"({"targetVersion":"1.4.4"})");
  ASSERT_EQ(a.status, 202);
  ASSERT_TRUE(jobs_.WaitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(ReadFile(Req()), "{}");
  // The file has to go first, since a present request file is reported as pending and would hide
  // the job's error.
  fs::remove(Req());
  EXPECT_EQ(Do("GET", "/api/update/status").body,
            "{\"state\":\"error\",\"progress\":0,\"error\":\"đã tồn tại yêu cầu cập nhật đang chờ xử lý\"}\n");
  // After an error a new apply may start again.
  EXPECT_EQ(Do("POST", "/api/update/apply", R"({"targetVersion":"1.4.4"})").status, 202);
}

TEST_F(UpdateRoutes, ApplyRefusesAnArtifactWithoutHash) {
  // The version matches, so apply answers 202; the missing sha256 is refused later in the job,
  // before a request file is written.
  host_->Put("/m/nohash.json", Manifest("1.4.4", "", R"("quenlar-linux-amd64": {"url": "https://h/r.tar.gz"})"));
  Start("1.4.3", "/m/nohash.json");
  ASSERT_EQ(Do("POST", "/api/update/apply", R"({"targetVersion":"1.4.4"})").status, 202);
  ASSERT_TRUE(jobs_.WaitIdle(std::chrono::seconds(10)));
  EXPECT_FALSE(fs::exists(Req()));
  EXPECT_EQ(Str(Do("GET", "/api/update/status"), "error"), "artifact trong manifest thiếu url hoặc sha256");
}

TEST_F(UpdateRoutes, TheRequestIsNeverWrittenThroughALink) {
  host_->Put("/m/link.json", Manifest("1.4.4"));
  Start("1.4.3", "/m/link.json");
  std::ofstream(data_ / "victim") << "keep";
  // The request is written under the .tmp name first. With a link waiting there, the open must
  // fail, leaving the link's target unchanged and no request file behind.
  fs::create_symlink(data_ / "victim", Req() + ".tmp");
  ASSERT_EQ(Do("POST", "/api/update/apply", R"({"targetVersion":"1.4.4"})").status, 202);
  ASSERT_TRUE(jobs_.WaitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(ReadFile(data_ / "victim"), "keep");
  EXPECT_FALSE(fs::exists(Req()));
  EXPECT_TRUE(Str(Do("GET", "/api/update/status"), "error").starts_with("ghi yêu cầu cập nhật thất bại: open "));
}

TEST_F(UpdateRoutes, RoutesNeedASession) {
  Start("1.4.3");
  // Built by hand because Do always adds the session cookie.
  server::Request r;
  r.method = "GET";
  r.target = "/api/update/status";
  r.remote_addr = "127.0.0.1:5000";
  EXPECT_EQ(api_->Serve(r).status, 401);
}

}  // namespace
