/*
 * Supplies the two checks that checkAuth combines by mode: the client's address against the
 * whitelist, and the presented pair against the port's. Credentials are compared byte for byte
 * first, then against the stored value's ISO-8859-1 form.
 */
#include "edge/client_auth.h"

#include <algorithm>

#include "common/net.h"
#include "common/text.h"

namespace edge {

bool ipAllowed(const std::vector<model::WhitelistIP>& entries, std::string_view client_ip) {
  auto ip = common::ParseIP(client_ip);
  if (!ip) return false;
  // Comes before the entries, so loopback passes even with an empty whitelist.
  if (ip->IsLoopback()) return true;
  for (const auto& e : entries) {
    auto net = model::ParseWhitelistCIDR(e.CIDR);
    if (net && net->Contains(*ip)) return true;
  }
  return false;
}

std::optional<std::string> latin1Form(std::string_view utf8) {
  if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return (c & 0x80) == 0; })) {
    return std::nullopt;  // ASCII reads the same in both
  }
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    auto r = common::DecodeUTF8(utf8, i);
    if (!r || r->first > 0xFF) return std::nullopt;
    // For U+00E9, stored as C3 A9, first is 0xE9 and second is 2: one byte E9 goes out and i skips
    // both.
    out += static_cast<char>(r->first);
    i += r->second;
  }
  return out;
}

namespace {

// Clients encode a stored (UTF-8) value as UTF-8 (curl, browsers) or as
// ISO-8859-1 (python-requests); both mean the same characters.
bool sameCredential(std::string_view presented, const std::string& stored) {
  if (presented == stored) return true;
  auto l1 = latin1Form(stored);
  return l1 && presented == *l1;
}

}  // namespace

bool credentialsMatch(const model::Port& port, std::string_view user, std::string_view password) {
  // Without the empty checks, a client presenting nothing would match a port that has no
  // credentials set.
  return !port.Username.empty() && !port.Password.empty() && sameCredential(user, port.Username) &&
         sameCredential(password, port.Password);
}

bool usesWhitelist(std::string_view auth_mode) {
  return auth_mode == model::kAuthWhitelist || auth_mode == model::kAuthWhitelistUserPass;
}

}  // namespace edge
