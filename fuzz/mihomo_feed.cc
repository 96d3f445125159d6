// The core's feed messages arrive from another process: the decoders must
// turn any bytes into a message or an error, and reading a connection list
// a window at a time must give what one parse of the whole gives.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mihomo/feedmsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto whole = mihomo::ParseConnectionsMsg(in, 0, SIZE_MAX);
  auto parts = mihomo::ParseConnectionsMsg(in, 0, 1);
  if (whole.has_value() != parts.has_value()) __builtin_trap();
  if (whole) {
    if (whole->size() != parts->size()) __builtin_trap();
    for (size_t i = 0; i < whole->size(); ++i) {
      const auto& a = (*whole)[i];
      const auto& b = (*parts)[i];
      if (a.ID != b.ID || a.Upload != b.Upload || a.Download != b.Download ||
          a.Chains != b.Chains || a.Rule != b.Rule || a.RulePayload != b.RulePayload ||
          a.Metadata.Host != b.Metadata.Host || a.Metadata.SniffHost != b.Metadata.SniffHost ||
          a.Metadata.InboundUser != b.Metadata.InboundUser ||
          a.Metadata.InboundName != b.Metadata.InboundName) {
        __builtin_trap();
      }
    }
  } else if (whole.error().Text() != parts.error().Text()) {
    __builtin_trap();
  }
  (void)mihomo::ParseTrafficMsg(in);
  return 0;
}
