#include "edge/client_auth.h"

#include "common/net.h"

namespace edge {

bool ipAllowed(const std::vector<model::WhitelistIP>& entries, std::string_view client_ip) {
  auto ip = common::ParseIP(client_ip);
  if (!ip) return false;
  if (ip->IsLoopback()) return true;
  for (const auto& e : entries) {
    auto net = model::ParseWhitelistCIDR(e.CIDR);
    if (net && net->Contains(*ip)) return true;
  }
  return false;
}

bool credentialsMatch(const model::Port& port, std::string_view user, std::string_view password) {
  return !port.Username.empty() && !port.Password.empty() && user == port.Username &&
         password == port.Password;
}

bool usesWhitelist(std::string_view auth_mode) {
  return auth_mode == model::kAuthWhitelist || auth_mode == model::kAuthWhitelistUserPass;
}

}  // namespace edge
