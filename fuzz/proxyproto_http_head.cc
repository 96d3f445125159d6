// HTTP proxy request heads: the parser, the rewritten head for the next hop
// (both persistence modes) and the CONNECT a client sends a proxy. A
// rewritten head must itself parse to the same request; response heads only
// have to stay inside their input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proxyproto/http.h"
#include "proxyproto/socks5.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace http = proxyproto::http;
  using proxyproto::Parse;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto status = http::ParseResponseStatus(in);
  if (status.done() && (status.consumed == 0 || status.consumed > in.size())) __builtin_trap();

  auto r = http::ParseRequestHead(in);
  if (r.status != Parse::kDone) return 0;
  if (r.consumed == 0 || r.consumed > in.size()) __builtin_trap();
  const http::RequestHead& req = r.value;
  auto target = http::DialTarget(req);
  (void)proxyproto::socks5::BuildConnect(target);
  (void)http::ConnectRequest(target, "");
  if (req.method != "CONNECT" && req.origin_target != "*") {
    for (auto p : {http::Persistence::kAsClient, http::Persistence::kClose}) {
      auto again = http::ParseRequestHead(http::BuildForwardHead(req, p));
      if (again.done() &&
          (again.value.method != req.method || again.value.origin_target != req.origin_target)) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
