/*
 * Makes the panel's TLS key and self-signed certificate with OpenSSL, or returns the paths of a
 * pair already on disk. ensureSelfSigned turns the connect host into name lists, hashes them and
 * compares the hash with the one stored beside the pair; a match with both PEM files present ends
 * the work there. Otherwise it builds a new key and certificate in memory and writes certificate,
 * key and fingerprint in that order. After a change of names the old fingerprint therefore stays
 * until both new files are written, so an interrupted run is repeated at the next start.
 */
#include "tls_cert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/net.h"
#include "common/text.h"

namespace quenlar {
namespace {

// The free function is a template argument, so the deleter holds no state. It must return void,
// which is why BIOs use BIO_free_all and not BIO_free, which returns int.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

core::Error sslError(const char* what) {
  // Takes the oldest entry off this thread's OpenSSL error queue; with an empty queue the text
  // stays "unknown error".
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  return core::Errorf("{}: {}", what, buf);
}

// Writes data to path (created or truncated, mode 0600, never through a link).
core::Result<void> writeFile0600(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return core::Failf("open {}: {}", path, std::strerror(errno));
  // The mode given to open counts only when the file is created; a file that already existed keeps
  // its old bits until this call.
  fchmod(fd, 0600);
  size_t off = 0;
  while (off < data.size()) {
    // write may accept fewer bytes than asked, so the loop goes on from off until all are written;
    // an interrupted call is simply repeated.
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int e = errno;
      ::close(fd);
      return core::Failf("write {}: {}", path, std::strerror(e));
    }
    off += static_cast<size_t>(w);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return core::Failf("close {}: {}", path, std::strerror(errno));
  return {};
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating zero, so the text is
  // copied by length while the BIO lives.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

bool addExt(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate stands as both issuer and subject, as self-signing requires.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so ext is freed here whether or not the call succeeded; -1 appends
  // it after the others.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool fileExists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

}  // namespace

void coveredNames(const std::string& connect_host, std::vector<std::string>* dns,
                  std::vector<std::string>* ips) {
  std::string host(common::TrimSpace(connect_host));
  dns->assign({"localhost"});
  ips->assign({"127.0.0.1", "::1"});
  if (host.empty()) return;
  auto ip = common::ParseIP(host);
  if (!ip) {
    dns->push_back(host);
  } else if (!ip->IsUnspecified() && !ip->IsLoopback()) {
    ips->push_back(ip->String());
  }
}

// The prefixes and line ends keep entries apart, so {"ab", "c"} and {"a", "bc"} hash differently.
// Order matters; the case of a DNS name does not. An address that does not parse is hashed as it
// stands.
std::string sanFingerprint(const std::vector<std::string>& dns,
                           const std::vector<std::string>& ips) {
  std::string text;
  for (const auto& d : dns) text += "dns:" + common::ToLower(d) + "\n";
  for (const auto& i : ips) {
    auto ip = common::ParseIP(i);
    text += "ip:" + (ip ? ip->String() : i) + "\n";
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return common::HexEncode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

bool sanMatches(const std::string& path, const std::string& fingerprint) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  return common::TrimSpace(ss.str()) == fingerprint;
}

core::Result<CertPaths> ensureSelfSigned(const std::string& data_dir,
                                         const std::string& connect_host) {
  std::vector<std::string> dns, ips;
  coveredNames(connect_host, &dns, &ips);
  std::string fp = sanFingerprint(dns, ips);
  CertPaths paths{data_dir + "/cert.pem", data_dir + "/key.pem"};
  std::string san_path = data_dir + "/cert.san";
  // Deleting any one of the three files is enough to have a new pair made at the next start.
  if (fileExists(paths.cert) && fileExists(paths.key) && sanMatches(san_path, fp)) return paths;

  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return core::Fail(core::Wrap("generate key", sslError("EVP_EC_gen")));

  auto serial_bytes = common::RandomBytes(16);
  if (!serial_bytes) return core::Fail(serial_bytes.error());

  X509Ptr cert(X509_new());
  auto create_err = [](const char* what) { return core::Fail(core::Wrap("create cert", sslError(what))); };
  if (!cert) return create_err("X509_new");
  // The version field counts from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  // The bytes are read as an unsigned big-endian number, so the serial is never negative.
  BNPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(serial_bytes->data()), 16, nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return create_err("serial");
  }

  // Valid from an hour ago (clock skew) until the same moment five calendar years on.
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  tm.tm_year += 5;
  // timegm normalises a date that does not exist: 29 February 2028 plus five years becomes 1 March
  // 2033.
  time_t until = timegm(&tm);
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 3600) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), until) == nullptr) {
    return create_err("validity");
  }

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Quenlar"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Quenlar Panel"), -1, -1, 0);
  // The issuer is a copy of the subject, so both name entries must be in place before this call.
  X509_set_issuer_name(cert.get(), name);
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return create_err("pubkey");

  std::string san;
  for (const auto& d : dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& i : ips) san += ",IP:" + i;
  if (!addExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !addExt(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !addExt(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExt(cert.get(), NID_subject_alt_name, san)) {
    return create_err("extensions");
  }
  // Signing comes last because the signature covers all fields set above. The call returns the
  // signature's length, and 0 on failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return create_err("sign");

  BIOPtr cert_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) {
    return core::Fail(sslError("encode certificate"));
  }
  if (auto r = writeFile0600(paths.cert, bioText(cert_bio.get())); !r) return core::Fail(r.error());

  // SEC 1 ("EC PRIVATE KEY") form, as other TLS stacks expect for ECDSA keys.
  BIOPtr key_bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key's PEM is unencrypted and the file mode alone limits who can
  // read it.
  if (!key_bio || PEM_write_bio_PrivateKey_traditional(key_bio.get(), key.get(), nullptr, nullptr,
                                                       0, nullptr, nullptr) != 1) {
    return core::Fail(sslError("marshal key"));
  }
  if (auto r = writeFile0600(paths.key, bioText(key_bio.get())); !r) return core::Fail(r.error());

  (void)writeFile0600(san_path, fp);  // a failure only means regenerating next start
  return paths;
}

}  // namespace quenlar
