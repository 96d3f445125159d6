// Feeds arbitrary text to the opening of sealed passwords (as read from a
// database file that may be damaged or foreign) and checks that sealing
// round-trips any plain text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "common/seal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string key(32, 'k');
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)common::Unseal(key, in);
  // Raw bytes as a stored value: a forged tag must never open.
  if (size >= 28 && common::Unseal(key, common::Base64Encode(in))) __builtin_trap();
  auto sealed = common::Seal(key, in);
  if (!sealed) __builtin_trap();
  auto back = common::Unseal(key, *sealed);
  if (!back || *back != in) __builtin_trap();
  return 0;
}
