// Basic proxy credentials: any header value decodes to a user and password
// or to nothing, and a credential we encode decodes back to itself, whatever
// the scheme's case and the blanks around it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "proxyproto/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace http = proxyproto::http;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)http::ParseBasicAuth(in);
  size_t colon = in.find(':');
  if (colon != std::string_view::npos) {
    std::string_view user = in.substr(0, colon);
    if (user.find(':') == std::string_view::npos) {
      const std::string value = http::BasicAuthValue(user, in.substr(colon + 1));
      auto [u, p] = http::ParseBasicAuth(value);
      if (u != user || p != in.substr(colon + 1)) __builtin_trap();
      // The scheme in another case and more blanks around the token change
      // nothing.
      const std::string loose = "bASIC \t " + value.substr(6) + "\t ";
      if (http::ParseBasicAuth(loose) != std::pair{u, p}) __builtin_trap();
    }
  }
  return 0;
}
