// The core's feed messages arrive from another process: the decoders must
// turn any bytes into a message or an error, and reading a connection list
// a window at a time must give what one parse of the whole gives. The
// decoder the telemetry runs is exercised as the feed calls it: in place,
// on a padded buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "mihomo/feedmsg.h"

namespace {

bool sameChains(const model::ConnEntry& a, const model::ConnEntry& b) {
  if (a.Chains.size() != b.Chains.size()) return false;
  for (size_t i = 0; i < a.Chains.size(); ++i) {
    if (a.Chains[i] != b.Chains[i]) return false;
  }
  return true;
}

void sameEntries(std::string_view in) {
  // The feed reads a message into a buffer with slack behind it, so the
  // decoder parses in place.
  std::string buf(in.size() + 64, '\0');
  std::memcpy(buf.data(), in.data(), in.size());
  const std::string_view text(buf.data(), in.size());
  for (auto attribution : {mihomo::PortAttribution::kUserThenName,
                           mihomo::PortAttribution::kListenerName}) {
    auto whole = mihomo::ParseConnectionEntries(text, buf.size(), attribution, SIZE_MAX);
    auto parts = mihomo::ParseConnectionEntries(text, buf.size(), attribution, 1);
    if (whole.has_value() != parts.has_value()) __builtin_trap();
    if (!whole) {
      if (whole.error().Text() != parts.error().Text()) __builtin_trap();
      continue;
    }
    if (whole->Entries.size() != parts->Entries.size()) __builtin_trap();
    for (size_t i = 0; i < whole->Entries.size(); ++i) {
      const auto& a = whole->Entries[i];
      const auto& b = parts->Entries[i];
      if (a.ID != b.ID || a.Upload != b.Upload || a.Download != b.Download ||
          !sameChains(a, b) || a.Rule != b.Rule || a.RulePayload != b.RulePayload ||
          a.Host != b.Host || a.SniffHost != b.SniffHost || a.PortID != b.PortID ||
          a.DestinationIP != b.DestinationIP || a.SourcePort != b.SourcePort) {
        __builtin_trap();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  sameEntries(in);
  (void)mihomo::ParseTrafficMsg(in);
  return 0;
}
