/*
 * Starts a throwaway HTTPS server for the updater tests and builds the release material it serves.
 * The order of the UpdateHost constructor matters: certificates come first, then the served
 * directory, then the Python process, and URL() is usable only once the port file has been read.
 * After that Put() and Hits() reach the server through files alone, the served tree and the hits
 * log. The free helpers produce the archives, hashes and Ed25519 signatures that tests combine
 * into manifests.
 */
#include "host_fixture.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace update_test {

namespace fs = std::filesystem;

namespace {
std::string fmt_hex(unsigned char c) {
  static const char* kHex = "0123456789abcdef";
  return {kHex[c >> 4], kHex[c & 15]};
}
}  // namespace

// Each failure is recorded and followed by a plain return, which leaves port_ at 0. ok() is then
// false, and the fixtures check it in SetUp before every test.
UpdateHost::UpdateHost() {
  const std::string d = dir_.path();
  auto ca = test_support::Run("bash " QUENLAR_SOURCE_DIR "/tests/update/make_ca.sh " + d);
  if (ca.status != 0) {
    ADD_FAILURE() << "make_ca.sh failed";
    return;
  }
  setenv("CURL_CA_BUNDLE", (d + "/ca.pem").c_str(), 1);
  root_ = d + "/root";
  fs::create_directories(root_);
  proc_ = std::make_unique<test_support::ScopedProcess>(std::vector<std::string>{
      "/usr/bin/python3", QUENLAR_SOURCE_DIR "/tests/update/update_host.py", root_, d + "/host.pem",
      d + "/host.key", d + "/port", d + "/hits"});
  bool up = test_support::Eventually(
      [&] { return !test_support::ReadFile(d + "/port").empty(); }, std::chrono::seconds(20));
  if (!up) {
    ADD_FAILURE() << "update host did not start";
    return;
  }
  port_ = std::atoi(test_support::ReadFile(d + "/port").c_str());
  test_support::WaitForPort(port_, std::chrono::seconds(10));
}

UpdateHost::~UpdateHost() { unsetenv("CURL_CA_BUNDLE"); }

std::string UpdateHost::URL(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void UpdateHost::Put(const std::string& path, const std::string& content) const {
  // relative_path() drops the leading slash. Joining "/static/a.bin" unchanged would discard root_
  // and write at the top of the real filesystem.
  fs::path p = fs::path(root_) / fs::path(path).relative_path();
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

std::vector<std::string> UpdateHost::Hits() const {
  std::vector<std::string> out;
  std::istringstream in(test_support::ReadFile(dir_.path() + "/hits"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void MakeTarGz(const std::string& archive,
               const std::vector<std::pair<std::string, std::string>>& files) {
  test_support::TempDir tmp("quenlar-tar");
  std::string names;
  for (const auto& [name, content] : files) {
    fs::path p = fs::path(tmp.path()) / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), 0755);
    names += " '" + name + "'";
  }
  auto r = test_support::Run("tar -C " + tmp.path() + " -czf " + archive + names);
  ASSERT_EQ(r.status, 0);
}

std::string SHA256Hex(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt_hex(md[i]);
  return out;
}

// The literal is split after \x7f because E is a hex digit and would be read as part of the
// escape. The explicit length counts 7 bytes: 0x7f, three letters and three binary values.
std::string FakeELF(const std::string& tag) { return std::string("\x7f" "ELF\x02\x01\x01", 7) + tag; }

SigningKey::SigningKey() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* k = nullptr;
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &k);
  EVP_PKEY_CTX_free(ctx);
  pkey = k;
}

SigningKey::~SigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey)); }

std::string SigningKey::PublicHex() const {
  unsigned char raw[32];
  size_t len = sizeof raw;
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(pkey), raw, &len);
  std::string out;
  for (size_t i = 0; i < len; ++i) out += fmt_hex(raw[i]);
  return out;
}

std::string SigningKey::SignBase64(const std::string& text) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(pkey));
  unsigned char sig[64];
  size_t len = sizeof sig;
  EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  EVP_MD_CTX_free(ctx);
  unsigned char b64[128];
  // Base64 turns each started group of 3 bytes into 4 characters, so a 64-byte signature gives 22
  // groups, 88 characters, plus the terminating NUL that n leaves out.
  int n = EVP_EncodeBlock(b64, sig, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

// The signature covers the text with its empty value still in place, so a verifier has to restore
// that exact text, spacing included, before checking.
std::string SignManifest(const SigningKey& k, const std::string& with_empty_sig) {
  std::string sig = k.SignBase64(with_empty_sig);
  std::string out = with_empty_sig;
  const std::string slot = "\"signature\": \"\"";
  auto at = out.find(slot);
  EXPECT_NE(at, std::string::npos);
  out.replace(at, slot.size(), "\"signature\": \"" + sig + "\"");
  return out;
}

}  // namespace update_test
