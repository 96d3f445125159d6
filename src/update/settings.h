// Release settings shared by the panel and the updater: the manifest URL (a
// build default that QUENLAR_UPDATE_MANIFEST_URL in the environment replaces,
// for mirrors and tests), the host it names, the manifest public key (a build
// setting only), artifact names and the installation's fixed paths.
// Pure functions over the environment; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace update {

inline constexpr std::string_view kArtifactName = "quenlar-linux-amd64";
inline constexpr std::string_view kMihomoArtifactName = "mihomo-linux-amd64";
inline constexpr std::string_view kPinnedMihomoVersion = "1.19.3";
inline constexpr std::string_view kRequestFileName = "update-request.json";
inline constexpr std::string_view kResultFileName = "update-result.json";
inline constexpr std::string_view kManifestURLEnv = "QUENLAR_UPDATE_MANIFEST_URL";
inline constexpr size_t kManifestMaxBytes = 1048576;

// The manifest URL in force: the environment's override, else the build default.
std::string ManifestURL();
// The build's manifest public key as hex text; empty when none is configured.
std::string ManifestPublicKeyHex();

// The update host of a manifest URL: its authority ("host" or "host:port").
// Fails unless the URL is https:// with a non-empty host.
core::Result<std::string> UpdateHost(std::string_view manifest_url);
// "https://" + host + "/": artifact URLs and redirects must begin with it.
inline std::string UpdateHostPrefix(std::string_view host) {
  return "https://" + std::string(host) + "/";
}

}  // namespace update
