// The three files exchanged between the panel, the updater and the update
// host: the release manifest, the update request and the update result.
// Decoding follows Go's encoding/json rules (unknown keys ignored, keys match
// exactly or else case-insensitively, null leaves a value alone); encoding is
// two-space indented JSON with "<", ">" and "&" escaped. Pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json.h"
#include "core/error.h"

namespace update {

struct Artifact {
  std::string URL;
  std::string SHA256;
  int64_t Size = 0;  // 0 or less: unknown

  static constexpr auto kFields = std::make_tuple(
      common::F("url", &Artifact::URL), common::F("sha256", &Artifact::SHA256),
      common::F("size", &Artifact::Size));
};

struct Manifest {
  int64_t SchemaVersion = 0;
  std::string Channel;
  std::string Version;
  std::string PublishedAt;
  bool Mandatory = false;
  std::string MinUpgradeFrom;
  std::string MihomoVersion;
  std::map<std::string, std::string> ReleaseNotes;
  std::map<std::string, Artifact> Artifacts;
  std::optional<std::string> Signature;

  static constexpr auto kFields = std::make_tuple(
      common::F("schemaVersion", &Manifest::SchemaVersion),
      common::F("channel", &Manifest::Channel), common::F("version", &Manifest::Version),
      common::F("publishedAt", &Manifest::PublishedAt),
      common::F("mandatory", &Manifest::Mandatory),
      common::F("minUpgradeFrom", &Manifest::MinUpgradeFrom),
      common::F("mihomoVersion", &Manifest::MihomoVersion),
      common::F("releaseNotes", &Manifest::ReleaseNotes),
      common::F("artifacts", &Manifest::Artifacts), common::F("signature", &Manifest::Signature));

  const Artifact* Find(std::string_view name) const {
    auto it = Artifacts.find(std::string(name));
    return it == Artifacts.end() ? nullptr : &it->second;
  }
};

struct UpdateRequest {
  std::string TargetVersion;
  std::string CurrentVersion;
  std::string RequestedAt;
  std::string Nonce;

  static constexpr auto kFields = std::make_tuple(
      common::F("targetVersion", &UpdateRequest::TargetVersion),
      common::F("currentVersion", &UpdateRequest::CurrentVersion),
      common::F("requestedAt", &UpdateRequest::RequestedAt),
      common::F("nonce", &UpdateRequest::Nonce));
};

struct UpdateResult {
  std::string Nonce;
  bool Success = false;
  std::string FromVersion;
  std::string ToVersion;
  std::string CompletedAt;
  std::string Error;

  static constexpr auto kFields = std::make_tuple(
      common::F("nonce", &UpdateResult::Nonce), common::F("success", &UpdateResult::Success),
      common::F("fromVersion", &UpdateResult::FromVersion),
      common::F("toVersion", &UpdateResult::ToVersion),
      common::F("completedAt", &UpdateResult::CompletedAt),
      common::F("error", &UpdateResult::Error));
};

core::Result<Manifest> DecodeManifest(std::string_view bytes);
core::Result<UpdateRequest> DecodeRequest(std::string_view bytes);
core::Result<UpdateResult> DecodeResult(std::string_view bytes);
std::string EncodeRequest(const UpdateRequest& r);
std::string EncodeResult(const UpdateResult& r);
// JSON object text of one artifact ({"url":...,"sha256":...,"size":...}), compact.
std::string EncodeArtifact(const Artifact& a);

// UTC, RFC 3339 without fractions: 2026-01-02T03:04:05Z.
std::string RFC3339(std::chrono::system_clock::time_point t);

}  // namespace update
