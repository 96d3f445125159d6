// One-shot maintenance commands of the service program: administrator password
// reset, proxy whitelist edits and the inbound mode. Called by main on the main
// thread after the store is open; results go to `out` as name=value lines,
// human-readable lines to the log.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "contracts/contracts.h"
#include "store/store.h"

namespace quenlar {

// Runs the first maintenance command that the options ask for and returns its
// exit status; nullopt when none was asked for. The caller closes the store.
std::optional<int> RunMaintenance(store::Store& st, const config::Config& cfg,
                                  const config::Maintenance& m, std::FILE* out);

// The name of the maintenance command the options ask for ("reset-password",
// "whitelist-add", ...), empty when none.
std::string maintenanceCommand(const config::Maintenance& m);

// A maintenance command works on an existing installation: when the data
// directory (as given, before configuration creates it) does not exist, the
// message to fail with; empty when it exists.
std::string missingDataDir(const std::string& command, const std::string& data_dir);

int runResetPasswordCLI(store::Store& st, const config::Config& cfg, std::FILE* out);
int runWhitelistCLI(contracts::Store& st, bool list, const std::string& add,
                    const std::string& remove, const std::string& note, std::FILE* out);
int runSetInboundModeCLI(contracts::Store& st, const std::string& mode, std::FILE* out);
// Makes, seals and stores a new metrics token and prints it (METRICS_TOKEN=...).
int runMetricsTokenNewCLI(contracts::Store& st, const config::Config& cfg, std::FILE* out);
// The metrics token in clear; empty when none was made. A stored value that
// does not open (another key) is an error: the endpoint then serves nobody.
core::Result<std::string> ReadMetricsToken(contracts::Store& st, const config::Config& cfg);

// An IP address or a network in prefix notation.
bool validWhitelistToken(std::string_view text);
// A loopback address, or a network whose written address is loopback.
bool isLoopbackToken(std::string_view text);

}  // namespace quenlar
