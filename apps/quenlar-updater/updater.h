// One run of the updater: pre-checks, the request, the manifest, the version
// rules, download and verification, installation, the stamp, the result file
// and the service restart. Paths and settings come in `RunEnv` so tests can
// point them elsewhere; main() uses the installation's fixed paths.
// Single-threaded.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/error.h"

namespace updater {

struct RunEnv {
  uid_t uid = 0;  // the real user ID
  std::string request_path = "/opt/quenlar/data/update-request.json";
  std::string result_path = "/opt/quenlar/data/update-result.json";
  std::string stamp_path = "/opt/quenlar/bin/installed-version";
  std::string bin_dir = "/opt/quenlar/bin";
  std::string staging_dir = "/run/quenlar-updater";
  std::string manifest_url;
  std::string pubkey_hex;
  std::string systemctl = "systemctl";
  // Owner the staging directory must have (root; tests run as root too).
  uid_t staging_owner = 0;
};

// The run's outcome; on failure the error is what main prints after "FATAL: ".
core::Result<void> run(const RunEnv& env);

}  // namespace updater
