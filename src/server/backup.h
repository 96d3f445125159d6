// The backup file: its envelope, the sealed payload with every routing
// record, and the counts a restore answers. Sealing and opening use the
// installation's at-rest key. Functions go through the Store contract; any
// thread of the request pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/contracts.h"
#include "model/model.h"

namespace server {

inline constexpr const char* kBackupKind = "quenlar-backup";
inline constexpr size_t kBackupNonceSize = 12;

struct BackupEnvelope {
  int64_t Version = 0;
  std::string Kind;
  std::string Cipher;
  std::string CreatedAt;
  static constexpr auto kFields = std::make_tuple(
      common::F("version", &BackupEnvelope::Version), common::F("kind", &BackupEnvelope::Kind),
      common::F("cipher", &BackupEnvelope::Cipher),
      common::FOmit("createdAt", &BackupEnvelope::CreatedAt));
};

struct BackupAccessConfig {
  std::string DefaultAuthMode;
  static constexpr auto kFields =
      std::make_tuple(common::F("defaultAuthMode", &BackupAccessConfig::DefaultAuthMode));
};

struct BackupData {
  int64_t Version = 1;
  std::vector<model::Upstream> Upstreams;
  std::vector<model::Port> Ports;
  std::vector<model::RuleProfile> Profiles;
  std::vector<model::DomainRule> DomainRules;
  std::vector<model::WhitelistIP> Whitelist;
  std::vector<model::ResourceProxy> ResourceProxies;
  std::vector<model::NeverBypassRule> NeverBypass;
  // Absent only in a hand-made payload; a restore then keeps the stored one.
  std::optional<model::AutoBypassConfig> AutoBypassConfig;
  std::vector<model::AutoBypassedDomain> AutoBypassed;
  BackupAccessConfig AccessConfig;
  // How the upstreams are checked and how long a recovered one waits before
  // it carries its ports again. Null when the operator never set it (the
  // defaults applied) or in a file made before it was carried: a restore
  // then keeps the stored one. Which upstream carries a port just now is
  // not carried: the checks on the restored installation decide that.
  std::optional<model::HealthCheckConfig> HealthCheckConfig;
  static constexpr auto kFields = std::make_tuple(
      common::F("version", &BackupData::Version), common::F("upstreams", &BackupData::Upstreams),
      common::F("ports", &BackupData::Ports), common::F("profiles", &BackupData::Profiles),
      common::F("domainRules", &BackupData::DomainRules),
      common::F("whitelist", &BackupData::Whitelist),
      common::F("resourceProxies", &BackupData::ResourceProxies),
      common::F("neverBypass", &BackupData::NeverBypass),
      common::F("autoBypassConfig", &BackupData::AutoBypassConfig),
      common::F("autoBypassed", &BackupData::AutoBypassed),
      common::F("accessConfig", &BackupData::AccessConfig),
      common::F("healthCheckConfig", &BackupData::HealthCheckConfig));
};

struct RestoreResp {
  int64_t Upstreams = 0;
  int64_t Ports = 0;
  int64_t Profiles = 0;
  int64_t DomainRules = 0;
  int64_t Whitelist = 0;
  int64_t ResourceProxies = 0;
  int64_t NeverBypass = 0;
  int64_t AutoBypassed = 0;
  // Records left out because they hold a host, user name or password that
  // no record may hold ("upstream ID: why").
  std::vector<std::string> Skipped;
  static constexpr auto kFields = std::make_tuple(
      common::F("upstreams", &RestoreResp::Upstreams), common::F("ports", &RestoreResp::Ports),
      common::F("profiles", &RestoreResp::Profiles),
      common::F("domainRules", &RestoreResp::DomainRules),
      common::F("whitelist", &RestoreResp::Whitelist),
      common::F("resourceProxies", &RestoreResp::ResourceProxies),
      common::F("neverBypass", &RestoreResp::NeverBypass),
      common::F("autoBypassed", &RestoreResp::AutoBypassed),
      common::FOmit("skipped", &RestoreResp::Skipped));
};

// Standard Base64 (padded) of nonce || ciphertext || tag under `key`.
core::Result<std::string> sealBackup(std::string_view key, std::string_view plain);
// The payload, or the operator's text for a bad, short, damaged or foreign file.
core::Result<std::string> openBackup(std::string_view key, std::string_view cipher);
// Every record of the backup, read in one transaction.
core::Result<BackupData> collectBackup(contracts::Store& store);
// Merges the records by ID in one transaction: all of them or, on a store
// error, none. Returns how many of each kind were written. Upstreams, ports
// and resource proxies whose host or credentials the API would refuse (a
// backup made before it refused them) are left out and listed.
core::Result<RestoreResp> applyBackup(contracts::Store& store, const BackupData& b);

}  // namespace server
