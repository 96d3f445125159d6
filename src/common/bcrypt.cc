/*
 * Creates and checks bcrypt hashes with libxcrypt's reentrant calls, each using its own scratch
 * memory so that threads share nothing. Both functions refuse a NUL byte, because the C interface
 * would stop reading there and ignore the rest of the password.
 */
#include "common/bcrypt.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

namespace common {

core::Result<std::string> BcryptHash(std::string_view password, int cost) {
  if (password.find('\0') != std::string_view::npos) {
    return core::Failf("bcrypt: password contains a NUL byte");
  }
  // bcrypt only reads the first 72 bytes; hashing a longer password would
  // silently accept every password sharing that prefix.
  if (password.size() > kBcryptMaxPassword) {
    return core::Failf("bcrypt: password length exceeds {} bytes", kBcryptMaxPassword);
  }
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, libxcrypt draws the salt from the system's random source.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt,
                       sizeof salt) == nullptr) {
    return core::Failf("bcrypt: gensalt: {}", std::strerror(errno));
  }
  // crypt_data is tens of kilobytes, so it lives on the heap rather than a thread's stack.
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), salt, data.get(), sizeof(crypt_data));
  // libxcrypt can signal failure with a string starting with "*" instead of a null pointer.
  if (out == nullptr || out[0] == '*') return core::Failf("bcrypt: hash failed");
  return std::string(out);
}

bool BcryptCheck(std::string_view hash, std::string_view password) {
  if (password.find('\0') != std::string_view::npos || hash.empty()) return false;
  auto data = std::make_unique<crypt_data>();
  std::string pw(password), h(hash);
  // The stored hash doubles as the setting: its prefix supplies the cost and salt.
  const char* out = crypt_rn(pw.c_str(), h.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return false;
  size_t n = std::strlen(out);
  // Lengths must match before the constant-time comparison, which reads n bytes from both.
  return n == h.size() && CRYPTO_memcmp(out, h.data(), n) == 0;
}

}  // namespace common
