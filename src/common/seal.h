// Sealing of secrets kept at rest (AES-256-GCM, Base64 of
// nonce||ciphertext||tag): stored proxy passwords, the metrics token, backup
// files. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace common {

// Empty text stays empty; otherwise a fresh random nonce for every call.
// key must be 32 bytes.
core::Result<std::string> Seal(std::string_view key, std::string_view plain);
// Opens a value made by Seal with the same key.
core::Result<std::string> Unseal(std::string_view key, std::string_view stored);
// Opens many values under one key, reusing the cipher set-up (key schedule)
// between values; for lists. Not shareable between threads.
class SealOpener {
 public:
  explicit SealOpener(std::string_view key);
  ~SealOpener();
  SealOpener(const SealOpener&) = delete;
  SealOpener& operator=(const SealOpener&) = delete;
  core::Result<std::string> Open(std::string_view stored);

 private:
  std::string key_;
  struct State;
  State* state_ = nullptr;  // made on the first non-empty value
};

}  // namespace common
