// The earlier Boost.JSON decoder of /connections messages, for differential
// tests only.
#pragma once

#include <string_view>
#include <vector>

#include "core/error.h"
#include "mihomo/feedmsg.h"

namespace mihomo_test {

core::Result<std::vector<mihomo::ConnRaw>> ReferenceParseConnectionsMsg(std::string_view text);

}  // namespace mihomo_test
