// Sans-I/O codecs for the protocols minicore speaks: SOCKS5 (server and
// client side), HTTP proxy request heads, Basic credentials, and the TLS SNI /
// HTTP Host sniffers. Bytes in, "need more" / parsed / error out. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/net.h"

namespace minicore {

enum class Status { kNeedMore, kDone, kError };

template <class T>
struct Parsed {
  Status status = Status::kNeedMore;
  T value{};
  size_t consumed = 0;  // bytes of the message when kDone
  std::string error;    // when kError
};

// A destination: a name, or an IP when the client gave one (also an IP
// literal sent as a name).
struct Dest {
  std::string host;
  std::optional<common::IPAddr> ip;
  uint16_t port = 0;
};

// --- SOCKS5, server side ---
Parsed<std::vector<uint8_t>> ParseSocks5Greeting(std::string_view in);  // the offered methods
Parsed<std::pair<std::string, std::string>> ParseSocks5UserPass(std::string_view in);
struct Socks5Request {
  uint8_t cmd = 0;
  Dest dest;
};
Parsed<Socks5Request> ParseSocks5Request(std::string_view in);
// "05 rep 00 atyp addr port" with the given bound address.
std::string Socks5Reply(uint8_t rep, const common::IPAddr& bound, uint16_t port);

// --- SOCKS5, client side (upstream proxies) ---
std::string Socks5ClientGreeting(bool with_auth);
std::string Socks5ClientUserPass(std::string_view user, std::string_view pass);
std::string Socks5ClientConnect(const Dest& d);
// The method choice (2 bytes) or the auth status (2 bytes): second byte.
Parsed<uint8_t> ParseTwoByteReply(std::string_view in);
// CONNECT reply; value is REP.
Parsed<uint8_t> ParseSocks5ConnectReply(std::string_view in);

// --- HTTP ---
struct HttpHead {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;
  const std::string* Get(std::string_view name) const;  // case-insensitive
};
// A request head up to and including the blank line; at most max_len bytes.
Parsed<HttpHead> ParseHttpRequestHead(std::string_view in, size_t max_len = 64 * 1024);
// The status code of a response head; consumed covers the whole head.
Parsed<int> ParseHttpResponseHead(std::string_view in, size_t max_len = 64 * 1024);
// "Basic base64(user:pass)".
std::optional<std::pair<std::string, std::string>> ParseBasicAuth(std::string_view value);
// "host:port" of CONNECT; port required.
std::optional<Dest> ParseAuthority(std::string_view hostport, uint16_t default_port);
// An absolute "http://host[:port]/path" target: destination and origin-form path.
std::optional<std::pair<Dest, std::string>> ParseAbsoluteURI(std::string_view uri);
// The head to send to the origin: origin-form request line, proxy and
// hop-by-hop headers removed, "Connection: close" added.
std::string RewriteForwardHead(const HttpHead& h, std::string_view path);

// --- sniffers: kNeedMore while the message may still be incomplete ---
Parsed<std::string> SniffTLSServerName(std::string_view in);
Parsed<std::string> SniffHTTPHost(std::string_view in);

}  // namespace minicore
