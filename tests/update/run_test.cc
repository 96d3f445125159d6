// One updater run against a local HTTPS update host, with the installation's
// paths in a temporary directory and a systemctl stand-in: every outcome of
// the run (pre-check failure, failure with a result, success).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "host_fixture.h"
#include "update/formats.h"
#include "updater.h"

namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Describes what Publish() puts on the host. The defaults give a release that installs cleanly
// over 1.4.3, so a test changes only the field it is about and any failure can be traced to that
// change.
struct Release {
  std::string version = "1.4.4";
  std::vector<std::pair<std::string, std::string>> entries = {
      {"quenlar-1.4.4/bin/quenlar", update_test::FakeELF("svc-new")},
      {"quenlar-1.4.4/bin/mihomo", update_test::FakeELF("core-new")},
      {"quenlar-1.4.4/bin/quenlar-updater", update_test::FakeELF("upd-new")}};
  std::string url;         // default: the archive on the host
  std::string sha;         // default: the archive's hash
  // Negative means unset, because 0 has a meaning of its own as a size.
  int64_t size = -1;       // default: the archive's size
  std::string core_sha;    // the mihomo-linux-amd64 artifact's hash; empty: none
  std::string min_from;
  int schema = 1;
  bool artifact = true;
  std::string signature;   // "" none; "sign" signs with the test key; other: as is
};

// The members are public because the setup functions in FailuresLeaveTheOldInstallation receive an
// UpdaterRun& and use host_ and key_ through it. A test class derived from this one could not
// reach protected members through a reference to the base.
class UpdaterRun : public ::testing::Test {
  public:
  static void SetUpTestSuite() { host_ = new update_test::UpdateHost(); }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }

  // Some tests call this again to get a fresh starting point after a run. It rewrites the old
  // binaries, the stamp and the request, and recreates the staging directory that a successful run
  // removes. It does not touch env_.pubkey_hex, an existing result file or systemctl.log, so those
  // carry over within a test.
  void SetUp() override {
    ASSERT_TRUE(host_->ok());
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "stage");
    ::chmod((dir_ / "stage").c_str(), 0700);
    // The user id is a plain value in the environment, so the root check can pass without the
    // tests running as root. The expected staging owner is the real effective user for the same
    // reason, since that user creates the directory.
    env_.uid = 0;
    env_.staging_owner = ::geteuid();
    env_.request_path = dir_ / "data/update-request.json";
    env_.result_path = dir_ / "data/update-result.json";
    env_.stamp_path = dir_ / "bin/installed-version";
    env_.bin_dir = dir_ / "bin";
    env_.staging_dir = dir_ / "stage";
    env_.manifest_url = host_->URL("/static/updates/manifest.json");
    // The script appends its arguments as one line per call, so the log shows both whether a
    // restart was requested and with which words.
    WriteFile(dir_ / "systemctl", "#!/bin/sh\necho \"$@\" >> " + (dir_ / "systemctl.log") + "\n");
    ::chmod((dir_ / "systemctl").c_str(), 0755);
    env_.systemctl = dir_ / "systemctl";
    WriteFile(dir_ / "bin/quenlar", "svc-old");
    WriteFile(dir_ / "bin/mihomo", "core-old");
    WriteFile(dir_ / "bin/quenlar-updater", "upd-old");
    WriteFile(env_.stamp_path, "1.4.3\n");
    Request("1.4.4");
  }

  void Request(const std::string& target, const std::string& nonce = "0123456789abcdef0123456789abcdef") {
    WriteFile(env_.request_path, update::EncodeRequest({target, "1.4.3", "2026-09-01T00:00:00Z", nonce}));
  }

  // Publishes the archive and the manifest for `r`.
  void Publish(const Release& r) {
    // A new name for each publish tells this archive apart from earlier ones in the same test. The
    // counter restarts with every test while the host and its hits log live on, so r-1.tar.gz can
    // already appear in the log from an earlier test.
    const std::string name = "/static/updates/r-" + std::to_string(++serial_) + ".tar.gz";
    update_test::MakeTarGz(dir_ / "r.tar.gz", r.entries);
    // Hash and size are taken from the bytes just built, because a compressed archive stores file
    // times and so differs from run to run.
    std::string data = ReadFile(dir_ / "r.tar.gz");
    host_->Put(name, data);
    archive_path_ = name;
    std::string arts;
    if (r.artifact) {
      arts = fmt::format(R"("quenlar-linux-amd64": {{"url": "{}", "sha256": "{}", "size": {}}})",
                         r.url.empty() ? host_->URL(name) : r.url,
                         r.sha.empty() ? update_test::SHA256Hex(data) : r.sha,
                         r.size >= 0 ? r.size : static_cast<int64_t>(data.size()));
    }
    if (!r.core_sha.empty()) {
      // The comma is written only when the first artifact is present, which keeps the JSON valid
      // when this one stands alone.
      arts += fmt::format(R"({}"mihomo-linux-amd64": {{"url": "", "sha256": "{}"}})",
                          arts.empty() ? "" : ", ", r.core_sha);
    }
    std::string text = fmt::format(
        "{{\n  \"schemaVersion\": {},\n  \"version\": \"{}\",\n  \"minUpgradeFrom\": \"{}\",\n"
        "  \"artifacts\": {{{}}}{}\n}}\n",
        r.schema, r.version, r.min_from, arts, r.signature.empty() ? "" : ",\n  \"signature\": \"\"");
    // Signing comes last because the signature covers the complete text, and a later change to any
    // field would invalidate it. The other branch puts a given string into the same slot; 15 is
    // the length of the slot, 11 for the quoted name, 2 for the colon and space, 2 for the empty
    // quotes.
    if (r.signature == "sign") {
      text = update_test::SignManifest(key_, text);
    } else if (!r.signature.empty()) {
      auto at = text.find("\"signature\": \"\"");
      text.replace(at, 15, "\"signature\": \"" + r.signature + "\"");
    }
    host_->Put("/static/updates/manifest.json", text);
  }

  // A result that cannot be decoded is recorded as a failure along with the raw file, and a
  // default result is returned so that the caller's remaining checks still run.
  update::UpdateResult Result() {
    auto r = update::DecodeResult(ReadFile(env_.result_path));
    EXPECT_TRUE(r) << ReadFile(env_.result_path);
    return r.value_or(update::UpdateResult{});
  }

  void ExpectOldBinaries(const std::string& stamp = "1.4.3\n") {
    EXPECT_EQ(ReadFile(dir_ / "bin/quenlar"), "svc-old");
    EXPECT_EQ(ReadFile(dir_ / "bin/mihomo"), "core-old");
    EXPECT_EQ(ReadFile(dir_ / "bin/quenlar-updater"), "upd-old");
    EXPECT_EQ(ReadFile(env_.stamp_path), stamp);
    EXPECT_EQ(ReadFile(dir_ / "systemctl.log"), "");
  }

  bool ArchiveFetched() const {
    for (const auto& h : host_->Hits()) {
      if (h == archive_path_) return true;
    }
    return false;
  }

  static update_test::UpdateHost* host_;
  test_support::TempDir dir_;
  updater::RunEnv env_;
  update_test::SigningKey key_;
  std::string archive_path_;
  int serial_ = 0;
};
update_test::UpdateHost* UpdaterRun::host_ = nullptr;

// Checks the complete effect of a good run. Besides the three binaries and the stamp, the request,
// the staging directory and the temporary result file must be gone, or a later run could pick up
// leftovers. The result carries the nonce of the request, which ties it to the run that was asked
// for, and mode 0644 lets other users read it.
TEST_F(UpdaterRun, InstallsRecordsAndRestarts) {
  Release r;
  r.core_sha = update_test::SHA256Hex(update_test::FakeELF("core-new"));
  Publish(r);
  auto res = updater::run(env_);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(ReadFile(dir_ / "bin/quenlar"), update_test::FakeELF("svc-new"));
  EXPECT_EQ(ReadFile(dir_ / "bin/mihomo"), update_test::FakeELF("core-new"));
  EXPECT_EQ(ReadFile(dir_ / "bin/quenlar-updater"), update_test::FakeELF("upd-new"));
  EXPECT_EQ(ReadFile(env_.stamp_path), "1.4.4");
  EXPECT_EQ(ReadFile(dir_ / "systemctl.log"), "restart quenlar\n");
  EXPECT_FALSE(fs::exists(env_.request_path));
  EXPECT_FALSE(fs::exists(env_.staging_dir));
  EXPECT_FALSE(fs::exists(env_.result_path + ".tmp"));
  auto out = Result();
  EXPECT_TRUE(out.Success);
  EXPECT_EQ(out.Nonce, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(out.FromVersion, "1.4.3");
  EXPECT_EQ(out.ToVersion, "1.4.4");
  EXPECT_EQ(out.Error, "");
  EXPECT_TRUE(out.CompletedAt.ends_with("Z"));
  struct stat st{};
  ASSERT_EQ(::stat(env_.result_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(UpdaterRun, OptionalPartsNeverFailTheRun) {
  // No stamp, no core in the archive, a core hash that would not match, a
  // signature without a configured key: all still succeed.
  fs::remove(env_.stamp_path);
  Release r;
  r.entries = {{"q/bin/quenlar", update_test::FakeELF("svc-new")}};
  r.core_sha = std::string(64, 'a');
  r.signature = "c2lnbmF0dXJl";
  Publish(r);
  ASSERT_TRUE(updater::run(env_));
  EXPECT_EQ(ReadFile(dir_ / "bin/quenlar"), update_test::FakeELF("svc-new"));
  EXPECT_EQ(ReadFile(dir_ / "bin/mihomo"), "core-old");
  EXPECT_EQ(ReadFile(dir_ / "bin/quenlar-updater"), "upd-old");
  EXPECT_TRUE(Result().Success);
  EXPECT_EQ(Result().FromVersion, "");

  // A core binary whose hash differs from the manifest's is refused after the copy.
  SetUp();
  Release c;
  c.core_sha = std::string(64, 'b');
  Publish(c);
  // The run still succeeds and goes on to replace the updater binary, so a refused core holds back
  // neither the service nor the updater.
  ASSERT_TRUE(updater::run(env_));
  EXPECT_EQ(ReadFile(dir_ / "bin/mihomo"), "core-old");
  EXPECT_FALSE(fs::exists(dir_ / "bin/mihomo.new.tmp"));
  EXPECT_EQ(ReadFile(dir_ / "bin/quenlar-updater"), update_test::FakeELF("upd-new"));
}

TEST_F(UpdaterRun, SignedManifestWithAKey) {
  env_.pubkey_hex = key_.PublicHex();
  Release r;
  r.signature = "sign";
  Publish(r);
  ASSERT_TRUE(updater::run(env_));
  EXPECT_TRUE(Result().Success);
}

// The release is valid and the request is good, so only the pre-checks can stop these runs. They
// differ from later failures in that the request stays in place, byte for byte, and no result
// appears. Each wrong setting is put back before the next one is tried, so every message has a
// single cause.
TEST_F(UpdaterRun, PreChecksLeaveTheRequestAndWriteNoResult) {
  Publish(Release{});
  const std::string request = ReadFile(env_.request_path);
  auto expect = [&](const std::string& want) {
    auto r = updater::run(env_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with(want)) << r.error().Text();
    EXPECT_EQ(ReadFile(env_.request_path), request);
    EXPECT_FALSE(fs::exists(env_.result_path));
    ExpectOldBinaries();
  };
  env_.uid = 1000;
  expect("phải chạy bằng root (uid=1000)");
  env_.uid = 0;
  env_.staging_owner = 4242;
  expect("thư mục staging " + env_.staging_dir + " không thuộc sở hữu root");
  env_.staging_owner = ::geteuid();
  // A link is refused even when it points at a good directory.
  fs::create_directories(dir_ / "real-stage");
  env_.staging_dir = dir_ / "stage-link";
  fs::create_directory_symlink(dir_ / "real-stage", env_.staging_dir);
  expect("thư mục staging " + env_.staging_dir + " là symlink — nghi ngờ tấn công");
  env_.staging_dir = dir_ / "absent";
  expect("thiếu thư mục staging (RuntimeDirectory chưa được set?): lstat ");
}

// The bodies are a version with four parts, one with a six-digit part, and text that is not JSON.
// The first two carry nonces, n1 and n2, yet the recorded nonce and versions are empty, because
// nothing from a refused request is copied into the result.
TEST_F(UpdaterRun, UnreadableRequestsAreRecorded) {
  Publish(Release{});
  for (const std::string& body :
       {update::EncodeRequest({"1.4.4.4", "1.4.3", "", "n1"}),
        update::EncodeRequest({"123456.0.0", "1.4.3", "", "n2"}), std::string("{not json")}) {
    // SetUp is not repeated here, so the staging directory has to survive a failed read for the
    // next body to get past the pre-checks.
    WriteFile(env_.request_path, body);
    auto r = updater::run(env_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("đọc yêu cầu: ")) << r.error().Text();
    auto res = Result();
    EXPECT_FALSE(res.Success);
    EXPECT_EQ(res.Nonce, "");
    EXPECT_EQ(res.ToVersion, "");
    EXPECT_EQ(res.FromVersion, "");
    // The returned error has a prefix that the recorded one lacks, so the two are compared after
    // adding it.
    EXPECT_EQ("đọc yêu cầu: " + res.Error, r.error().Text());
    EXPECT_FALSE(fs::exists(env_.request_path));
    ExpectOldBinaries();
  }
  auto res = Result();
  EXPECT_TRUE(res.Error.starts_with("phân tích JSON yêu cầu: ")) << res.Error;
}

// Runs each case through the same sequence: reset, apply one change, publish, run, compare. Every
// case must consume the request, record the same error it returns, and leave binaries, stamp and
// service alone. Cases not marked as downloads must also fail before the archive is requested.
TEST_F(UpdaterRun, FailuresLeaveTheOldInstallation) {
  const std::string prefix = "https://" + host_->Host() + "/";
  struct Case {
    std::string name;
    std::function<void(Release&, updater::RunEnv&, UpdaterRun&)> setup;
    std::string want;     // the result's error starts with this
    bool downloads = false;  // whether the archive may have been fetched
  };
  // The first two cases fix the version rule: an equal version counts as a downgrade, and a stamp
  // that cannot be parsed blocks the update, whereas a missing stamp does not.
  std::vector<Case> cases = {
      {"downgrade", [](Release&, updater::RunEnv& e, UpdaterRun&) { WriteFile(e.stamp_path, "1.4.4"); },
       "chặn hạ cấp: 1.4.4 không mới hơn bản đã cài 1.4.4"},
      {"unreadable stamp", [](Release&, updater::RunEnv& e, UpdaterRun&) { WriteFile(e.stamp_path, "garbage"); },
       "chặn hạ cấp: 1.4.4 không mới hơn bản đã cài garbage"},
      {"too old", [](Release& r, updater::RunEnv&, UpdaterRun&) { r.min_from = "1.4.4"; },
       "bản 1.4.3 quá cũ để cập nhật từ panel (tối thiểu: 1.4.4)"},
      {"manifest 404",
       [](Release&, updater::RunEnv& e, UpdaterRun& t) { e.manifest_url = t.host_->URL("/static/none.json"); },
       "manifest trả HTTP 404"},
      {"manifest redirect",
       [](Release&, updater::RunEnv& e, UpdaterRun& t) {
         // The target is the valid manifest on the same host, so the failure shows that manifest
         // redirects are not followed at all.
         e.manifest_url = t.host_->URL("/redirect?to=" + t.host_->URL("/static/updates/manifest.json"));
       },
       "manifest trả HTTP 302"},
      {"plain http manifest",
       [](Release&, updater::RunEnv& e, UpdaterRun& t) { e.manifest_url = "http://" + t.host_->Host() + "/m.json"; },
       "URL manifest phải dùng https"},
      {"version differs", [](Release& r, updater::RunEnv&, UpdaterRun&) { r.version = "1.4.5"; },
       "manifest ghi \"1.4.5\" khác yêu cầu \"1.4.4\""},
      {"schema", [](Release& r, updater::RunEnv&, UpdaterRun&) { r.schema = 2; }, "schema manifest không hỗ trợ: 2"},
      {"no artifact", [](Release& r, updater::RunEnv&, UpdaterRun&) { r.artifact = false; },
       "manifest thiếu artifact quenlar-linux-amd64"},
      {"other host", [](Release& r, updater::RunEnv&, UpdaterRun&) { r.url = "https://example.invalid/r.tar.gz"; },
       "URL artifact không nằm trên " + host_->Host() + ": https://example.invalid/r.tar.gz"},
      {"plain http artifact",
       [](Release& r, updater::RunEnv&, UpdaterRun& t) { r.url = "http://" + t.host_->Host() + "/static/r.tar.gz"; },
       "URL artifact không nằm trên " + host_->Host() + ": http://"},
      {"bad signature",
       [](Release& r, updater::RunEnv& e, UpdaterRun& t) {
         // This is a well-formed signature from the right key but over other text, so it reaches
         // the verification itself and does not fail on decoding.
         e.pubkey_hex = t.key_.PublicHex();
         r.signature = t.key_.SignBase64("something else");
       },
       "xác minh chữ ký manifest thất bại: chữ ký manifest không hợp lệ"},
      {"unsigned with a key",
       [](Release&, updater::RunEnv& e, UpdaterRun& t) { e.pubkey_hex = t.key_.PublicHex(); },
       "xác minh chữ ký manifest thất bại: "},
      {"wrong hash", [](Release& r, updater::RunEnv&, UpdaterRun&) { r.sha = std::string(64, 'c'); },
       "tải/xác minh thất bại: sai SHA256:", true},
      {"wrong size", [](Release& r, updater::RunEnv&, UpdaterRun&) { r.size = 10; },
       "tải/xác minh thất bại: sai kích thước: nhận ", true},
      {"script entry",
       [](Release& r, updater::RunEnv&, UpdaterRun&) {
         // The core entry is a proper ELF, yet the old core must remain, because a refused service
         // binary ends the run before the core is installed.
         r.entries = {{"q/bin/quenlar", "#!/bin/sh\n"}, {"q/bin/mihomo", update_test::FakeELF("c")}};
       },
       "cài quenlar thất bại: ", true},
      {"flat archive",
       [](Release& r, updater::RunEnv&, UpdaterRun&) { r.entries = {{"bin/quenlar", update_test::FakeELF("s")}}; },
       "cài quenlar thất bại: giải nén \"bin/quenlar\": không thấy \"bin/quenlar\" trong archive", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Release r;
    // Has to come after SetUp, which would overwrite the changes to env_ and the stamp, and before
    // Publish, which reads the release.
    c.setup(r, env_, *this);
    Publish(r);
    // Publishing writes files directly and makes no request, so every hit past this count belongs
    // to the run below. Earlier hits must be left out, since another test may have fetched an
    // archive of the same name.
    size_t hits_before = host_->Hits().size();
    // Read after the setup, because some cases replace the stamp and the run must keep whatever
    // was there.
    const std::string stamp = ReadFile(env_.stamp_path);
    auto out = updater::run(env_);
    ASSERT_FALSE(out);
    auto res = Result();
    EXPECT_FALSE(res.Success);
    EXPECT_TRUE(res.Error.starts_with(c.want)) << res.Error;
    EXPECT_EQ(res.Error, out.error().Text());
    EXPECT_EQ(res.Nonce, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(res.ToVersion, "1.4.4");
    EXPECT_FALSE(fs::exists(env_.request_path));
    ExpectOldBinaries(stamp);
    if (!c.downloads) {
      auto hits = host_->Hits();
      for (size_t i = hits_before; i < hits.size(); ++i) EXPECT_NE(hits[i], archive_path_);
    }
    // SetUp does not reset the key. If it stayed set, the unsigned manifests of the following
    // cases would fail on the signature before reaching their own error.
    env_.pubkey_hex.clear();
  }
}

TEST_F(UpdaterRun, AFailedRestartFailsTheRunButKeepsTheSuccessResult) {
  Publish(Release{});
  // The command exits with status 1 whatever its arguments, so everything up to the restart works.
  // The result and the stamp are written before the restart is tried, so both still report the new
  // version.
  env_.systemctl = "false";
  auto r = updater::run(env_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "exit status 1");
  EXPECT_TRUE(Result().Success);
  EXPECT_EQ(ReadFile(env_.stamp_path), "1.4.4");
}

TEST_F(UpdaterRun, TheResultIsNeverWrittenThroughALink) {
  Publish(Release{});
  WriteFile(dir_ / "victim", "keep");
  // The link sits at the temporary name used for the result. The run fails on the empty request
  // object and then has to record that, which is when it meets the link. It must neither follow it
  // nor leave a result behind.
  fs::create_symlink(dir_ / "victim", env_.result_path + ".tmp");
  env_.uid = 0;
  WriteFile(env_.request_path, "{}");
  ASSERT_FALSE(updater::run(env_));
  EXPECT_EQ(ReadFile(dir_ / "victim"), "keep");
  EXPECT_FALSE(fs::exists(env_.result_path));
}

}  // namespace
