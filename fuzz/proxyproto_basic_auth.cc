// Basic proxy credentials: any header value decodes to a user and password
// or to nothing, and a credential we encode decodes back to itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proxyproto/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace http = proxyproto::http;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)http::ParseBasicAuth(in);
  size_t colon = in.find(':');
  if (colon != std::string_view::npos) {
    std::string_view user = in.substr(0, colon);
    if (user.find(':') == std::string_view::npos) {
      auto [u, p] = http::ParseBasicAuth(http::BasicAuthValue(user, in.substr(colon + 1)));
      if (u != user || p != in.substr(colon + 1)) __builtin_trap();
    }
  }
  return 0;
}
