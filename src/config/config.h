// The service's start-up configuration: options from the command line, the
// finished Config with defaults, data directory and generated secrets.
// Load runs once on the main thread; every component then gets its own copy.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace config {

struct Options {
  std::string DataDir;
  std::string PanelAddr;
  std::string ProxyBindHost;
  std::string ConnectHost;
  std::string PanelAllowCIDR;
  std::string TrustedProxyCIDR;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  std::string MihomoBinary;
  std::string LogLevel;  // "info", "warn" or empty (then the environment decides)
  std::string MetricsAddr;
  bool UseEdge = true;
  bool EdgeLoopbackExempt = false;
  std::string EgressGuard;        // "auto" or "off"
  std::string RuleGuardFallback;  // "resolving" or "none"
  std::string CoreGid;            // decimal
};

struct Config {
  std::string DataDir;
  std::string DBPath;
  std::string PanelAddr;
  std::string ProxyBindHost;
  std::string ConnectHost;
  std::string PanelAllowCIDR;
  std::string TrustedProxyCIDR;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  bool AutoTLS = false;
  std::string MihomoBinary;
  std::string MihomoWorkDir;
  std::string MihomoController;
  std::string MihomoSecret;
  std::string MihomoSocksAddr;
  std::string MihomoVersion;
  std::string EdgeInternalSecret;
  std::string AESKey;  // 32 raw bytes
  bool UseEdge = false;
  // Loopback clients are not counted against the edge's per-address limit
  // of unfinished handshakes (local load tests); off, they count as any.
  bool EdgeLoopbackExempt = false;
  int64_t BandwidthRetentionDays = 0;
  // Listen address of the Prometheus metrics endpoint; empty: no endpoint.
  std::string MetricsAddr;
  // The kernel guard against the core dialing the server itself: "auto"
  // (wherever nft and the permissions allow) or "off".
  std::string EgressGuard = "auto";
  // The rule guard where the kernel guard is not in force: "resolving" or
  // "none".
  std::string RuleGuardFallback = "resolving";
  // The group the core runs under while the kernel guard is in force; no
  // other process on the machine should use it.
  int64_t CoreGid = 47101;

  // TCP ports that proxy ports must never use, with what occupies them.
  std::map<int, std::string> ReservedProxyPorts() const;  // port -> label (ReservedPortUse names it)
};

// Environment variables that move the core's controller and its shared
// inbound off their default addresses (127.0.0.1:9090, 127.0.0.1:7890), so
// that two instances can share one machine. Each takes "ip:port".
inline constexpr const char* kEnvMihomoController = "QUENLAR_MIHOMO_CONTROLLER";
inline constexpr const char* kEnvMihomoInbound = "QUENLAR_MIHOMO_INBOUND";

// Applies defaults (the two core addresses from the environment when set),
// prepares the data directory and its secrets.
core::Result<Config> Load(Options opts);

// The maintenance actions that end the process after the database is opened.
struct Maintenance {
  bool ResetPassword = false;
  bool WhitelistList = false;
  std::string WhitelistAdd;
  std::string WhitelistRemove;
  std::string Note;
  std::string SetInboundMode;
  bool MetricsTokenNew = false;
};

struct CommandLine {
  Options options;
  Maintenance maintenance;
};

// Parses argv after the program name. Exit status 0 for -h/-help, 2 for a bad
// command line. The option list (and the reason) is appended to `err`,
// which the caller prints on standard error.
struct ParseOutcome {
  bool ok = false;
  int exit_code = 0;
  CommandLine cmd;
};
ParseOutcome ParseCommandLine(const std::vector<std::string>& args, std::string& err);

// Internal helpers, exposed for tests.
int portOf(const std::string& addr);
std::string resolveMihomoBinary(const std::string& option);
// Like resolveMihomoBinary, with the executable's directory given (tests).
std::string resolveMihomoBinaryIn(const std::string& option, const std::string& exe_dir);
core::Result<std::string> loadOrGenHex(const std::string& path, size_t n);
bool fileExists(const std::string& path);

// The stable name ("ssh", "panel", "core_controller", "core_inbound",
// "metrics") of a label from ReservedProxyPorts, for answers that clients
// word themselves; an unknown label is returned as it is.
std::string_view ReservedPortUse(std::string_view label);

}  // namespace config
