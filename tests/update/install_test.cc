// Download, extraction, ELF check and the atomic swap of the updater, against
// a local HTTPS host and real archives.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "host_fixture.h"
#include "install.h"

namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;
using test_support::TempDir;

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The host is shared by the whole suite, since starting it means generating certificates and
// launching a process. The client and the directory are new for each test. Files put on the host
// therefore outlive a test, which is why the tests use different names under /static.
class Download : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { host_ = new update_test::UpdateHost(); }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(host_->ok());
    client_.follow = true;
    // The closing slash ends the port number. Without it a prefix ending in 8443 would also match
    // an address on port 84430.
    client_.follow_prefix = "https://" + host_->Host() + "/";
  }
  static update_test::UpdateHost* host_;
  update::HttpClient client_;
  TempDir dir_;
};
update_test::UpdateHost* Download::host_ = nullptr;

TEST_F(Download, VerifiesSizeAndHash) {
  const std::string body(100000, 'q');
  host_->Put("/static/a.bin", body);
  const std::string sum = update_test::SHA256Hex(body);
  std::string upper = sum;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const std::string dest = dir_ / "a";

  // An upper-case hash matches; size 0 skips the size check.
  ASSERT_TRUE(updater::downloadVerify(client_, host_->URL("/static/a.bin"), dest, upper, 100000));
  EXPECT_EQ(ReadFile(dest), body);
  struct stat st{};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(updater::downloadVerify(client_, host_->URL("/static/a.bin"), dest, sum, 0));

  struct Case {
    std::string url, sha;
    int64_t size;
    std::string want;  // error text starts with
  };
  // The two wrong sizes sit one byte either side of the real 100000. The other rows pass size 0,
  // which turns the size check off, so the error seen comes from the hash, the status or the
  // redirect. An empty hash is an error, not a way to skip the check. The last row redirects to
  // the same host and port but over http, so it falls outside the https prefix.
  for (const Case& c : std::vector<Case>{
           {host_->URL("/static/a.bin"), sum, 99999, "sai kích thước: nhận 100000, manifest ghi 99999"},
           {host_->URL("/static/a.bin"), sum, 100001, "sai kích thước: nhận 100000, manifest ghi 100001"},
           {host_->URL("/static/a.bin"), std::string(64, '0'), 0, "sai SHA256:\n  nhận: " + sum + "\n  cần:  "},
           {host_->URL("/static/a.bin"), "", 0, "sai SHA256:"},
           {host_->URL("/static/missing.bin"), sum, 0, "HTTP 404"},
           {host_->URL("/redirect?to=https://example.invalid/a.bin"), sum, 0,
            "chặn redirect ra ngoài domain: https://example.invalid/a.bin"},
           {host_->URL("/redirect?to=http://" + host_->Host() + "/static/a.bin"), sum, 0,
            "chặn redirect ra ngoài domain: http://"},
       }) {
    auto r = updater::downloadVerify(client_, c.url, dest, c.sha, c.size);
    ASSERT_FALSE(r) << c.url;
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << r.error().Text();
  }
  // A redirect on the update host is followed.
  EXPECT_TRUE(updater::downloadVerify(
      client_, host_->URL("/redirect?to=" + host_->URL("/static/a.bin")), dest, sum, 100000));
  // Without following, the redirect answer itself fails the status check.
  update::HttpClient plain;
  auto r = updater::downloadVerify(plain, host_->URL("/redirect?to=" + host_->URL("/static/a.bin")),
                                   dest, sum, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "HTTP 302");
}

// The hash and the size 4 are both right for "data", so the link at the destination is the only
// thing left that can make the download fail.
TEST_F(Download, NeverWritesThroughALink) {
  host_->Put("/static/b.bin", "data");
  const std::string victim = dir_ / "victim";
  WriteFile(victim, "keep");
  const std::string dest = dir_ / "dest";
  fs::create_symlink(victim, dest);
  auto r = updater::downloadVerify(client_, host_->URL("/static/b.bin"), dest,
                                   update_test::SHA256Hex("data"), 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(ReadFile(victim), "keep");
}

// The body is 3 << 20 = 3145728 bytes against a declared 1000. The file left on disk must hold at
// most 1000 bytes, which shows that the transfer is cut off while running and not measured
// afterwards. The size error is also reported ahead of the hash "00", which could not match.
TEST_F(Download, StopsEarlyPastTheManifestSize) {
  host_->Put("/static/big.bin", std::string(3 << 20, 'x'));
  auto r = updater::downloadVerify(client_, host_->URL("/static/big.bin"), dir_ / "big", "00", 1000);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("sai kích thước: nhận ")) << r.error().Text();
  EXPECT_LT(fs::file_size(dir_ / "big"), 1001u);
}

class Archive : public ::testing::Test {
 protected:
  TempDir dir_;
};

// Matching removes the first path component and compares the rest. "quenlar-1.4.4/bin/quenlar"
// becomes "bin/quenlar" and is found, whatever the version in the directory name. "bin/mihomo"
// becomes "mihomo", so asking for "bin/mihomo" finds nothing.
TEST_F(Archive, EntryNamesMatchBelowTheTopDirectory) {
  const std::string a = dir_ / "r.tar.gz";
  update_test::MakeTarGz(a, {{"quenlar-1.4.4/bin/quenlar", update_test::FakeELF("svc")},
                             {"bin/mihomo", update_test::FakeELF("top")}});
  ASSERT_TRUE(updater::extractEntry(a, "bin/quenlar", dir_ / "q"));
  EXPECT_EQ(ReadFile(dir_ / "q"), update_test::FakeELF("svc"));
  auto r = updater::extractEntry(a, "bin/mihomo", dir_ / "m");
  ASSERT_FALSE(r);  // an entry at the top level does not match
  EXPECT_EQ(r.error().Text(), "không thấy \"bin/mihomo\" trong archive");

  // A leading "./" is dropped before the top directory.
  test_support::TempDir src;
  fs::create_directories(src / "rel/bin");
  WriteFile(src / "rel/bin/quenlar", update_test::FakeELF("dot"));
  // tar is called directly with ./rel so that the stored names keep their prefix, as in
  // "./rel/bin/quenlar".
  ASSERT_EQ(test_support::Run("tar -C " + src.path() + " -czf " + (dir_ / "dot.tar.gz") + " ./rel").status, 0);
  ASSERT_TRUE(updater::extractEntry(dir_ / "dot.tar.gz", "bin/quenlar", dir_ / "d"));
  EXPECT_EQ(ReadFile(dir_ / "d"), update_test::FakeELF("dot"));
}

TEST_F(Archive, OversizedEntriesAndBrokenArchivesFail) {
  const std::string a = dir_ / "r.tar.gz";
  update_test::MakeTarGz(a, {{"t/bin/quenlar", std::string(5000, 'z')}});
  // The last argument caps the entry's size in bytes; 5000 is over 4096, so extraction fails
  // although the name matches.
  auto r = updater::extractEntry(a, "bin/quenlar", dir_ / "q", 4096);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("lớn hơn giới hạn 4096 byte"), std::string::npos);
  WriteFile(dir_ / "junk.tar.gz", "not an archive at all");
  EXPECT_FALSE(updater::extractEntry(dir_ / "junk.tar.gz", "bin/quenlar", dir_ / "j"));
  EXPECT_FALSE(updater::extractEntry(dir_ / "absent.tar.gz", "bin/quenlar", dir_ / "j"));
  // The staged file is never written through a link.
  WriteFile(dir_ / "victim", "keep");
  fs::create_symlink(dir_ / "victim", dir_ / "staged");
  update_test::MakeTarGz(dir_ / "ok.tar.gz", {{"t/bin/quenlar", update_test::FakeELF("x")}});
  EXPECT_FALSE(updater::extractEntry(dir_ / "ok.tar.gz", "bin/quenlar", dir_ / "staged"));
  EXPECT_EQ(ReadFile(dir_ / "victim"), "keep");
}

TEST(VerifyELF, OnlyTheMagicCounts) {
  TempDir d;
  WriteFile(d / "elf", update_test::FakeELF(""));
  WriteFile(d / "sh", "#!/bin/sh\necho hi\n");
  // Two bytes are fewer than the four of the magic, so this file fails while being read and gets a
  // different error from the script, which is long enough to be read and then compared.
  WriteFile(d / "short", "\x7f" "E");
  EXPECT_TRUE(updater::verifyELF(d / "elf"));
  EXPECT_TRUE(updater::verifyELF("/proc/self/exe"));
  auto sh = updater::verifyELF(d / "sh");
  ASSERT_FALSE(sh);
  EXPECT_EQ(sh.error().Text(), (d / "sh") + " không phải binary ELF Linux");
  auto sh2 = updater::verifyELF(d / "short");
  ASSERT_FALSE(sh2);
  EXPECT_TRUE(sh2.error().Text().starts_with("đọc ELF magic từ ")) << sh2.error().Text();
  EXPECT_FALSE(updater::verifyELF(d / "missing"));
}

// The three calls share one staged file and one target, so their order matters. The first call
// fails on the hash and has to leave the staged file in place, because the last call installs it.
// After each failure the target still reads "old", and the temporary copy beside it must be gone
// after a refused hash as well as after a success.
TEST(AtomicSwap, ReplacesWholeOrNotAtAll) {
  TempDir d;
  const std::string target = d / "quenlar";
  WriteFile(target, "old");
  WriteFile(d / "staged", update_test::FakeELF("new"));
  const std::string sum = update_test::SHA256Hex(update_test::FakeELF("new"));

  auto bad = updater::atomicSwap(d / "staged", target, std::string(64, 'a'));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("sai SHA256 sau khi chép:\n  nhận: " + sum));
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_FALSE(fs::exists(target + ".new.tmp"));

  auto missing = updater::atomicSwap(d / "nope", target, "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("mở file staging: "));
  EXPECT_EQ(ReadFile(target), "old");

  ASSERT_TRUE(updater::atomicSwap(d / "staged", target, sum));
  EXPECT_EQ(ReadFile(target), update_test::FakeELF("new"));
  EXPECT_FALSE(fs::exists(target + ".new.tmp"));
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The staged file was written without execute permission, so the 0755 has to be set by the swap
  // itself.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// The entry is found and unpacked, but the ELF check comes before the swap, so a script never
// reaches the installed path. The second call asks for an entry the archive lacks and shows how
// the extraction error is passed on with the entry name in front.
TEST(ExtractAndSwap, AScriptEntryLeavesTheInstalledFile) {
  TempDir d;
  fs::create_directories(d / "stage");
  fs::create_directories(d / "bin");
  WriteFile(d / "bin/quenlar", "old");
  update_test::MakeTarGz(d / "r.tar.gz", {{"t/bin/quenlar", "#!/bin/sh\nrm -rf /\n"}});
  auto r = updater::extractAndSwap(d / "stage", d / "r.tar.gz", "bin/quenlar", d / "bin/quenlar", "");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("không phải binary ELF Linux"), std::string::npos);
  EXPECT_EQ(ReadFile(d / "bin/quenlar"), "old");
  auto nf = updater::extractAndSwap(d / "stage", d / "r.tar.gz", "bin/mihomo", d / "bin/mihomo", "");
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error().Text(), "giải nén \"bin/mihomo\": không thấy \"bin/mihomo\" trong archive");
}

// A program that runs and exits with a non-zero code gives "exit status N" as the whole error
// text, which callers pass on unchanged. A program that cannot be started is an error too.
TEST(RunCmd, ReportsStartFailuresAndExitStatus) {
  EXPECT_TRUE(updater::runCmd("true", {}));
  auto f = updater::runCmd("false", {});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "exit status 1");
  EXPECT_FALSE(updater::runCmd("/nonexistent/systemctl", {"restart", "quenlar"}));
}

}  // namespace
