// Identifiers of new records: a prefix ("port-", "up-", …) and 12 lower-case
// hex characters from 6 secure random bytes. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace store {

core::Result<std::string> newID(std::string_view prefix);

}  // namespace store
