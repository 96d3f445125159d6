/*
 * Parses version texts into three numbers and compares them as numbers, so 1.10.0 ranks above
 * 1.9.0. The target check is a separate single scan that converts nothing.
 */
#include "update/semver.h"

#include <charconv>

namespace update {

namespace {

bool parsePart(std::string_view p, uint64_t& out) {
  if (p.empty()) return false;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
  }
  // Only digits are left at this point, so what can still fail is a value too large for 64 bits.
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), out);
  return ec == std::errc() && ptr == p.data() + p.size();
}

}  // namespace

Semver parseSemver(std::string_view s) {
  std::string_view parts[3];
  size_t n = 0;
  while (true) {
    auto dot = s.find('.');
    if (n == 2 || dot == std::string_view::npos) {
      parts[n++] = s;  // the third part keeps any further dots and fails below
      break;
    }
    parts[n++] = s.substr(0, dot);
    s.remove_prefix(dot + 1);
  }
  Semver v;
  if (n != 3 || !parsePart(parts[0], v.Major) || !parsePart(parts[1], v.Minor) ||
      !parsePart(parts[2], v.Patch)) {
    // Returns a fresh value, because v may already hold the parts that parsed.
    return {};
  }
  return v;
}

int cmpSemver(std::string_view a, std::string_view b) {
  Semver x = parseSemver(a), y = parseSemver(b);
  if (x.IsZero() || y.IsZero()) return 0;
  if (x == y) return 0;
  return x > y ? 1 : -1;
}

bool validTargetVersion(std::string_view s) {
  int part = 0, digits = 0;
  for (char c : s) {
    if (c == '.') {
      if (digits == 0 || ++part > 2) return false;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 5) return false;
    } else {
      return false;
    }
  }
  return part == 2 && digits > 0;
}

}  // namespace update
