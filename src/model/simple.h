// The fixed identities of the records the one-form (simple) setup owns: the
// store seeds the profile, the generator recognises the profile and the two
// resource pools, and the panel's handlers keep the profile from being
// deleted or renamed. Constants only.
#pragma once

namespace model {

inline constexpr const char* kSimpleProfileID = "simple-1";
// The name it always carries.
inline constexpr const char* kSimpleProfileName = "Bộ luật chính";
inline constexpr const char* kSimplePool1 = "simple-pool-1";
inline constexpr const char* kSimplePool2 = "simple-pool-2";

}  // namespace model
