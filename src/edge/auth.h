// The edge's authentication decision for one client: whitelist matching of
// the client address and the per-auth-mode rule over presented credentials.
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"

namespace edge {

// Whether the textual client IP is loopback or inside one of the entries (read
// by model::ParseWhitelistCIDR); entries that do not parse are skipped.
bool IPAllowed(const std::vector<model::WhitelistIP>& entries, std::string_view client_ip);

// The port's user name and password are both set and equal the presented ones.
bool CredentialsMatch(const model::Port& port, std::string_view user, std::string_view password);

// Whether the auth mode needs the whitelist at all.
bool UsesWhitelist(std::string_view auth_mode);

// The decision by auth mode; `ip_allowed` is only called when the mode needs
// it. Unknown modes (the empty one included) refuse everyone.
template <class IpAllowedFn>
bool CheckAuth(const model::Port& port, std::string_view user, std::string_view password,
               IpAllowedFn&& ip_allowed) {
  const std::string& mode = port.AuthMode;
  if (mode == model::kAuthOpen) return true;
  if (mode == model::kAuthUserPass) return CredentialsMatch(port, user, password);
  if (mode == model::kAuthWhitelist) {
    return ip_allowed() || CredentialsMatch(port, user, password);
  }
  if (mode == model::kAuthWhitelistUserPass) {
    return ip_allowed() && CredentialsMatch(port, user, password);
  }
  return false;
}

}  // namespace edge
