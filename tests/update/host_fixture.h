// A local HTTPS update host for tests: a throwaway CA trusted through
// CURL_CA_BUNDLE and the stand-in host (update_host.py) serving a directory
// on 127.0.0.1. Also small archive and signing helpers for release fixtures.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace update_test {

class UpdateHost {
 public:
  UpdateHost();
  ~UpdateHost();
  bool ok() const { return port_ > 0; }
  const std::string& root() const { return root_; }  // served directory
  // "https://127.0.0.1:<port>" + path
  std::string URL(const std::string& path) const;
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Writes a file under the served directory (parents created).
  void Put(const std::string& path, const std::string& content) const;
  // Request paths seen so far, in order.
  std::vector<std::string> Hits() const;

 private:
  test_support::TempDir dir_{"quenlar-update-host"};
  std::string root_;
  int port_ = 0;
  std::unique_ptr<test_support::ScopedProcess> proc_;
};

// A .tar.gz at `archive` holding `files` (name -> content, mode 0755) laid
// out exactly by those names (so "top/bin/quenlar" or "bin/quenlar").
void MakeTarGz(const std::string& archive, const std::vector<std::pair<std::string, std::string>>& files);
std::string SHA256Hex(const std::string& data);
// A tiny ELF-looking file (the magic and some padding).
std::string FakeELF(const std::string& tag);

// An Ed25519 key pair for manifest signatures.
struct SigningKey {
  SigningKey();
  ~SigningKey();
  std::string PublicHex() const;
  // Signs `text`, returns standard Base64.
  std::string SignBase64(const std::string& text) const;
  void* pkey = nullptr;
};
// The manifest text `with_empty_sig` (holding "signature": "") signed: the
// empty value replaced by the signature.
std::string SignManifest(const SigningKey& k, const std::string& with_empty_sig);

}  // namespace update_test
