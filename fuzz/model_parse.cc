// Feeds arbitrary text to the parsers that take operator input: upstream
// lines, pattern kinds, addresses, host:port, Base64 and JSON entity bodies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json_read.h"
#include "common/net.h"
#include "common/text.h"
#include "model/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)model::ParseUpstreamLine(in);
  (void)model::DetectKind(in);
  if (auto ip = common::ParseIP(in)) (void)ip->String();
  if (auto n = common::ParseCIDR(in)) (void)n->String();
  (void)common::SplitHostPort(in);
  if (auto b = common::Base64Decode(in)) {
    if (common::Base64Encode(*b) != in) __builtin_trap();
  }
  (void)common::Quote(in);
  model::Port p;
  if (common::DecodeJSON(in, p)) (void)common::ToJSON(p);
  model::Upstream u;
  if (common::DecodeJSON(in, u)) (void)common::ToJSON(u);
  return 0;
}
