#include "tls_cert.h"

#include "support/test_support.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>

namespace fs = std::filesystem;

namespace {

std::string Read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using test_support::TempDir;

// The subject alternative names of a PEM certificate, as "DNS:x" / "IP:y".
std::vector<std::string> SANs(const std::string& pem_path) {
  FILE* f = fopen(pem_path.c_str(), "r");
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName))));
    } else if (n->type == GEN_IPADD) {
      const unsigned char* d = ASN1_STRING_get0_data(n->d.iPAddress);
      int len = ASN1_STRING_length(n->d.iPAddress);
      char buf[64];
      inet_ntop(len == 4 ? AF_INET : AF_INET6, d, buf, sizeof buf);
      out.push_back(std::string("IP:") + buf);
    }
  }
  GENERAL_NAMES_free(names);
  X509_free(cert);
  return out;
}

mode_t Mode(const std::string& p) {
  struct stat st;
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(TlsCert, FirstStartMakesThreeFilesAndSecondKeepsThem) {
  TempDir t;
  auto p = quenlar::ensureSelfSigned(t.path(), "");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->cert, t.path() + "/cert.pem");
  EXPECT_EQ(p->key, t.path() + "/key.pem");
  for (auto f : {"cert.pem", "key.pem", "cert.san"}) EXPECT_EQ(Mode(t.path() + "/" + f), 0600u) << f;
  EXPECT_EQ(SANs(p->cert), (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1", "IP:::1"}));
  EXPECT_TRUE(Read(p->key).starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  std::string san = Read(t.path() + "/cert.san");
  EXPECT_EQ(san.size(), 64u);
  std::string cert = Read(p->cert), key = Read(p->key);
  ASSERT_TRUE(quenlar::ensureSelfSigned(t.path(), "127.0.0.1"));  // loopback adds nothing
  ASSERT_TRUE(quenlar::ensureSelfSigned(t.path(), "0.0.0.0"));
  EXPECT_EQ(Read(p->cert), cert);
  EXPECT_EQ(Read(p->key), key);
}

TEST(TlsCert, NewNamesOrMissingFileRegenerate) {
  TempDir t;
  ASSERT_TRUE(quenlar::ensureSelfSigned(t.path(), ""));
  std::string cert = Read(t.path() + "/cert.pem");
  ASSERT_TRUE(quenlar::ensureSelfSigned(t.path(), "203.0.113.7"));
  EXPECT_NE(Read(t.path() + "/cert.pem"), cert);
  EXPECT_EQ(SANs(t.path() + "/cert.pem"),
            (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1", "IP:::1", "IP:203.0.113.7"}));

  ASSERT_TRUE(quenlar::ensureSelfSigned(t.path(), "Panel.Example.Org"));
  cert = Read(t.path() + "/cert.pem");
  EXPECT_EQ(SANs(t.path() + "/cert.pem"),
            (std::vector<std::string>{"DNS:localhost", "DNS:Panel.Example.Org", "IP:127.0.0.1", "IP:::1"}));
  ASSERT_TRUE(quenlar::ensureSelfSigned(t.path(), "panel.example.org"));  // same names, case aside
  EXPECT_EQ(Read(t.path() + "/cert.pem"), cert);

  std::string key = Read(t.path() + "/key.pem");
  fs::remove(t.path() + "/key.pem");
  ASSERT_TRUE(quenlar::ensureSelfSigned(t.path(), "panel.example.org"));
  EXPECT_NE(Read(t.path() + "/cert.pem"), cert);
  EXPECT_NE(Read(t.path() + "/key.pem"), key);
}

TEST(TlsCert, FingerprintFileRules) {
  TempDir t;
  std::vector<std::string> dns = {"localhost"}, ips = {"127.0.0.1", "::1"};
  std::string fp = quenlar::sanFingerprint(dns, ips);
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(quenlar::sanFingerprint({"LOCALHOST"}, {"127.0.0.1", "0:0::1"}), fp);
  std::ofstream(t.path() + "/san") << fp << "\n";
  EXPECT_TRUE(quenlar::sanMatches(t.path() + "/san", fp));
  EXPECT_FALSE(quenlar::sanMatches(t.path() + "/missing", fp));
  std::ofstream(t.path() + "/san") << "x" << fp;
  EXPECT_FALSE(quenlar::sanMatches(t.path() + "/san", fp));
}

TEST(TlsCert, UnwritableDirectoryIsAnError) {
  auto p = quenlar::ensureSelfSigned("/nonexistent-dir-quenlar", "");
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().Text().find("/nonexistent-dir-quenlar/cert.pem"), std::string::npos);
}

}  // namespace
