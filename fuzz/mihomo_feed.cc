// The core's feed messages arrive from another process: the decoders must
// turn any bytes into a message or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mihomo/feedmsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)mihomo::ParseConnectionsMsg(in);
  (void)mihomo::ParseTrafficMsg(in);
  return 0;
}
