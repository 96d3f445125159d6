// SOCKS5 (RFC 1928) with user name and password login (RFC 1929), both sides:
// the server side that proxy clients talk to (greeting, login, request,
// replies) and the client side towards a SOCKS5 server (greeting, login,
// CONNECT, the server's answers). Sans-I/O and pure; any thread. Used by the
// edge, the upstream probe, minicore and the fuzzers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/net.h"
#include "core/error.h"
#include "proxyproto/parse.h"

namespace proxyproto::socks5 {

inline constexpr uint8_t kVersion = 0x05;
inline constexpr uint8_t kMethodNone = 0x00;
inline constexpr uint8_t kMethodUserPass = 0x02;
inline constexpr uint8_t kMethodRejected = 0xFF;
inline constexpr uint8_t kCmdConnect = 0x01;
inline constexpr uint8_t kAtypIPv4 = 0x01;
inline constexpr uint8_t kAtypDomain = 0x03;
inline constexpr uint8_t kAtypIPv6 = 0x04;
inline constexpr uint8_t kRepSuccess = 0x00;
inline constexpr uint8_t kRepNotAllowed = 0x02;  // "connection not allowed by ruleset"
inline constexpr uint8_t kRepHostUnreachable = 0x04;
inline constexpr uint8_t kRepCmdUnsupported = 0x07;
// The longest user name, password or host name a one-byte length can carry.
inline constexpr size_t kMaxField = 255;

// ---- server side ----

// VER NMETHODS METHODS. A version other than 5 is an error.
struct Greeting {
  std::vector<uint8_t> methods;
  bool Offers(uint8_t method) const;
};
Parsed<Greeting> ParseGreeting(std::string_view in);

// VER METHOD: the server's choice.
std::string MethodChoice(uint8_t method);

// One login request: VER ULEN UNAME PLEN PASSWD. The sub-negotiation version
// is not checked (common clients send 0x01, some send 0x05).
struct UserPass {
  std::string user;
  std::string password;
};
Parsed<UserPass> ParseUserPass(std::string_view in);

// VER STATUS answering a login: 0x01 0x00 or 0x01 0x01.
std::string UserPassStatus(bool accepted);

// VER CMD RSV ATYP DST.ADDR DST.PORT. A command other than CONNECT is done
// after the first four bytes (the server answers without reading an
// address); a wrong version, or an unknown address type on CONNECT, is an
// error.
struct Request {
  uint8_t cmd = 0;
  uint8_t atyp = 0;
  std::string host;                  // dotted IPv4, textual IPv6 or the name as sent
  std::optional<common::IPAddr> ip;  // set for address types 0x01 and 0x04
  uint16_t port = 0;
  // "host:port", IPv6 in brackets.
  std::string Target() const;
};
Parsed<Request> ParseRequest(std::string_view in);

// VER REP RSV ATYP BND.ADDR BND.PORT; the first form binds 0.0.0.0:0.
std::string Reply(uint8_t rep);
std::string Reply(uint8_t rep, const common::IPAddr& bound, uint16_t port);

// ---- client side ----

// 05 01 METHOD: a greeting that offers one method.
std::string ClientGreeting(uint8_t method);

// The login request. Fails with "socks5: credential too long" when either
// field is over kMaxField bytes.
core::Result<std::string> ClientUserPass(std::string_view user, std::string_view password);

// CONNECT by name (address type 0x03); the host must be 1 to kMaxField bytes.
core::Result<std::string> ConnectByName(std::string_view host, uint16_t port);
// CONNECT to an address (0x01 for IPv4, mapped ones included, else 0x04).
std::string ConnectByIP(const common::IPAddr& ip, uint16_t port);
// CONNECT by name for a "host:port" target (IPv6 in brackets, which are not
// sent), the port a number or a service name. Errors:
// "socks5: bad target %q: %w", "socks5: bad port %q: %w".
core::Result<std::string> BuildConnect(std::string_view target);

// VER METHOD from the server.
struct MethodReply {
  uint8_t version = 0;
  uint8_t method = 0;
};
Parsed<MethodReply> ParseMethodReply(std::string_view in);

// VER STATUS answering the login; the value is STATUS (0 accepts).
Parsed<uint8_t> ParseUserPassStatus(std::string_view in);

// The answer to CONNECT. A failure (REP other than 0) is done after four
// bytes, as a failing server need not send a usable bound address; a success
// is done once the bound address is read past. Error: a bound address of an
// unknown type ("socks5: unknown bound-address type %d").
struct ConnectReply {
  uint8_t version = 0;
  uint8_t rep = 0;
};
Parsed<ConnectReply> ParseConnectReply(std::string_view in);

// A port as Go's net.LookupPort("tcp", text): decimal or a service name.
core::Result<uint16_t> LookupTCPPort(std::string_view text);

}  // namespace proxyproto::socks5
