// The stand-in core's parsers of untrusted bytes: client handshakes, request
// heads, sniffed TLS/HTTP, provider files and whole configurations.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config.h"
#include "protocol.h"
#include "rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)minicore::ParseSocks5Greeting(in);
  (void)minicore::ParseSocks5UserPass(in);
  (void)minicore::ParseSocks5Request(in);
  (void)minicore::ParseHttpRequestHead(in);
  (void)minicore::ParseHttpResponseHead(in);
  (void)minicore::ParseBasicAuth(in);
  (void)minicore::ParseAuthority(in, 80);
  (void)minicore::ParseAbsoluteURI(in);
  (void)minicore::SniffTLSServerName(in);
  (void)minicore::SniffHTTPHost(in);
  (void)minicore::ParseProviderText("classical", in);
  (void)minicore::ParseProviderText("domain", in);
  (void)minicore::ParseConfig(in);
  return 0;
}
