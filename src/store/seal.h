// Sealing of stored proxy passwords (AES-256-GCM, Base64 of nonce||ciphertext||tag)
// and record identifiers. Used by store::Store; pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace store {

// Empty text stays empty; otherwise a fresh random nonce for every call.
// key must be 32 bytes.
core::Result<std::string> encrypt(std::string_view key, std::string_view plain);
// Opens a value made by encrypt with the same key.
core::Result<std::string> decrypt(std::string_view key, std::string_view stored);
// prefix followed by 12 lower-case hex characters from 6 secure random bytes.
core::Result<std::string> newID(std::string_view prefix);

}  // namespace store
