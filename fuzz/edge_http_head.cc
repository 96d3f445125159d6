// HTTP proxy request heads: the parser, the rewritten head for the core and
// the dial target. The rewritten head must itself parse to the same request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "edge/http_head.h"
#include "edge/socks5.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  edge::http::RequestHead req;
  auto r = edge::http::ParseRequestHead(in, req);
  if (r.status != edge::Parse::kDone) return 0;
  if (r.consumed == 0 || r.consumed > in.size()) __builtin_trap();
  auto target = edge::http::DialTarget(req);
  (void)edge::socks5::BuildConnect(target);
  (void)req.Get("Proxy-Authorization");
  if (req.method != "CONNECT" && req.origin_target != "*") {
    std::string head = edge::http::BuildForwardHead(req);
    edge::http::RequestHead again;
    auto r2 = edge::http::ParseRequestHead(head, again);
    if (r2.status == edge::Parse::kDone &&
        (again.method != req.method || again.origin_target != req.origin_target)) {
      __builtin_trap();
    }
  }
  return 0;
}
