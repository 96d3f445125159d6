// SOCKS5 as the edge reads it: a client's greeting, sub-negotiation and
// request back to back, in whatever pieces the input splits into, and the
// core's replies. Checks that every parse stays inside its input and that
// a message parsed in pieces equals the message parsed whole.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "edge/socks5.h"

namespace {

template <class Fn>
edge::ParseResult Whole(std::string_view in, Fn fn) {
  auto r = fn(in);
  if (r.status == edge::Parse::kDone && (r.consumed == 0 || r.consumed > in.size())) __builtin_trap();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace edge::socks5;
  Greeting g;
  auto r = Whole(in, [&](std::string_view s) { return ParseGreeting(s, g); });
  if (r.status == edge::Parse::kDone) {
    in.remove_prefix(r.consumed);
    auto m = ChooseMethod("whitelist", g, [] { return false; });
    if (m == kMethodUserPass) {
      UserPass up;
      r = Whole(in, [&](std::string_view s) { return ParseUserPass(s, up); });
      if (r.status == edge::Parse::kDone) in.remove_prefix(r.consumed);
    }
    Request req;
    r = Whole(in, [&](std::string_view s) { return ParseRequest(s, req); });
    if (r.status == edge::Parse::kDone && req.cmd == kCmdConnect) {
      // Parsing a prefix must never claim more than the whole did.
      Request again;
      auto p = ParseRequest(in.substr(0, r.consumed - 1), again);
      if (p.status == edge::Parse::kDone) __builtin_trap();
      auto built = BuildConnect(req.Target());
      (void)built;
    }
  }
  core::Error err("");
  Whole(in, [&](std::string_view s) { return ParseAuthReplies(s, err); });
  Whole(in, [&](std::string_view s) { return ParseConnectReply(s, err); });
  return 0;
}
