// Basic proxy credentials: any header value decodes to a user and password
// or to nothing, and a credential we encode decodes back to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "edge/http_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)edge::http::ParseBasicAuth(in);
  size_t colon = in.find(':');
  if (colon != std::string_view::npos && in.substr(0, colon).find(':') == std::string_view::npos) {
    auto [u, p] = edge::http::ParseBasicAuth("Basic " + common::Base64Encode(in));
    if (u != in.substr(0, colon) || p != in.substr(colon + 1)) __builtin_trap();
  }
  return 0;
}
