// Version texts MAJOR.MINOR.PATCH and their order, shared by the panel and the
// updater. Pure functions.
#pragma once

#include <cstdint>
#include <string_view>

namespace update {

struct Semver {
  uint64_t Major = 0, Minor = 0, Patch = 0;
  bool IsZero() const { return Major == 0 && Minor == 0 && Patch == 0; }
  auto operator<=>(const Semver&) const = default;
};

// Exactly three non-empty parts of digits; anything else, and 0.0.0, is no
// version (all zeros). A part too large for 64 bits is no version either.
Semver parseSemver(std::string_view s);
// 0 when either side is no version; else 1, -1 or 0 by major, minor, patch.
int cmpSemver(std::string_view a, std::string_view b);
inline bool semverGT(std::string_view a, std::string_view b) { return cmpSemver(a, b) > 0; }
inline bool semverLT(std::string_view a, std::string_view b) { return cmpSemver(a, b) < 0; }
// The updater's stricter target rule: 1-5 digits "." 1-5 digits "." 1-5 digits.
bool validTargetVersion(std::string_view s);

}  // namespace update
