// Checks and look-ups shared by the entity handlers (and the fuzzers that feed
// them bodies). Pure or calling only the Store; any thread.
#pragma once

#include <map>
#include <string>

#include "contracts/contracts.h"
#include "model/simple.h"
#include "server/deps.h"
#include "server/api.h"
#include "server/http.h"

namespace server {

inline constexpr const char* kProtectedProfile = model::kSimpleProfileID;

core::Result<void> validatePort(const std::map<int, std::string>& reserved, const model::Port& p);
core::Result<void> validateRulePattern(const std::string& pattern, const std::string& kind);

core::Result<model::WhitelistIP> findWhitelistIP(contracts::Store& store, const std::string& id);
core::Result<model::ResourceProxy> findResourceProxy(contracts::Store& store, const std::string& id);

void registerPortRoutes(Api& api);

}  // namespace server
