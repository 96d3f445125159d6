// bcrypt password hashes through libxcrypt ("$2b$" hashes). Pure functions,
// any thread; a cost-12 hash takes ~0.2 s, so event loops call these on the
// blocking pool.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace common {

inline constexpr int kBcryptCost = 12;
// Longer passwords are refused by BcryptHash (bcrypt ignores the rest).
inline constexpr size_t kBcryptMaxPassword = 72;

core::Result<std::string> BcryptHash(std::string_view password, int cost = kBcryptCost);
// True when password matches the hash; false for a wrong password or a hash
// that libxcrypt cannot read.
bool BcryptCheck(std::string_view hash, std::string_view password);

}  // namespace common
