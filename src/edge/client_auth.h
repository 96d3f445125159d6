// The edge's authentication decision for one client: whitelist matching of
// the client address, the per-auth-mode rule over presented credentials and
// the SOCKS5 method offered for it. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "proxyproto/socks5.h"

namespace edge {

// Whether the textual client IP is loopback or inside one of the entries (read
// by model::ParseWhitelistCIDR); entries that do not parse are skipped.
bool ipAllowed(const std::vector<model::WhitelistIP>& entries, std::string_view client_ip);

// The ISO-8859-1 bytes of a UTF-8 text, or nullopt when it is ASCII (the
// same bytes either way), not valid UTF-8 or has characters beyond U+00FF.
std::optional<std::string> latin1Form(std::string_view utf8);

// The port's user name and password are both set and equal the presented
// ones, each sent as UTF-8 or as ISO-8859-1.
bool credentialsMatch(const model::Port& port, std::string_view user, std::string_view password);

// Whether the auth mode needs the whitelist at all.
bool usesWhitelist(std::string_view auth_mode);

// The decision by auth mode; `ip_allowed` is only called when the mode needs
// it. Unknown modes (the empty one included) refuse everyone.
template <class IpAllowedFn>
bool checkAuth(const model::Port& port, std::string_view user, std::string_view password,
               IpAllowedFn&& ip_allowed) {
  const std::string& mode = port.AuthMode;
  if (mode == model::kAuthOpen) return true;
  if (mode == model::kAuthUserPass) return credentialsMatch(port, user, password);
  if (mode == model::kAuthWhitelist) {
    return ip_allowed() || credentialsMatch(port, user, password);
  }
  if (mode == model::kAuthWhitelistUserPass) {
    return ip_allowed() && credentialsMatch(port, user, password);
  }
  return false;
}

// The SOCKS5 method the edge picks for a client's greeting: user name and
// password whenever the mode checks credentials and the client offers them,
// else "none" for open ports and whitelisted clients of "whitelist" ports.
// A client of a port without credentials that offers user name and password
// but not "none" gets user name and password, and any pair passes (as newer
// cores do): answering "none" to it breaks the protocol, and clients that
// always authenticate give up.
template <class IpAllowedFn>
uint8_t ChooseSocks5Method(std::string_view auth_mode, const proxyproto::socks5::Greeting& g,
                           IpAllowedFn&& ip_allowed) {
  namespace s5 = proxyproto::socks5;
  if (auth_mode == model::kAuthUserPass || usesWhitelist(auth_mode)) {
    if (g.Offers(s5::kMethodUserPass)) return s5::kMethodUserPass;
    if (auth_mode == model::kAuthWhitelist && ip_allowed()) return s5::kMethodNone;
    return s5::kMethodRejected;
  }
  if (!g.Offers(s5::kMethodNone) && g.Offers(s5::kMethodUserPass)) return s5::kMethodUserPass;
  return s5::kMethodNone;
}

}  // namespace edge
