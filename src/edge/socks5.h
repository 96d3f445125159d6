// SOCKS5 wire formats of the edge, both sides: the client-facing server side
// (greeting, RFC 1929 sub-negotiation, request, the 10-byte replies) and the
// client side towards the core (greeting with credentials, request, replies).
// Sans-I/O and pure; any thread. Used by the connection handlers and fuzzers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "edge/proto.h"

namespace edge::socks5 {

inline constexpr uint8_t kVersion = 0x05;
inline constexpr uint8_t kMethodNone = 0x00;
inline constexpr uint8_t kMethodUserPass = 0x02;
inline constexpr uint8_t kMethodRejected = 0xFF;
inline constexpr uint8_t kCmdConnect = 0x01;
inline constexpr uint8_t kRepSuccess = 0x00;
inline constexpr uint8_t kRepHostUnreachable = 0x04;
inline constexpr uint8_t kRepCmdUnsupported = 0x07;

// ---- server side (towards proxy clients) ----

// The method list that follows the version byte: NMETHODS, METHODS.
struct Greeting {
  bool offers_none = false;
  bool offers_userpass = false;
};
ParseResult ParseGreeting(std::string_view in, Greeting& out);

// One RFC 1929 request: VER (ignored), ULEN, UNAME, PLEN, PASSWD.
struct UserPass {
  std::string user;
  std::string password;
};
ParseResult ParseUserPass(std::string_view in, UserPass& out);

// VER CMD RSV ATYP DST.ADDR DST.PORT. A command other than CONNECT is
// reported as kDone after the first four bytes (the caller answers 0x07
// without reading an address); a wrong version or an unknown address type is
// kError.
struct Request {
  uint8_t cmd = 0;
  uint8_t atyp = 0;
  std::string host;  // dotted IPv4, textual IPv6 or the name as sent
  uint16_t port = 0;
  // "host:port", IPv6 in brackets.
  std::string Target() const;
};
ParseResult ParseRequest(std::string_view in, Request& out);

// The method the edge picks for a client, given the port's auth mode and
// whether the client's address passes the whitelist (only consulted when
// needed, so it is a callable).
template <class IpAllowed>
uint8_t ChooseMethod(std::string_view auth_mode, const Greeting& g, IpAllowed&& ip_allowed) {
  if (auth_mode == "userpass" || auth_mode == "whitelist" || auth_mode == "whitelist_userpass") {
    if (g.offers_userpass) return kMethodUserPass;
    if (auth_mode == "whitelist" && ip_allowed()) return kMethodNone;
    return kMethodRejected;
  }
  return kMethodNone;
}

// 05 REP 00 01 00 00 00 00 00 00.
std::array<char, 10> Reply(uint8_t rep);

// ---- client side (towards the core) ----

// Greeting offering only user/password, followed at once by the RFC 1929
// request, for one write. Fails with "socks5: credential too long".
core::Result<std::string> BuildAuthGreeting(std::string_view user, std::string_view password);

// CONNECT with address type 0x03 for "host:port" (IPv6 in brackets; the
// brackets are not sent). Errors: "socks5: bad target %q: %w",
// "socks5: bad port %q: %w".
core::Result<std::string> BuildConnect(std::string_view target);

// Parses the core's answers to BuildAuthGreeting (method choice, then the
// sub-negotiation status) and to BuildConnect (reply with bound address).
// On kError, `err` holds the handshake error text.
ParseResult ParseAuthReplies(std::string_view in, core::Error& err);
ParseResult ParseConnectReply(std::string_view in, core::Error& err);

// A port as Go's net.LookupPort("tcp", text): decimal or a service name.
core::Result<uint16_t> LookupTCPPort(std::string_view text);

}  // namespace edge::socks5
