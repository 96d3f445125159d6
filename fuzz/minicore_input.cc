// The stand-in core's parsers of untrusted bytes: destinations, sniffed
// TLS/HTTP, provider files and whole configurations (the wire protocols have
// their own targets).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config.h"
#include "protocol.h"
#include "rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto req = proxyproto::socks5::ParseRequest(in);
  if (req.done()) (void)minicore::DestOf(req.value);
  (void)minicore::ParseAuthority(in, 80);
  (void)minicore::ParseAuthority(in, 0);
  (void)minicore::SniffTLSServerName(in);
  (void)minicore::SniffHTTPHost(in);
  (void)minicore::ParseProviderText("classical", in);
  (void)minicore::ParseProviderText("domain", in);
  (void)minicore::ParseConfig(in);
  return 0;
}
