// SOCKS5 both ways: a client's greeting, login and request back to back, and
// a server's answers. Every parse stays inside its input, a proper prefix of
// a whole message is never itself whole, and a CONNECT built from a parsed
// request parses back to the same destination.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proxyproto/socks5.h"

namespace {

using proxyproto::Parse;

template <class T>
void CheckBounds(std::string_view in, const proxyproto::Parsed<T>& r,
                 proxyproto::Parsed<T> (*parse)(std::string_view)) {
  if (r.status != Parse::kDone) return;
  if (r.consumed == 0 || r.consumed > in.size()) __builtin_trap();
  if (parse(in.substr(0, r.consumed - 1)).status == Parse::kDone) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace proxyproto::socks5;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view all = in;
  auto g = ParseGreeting(in);
  CheckBounds(in, g, ParseGreeting);
  if (g.done()) {
    in.remove_prefix(g.consumed);
    if (g.value.Offers(kMethodUserPass)) {
      auto up = ParseUserPass(in);
      CheckBounds(in, up, ParseUserPass);
      if (up.done()) {
        in.remove_prefix(up.consumed);
        if (auto login = ClientUserPass(up.value.user, up.value.password)) {
          auto again = ParseUserPass(*login);
          if (!again.done() || again.value.user != up.value.user ||
              again.value.password != up.value.password) {
            __builtin_trap();
          }
        }
      }
    }
    auto req = ParseRequest(in);
    CheckBounds(in, req, ParseRequest);
    if (req.done() && req.value.cmd == kCmdConnect) {
      if (auto built = BuildConnect(req.value.Target())) {
        auto back = ParseRequest(*built);
        if (!back.done() || back.value.port != req.value.port) __builtin_trap();
        // Addresses go out as names; the name is the parsed text.
        if (back.value.host != req.value.host) __builtin_trap();
      }
    }
  }
  CheckBounds(all, ParseMethodReply(all), ParseMethodReply);
  CheckBounds(all, ParseUserPassStatus(all), ParseUserPassStatus);
  CheckBounds(all, ParseConnectReply(all), ParseConnectReply);
  return 0;
}
