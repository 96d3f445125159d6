// What a new database starts with besides its administrator: the three rule
// profiles, the never-bypass rules and the auto-bypass configuration, and the
// simple setup profile's fixed identity. Shared with the store's test double
// so that it starts from the same records. Constants only.
#pragma once

#include "model/model.h"
#include "model/simple.h"

namespace store {

// The simple setup's profile, as the model names it.
inline constexpr const char* kSimpleProfileID = model::kSimpleProfileID;
inline constexpr const char* kSimpleProfileName = model::kSimpleProfileName;

struct SeedProfile {
  const char* id;
  const char* name;
  const char* mode;
};
inline constexpr SeedProfile kSeedProfiles[] = {
    {"prof-1", "Domain Rules", "bypass_list"},
    {"prof-2", "Domain Rules 2", "proxy_list"},
    {"prof-3", "Chỉ ngân hàng", "proxy_list"},
};

struct SeedNeverBypass {
  const char* id;
  const char* pattern;
  const char* kind;
};
// Sign-in and payment hosts must never leave directly: their sessions are
// bound to the upstream's address.
inline constexpr SeedNeverBypass kSeedNeverBypass[] = {
    {"nb-seed1", "accounts.google.com", "suffix"},
    {"nb-seed2", "paypal.com", "suffix"},
    {"nb-seed3", "bank", "keyword"},
};

inline model::AutoBypassConfig DefaultAutoBypassConfig() {
  return model::AutoBypassConfig{.Enabled = true,
                                 .ThresholdMbps = 3,
                                 .WindowSec = 20,
                                 .IncludeRootWildcard = false,
                                 .PinTtlHours = 24};
}

}  // namespace store
