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
// Opens many values under one key, reusing the cipher set-up (key schedule)
// between values; for lists. Not shareable between threads.
class Opener {
 public:
  explicit Opener(std::string_view key);
  ~Opener();
  Opener(const Opener&) = delete;
  Opener& operator=(const Opener&) = delete;
  core::Result<std::string> Open(std::string_view stored);

 private:
  std::string key_;
  struct State;
  State* state_ = nullptr;  // made on the first non-empty value
};

// prefix followed by 12 lower-case hex characters from 6 secure random bytes.
core::Result<std::string> newID(std::string_view prefix);

}  // namespace store
