// quenlar-updater: installs the release that the panel requested, then
// restarts the service. Run once, as root, by the installation's units when
// /opt/quenlar/data/update-request.json appears; takes no arguments.
#include <unistd.h>

#include "log.h"
#include "update/build_info.h"
#include "update/settings.h"
#include "updater.h"

int main() {
  updater::RunEnv env;
  env.uid = ::getuid();
  env.manifest_url = update::ManifestURL();
  env.pubkey_hex = update::ManifestPublicKeyHex();
  updater::logf("quenlar-updater {} (commit {}, built {})", update::BuildVersion(),
                update::BuildCommit(), update::BuildDate());
  if (auto r = updater::run(env); !r) {
    updater::logf("FATAL: {}", r.error().Text());
    return 1;
  }
  return 0;
}
