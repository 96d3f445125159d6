/*
 * Builds record identifiers from a caller's prefix and random hex, reporting generator failures.
 */
#include "store/ids.h"

#include "common/text.h"

namespace store {

core::Result<std::string> newID(std::string_view prefix) {
  auto hex = common::RandomHex(6);
  if (!hex) return core::Fail(core::Wrap("newID", hex.error()));
  return std::string(prefix) + *hex;
}

}  // namespace store
