// Feeds arbitrary text to the simple form's line parsers and arbitrary bodies
// to the form and backup decoders. Every non-empty line must end up either
// parsed (and then usable as it stands) or reported by its number, and what
// we encode for a decoded document must decode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json_read.h"
#include "common/text.h"
#include "model/model.h"
#include "server/backup.h"
#include "server/simple.h"
#include "server/util.h"

namespace {

template <class T>
void roundTrip(std::string_view in) {
  T rec{};
  if (!common::DecodeJSON(in, rec)) return;
  std::string once = common::ToJSON(rec);
  T again{};
  if (!common::DecodeJSON(once, again)) __builtin_trap();
  if (common::ToJSON(again) != once) __builtin_trap();
}

template <class P>
void checkNumbers(const P& parsed, std::string_view text) {
  const auto lines = common::Split(text, '\n');
  size_t nonempty = 0;
  for (const auto& l : lines) nonempty += common::TrimSpace(l).empty() ? 0 : 1;
  if (parsed.items.size() + parsed.bad.size() != nonempty) __builtin_trap();
  int64_t last = 0;
  for (int64_t n : parsed.bad) {
    if (n <= last || n > static_cast<int64_t>(lines.size())) __builtin_trap();
    if (common::TrimSpace(lines[n - 1]).empty()) __builtin_trap();
    last = n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto proxies = server::parseProxyList(in, "socks5");
  checkNumbers(proxies, in);
  for (const auto& p : proxies.items) {
    if (p.host.empty() || p.port < 1 || p.port > 65535 || p.typ != "socks5") __builtin_trap();
  }
  auto wl = server::parseWhitelist(in);
  checkNumbers(wl, in);
  for (const auto& w : wl.items) {
    if (model::CheckWhitelistCIDR(w.cidr) == model::WhitelistCIDRCheck::kInvalid) __builtin_trap();
  }
  roundTrip<server::SimpleConfig>(in);
  roundTrip<server::BackupEnvelope>(in);
  roundTrip<server::BackupData>(in);
  return 0;
}
