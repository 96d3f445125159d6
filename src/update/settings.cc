/*
 * Reads the manifest settings from the environment and build macros, and cuts a URL down to its
 * authority.
 */
#include "update/settings.h"

#include <cstdlib>

namespace update {

std::string ManifestURL() {
  const char* env = std::getenv(std::string(kManifestURLEnv).c_str());
  // A variable that is set but empty counts as unset.
  if (env != nullptr && *env != '\0') return env;
  return QUENLAR_DEFAULT_MANIFEST_URL;
}

std::string ManifestPublicKeyHex() { return QUENLAR_MANIFEST_PUBKEY; }

core::Result<std::string> UpdateHost(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) {
    return core::Failf("URL manifest phải dùng https: {}", url);
  }
  std::string_view rest = url.substr(scheme.size());
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty() || host.find('@') != std::string_view::npos) {
    return core::Failf("URL manifest không hợp lệ: {}", url);
  }
  return std::string(host);
}

}  // namespace update
