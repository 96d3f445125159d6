// The panel's self-signed certificate: made once in the data directory and
// reused until one of its files goes missing or the covered names change.
// Called by the entry point on the main thread before the panel starts.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace quenlar {

struct CertPaths {
  std::string cert;
  std::string key;
};

// "cert.pem", "key.pem" and "cert.san" in data_dir, all mode 0600.
core::Result<CertPaths> ensureSelfSigned(const std::string& data_dir,
                                         const std::string& connect_host);

// SHA-256 over "dns:<lower name>\n"... then "ip:<canonical ip>\n"..., as hex.
std::string sanFingerprint(const std::vector<std::string>& dns,
                           const std::vector<std::string>& ips);

// True when the file's trimmed content equals the fingerprint.
bool sanMatches(const std::string& path, const std::string& fingerprint);

// The covered names for a connect host: DNS names and IP texts in order.
void coveredNames(const std::string& connect_host, std::vector<std::string>* dns,
                  std::vector<std::string>* ips);

}  // namespace quenlar
