// HTTP/1.x proxy request heads as the edge reads them from clients: the
// parser, the Basic credential decoder and the rewrite of a forwarded request
// into origin form for the core connection. Sans-I/O and pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "edge/proto.h"

namespace edge::http {

// The largest request head (request line plus headers) the edge accepts; a
// longer one is a protocol error and the connection is closed.
inline constexpr size_t kMaxHead = 32 * 1024;

struct Header {
  std::string name;   // as sent
  std::string value;  // surrounding blanks trimmed
};

struct RequestHead {
  std::string method;
  std::string target;  // the request-target as sent
  std::string proto;   // "HTTP/1.1"
  std::vector<Header> headers;  // in order, "Host" included
  // The destination host ("h", "h:p", "[v6]:p"): the CONNECT authority or the
  // absolute-form URL's host, else the first Host header.
  std::string host;
  // Origin form of the target for the rewritten request: path plus "?query".
  std::string origin_target;

  // First value of a header, case-insensitive name; nullptr when absent.
  const std::string* Get(std::string_view name) const;
};

// Parses one request head; `consumed` covers the empty line that ends it.
// Errors: malformed request line or header, a method that is not a token, a
// protocol other than HTTP/1.x, a head over kMaxHead.
ParseResult ParseRequestHead(std::string_view in, RequestHead& out);

// "Basic <base64(user:password)>", base64 with or without padding. Both empty
// when the value is not such a credential.
std::pair<std::string, std::string> ParseBasicAuth(std::string_view value);

// The head written to the core for a forwarded (non-CONNECT) request: origin
// form, HTTP/1.1, Host first, proxy headers removed, everything else as sent.
std::string BuildForwardHead(const RequestHead& req);

// The dial target for a request: its host with ":80" when it names no port.
std::string DialTarget(const RequestHead& req);

inline constexpr std::string_view kResp407 =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
    "realm=\"proxy\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kResp502 =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kResp200 = "HTTP/1.1 200 Connection Established\r\n\r\n";

}  // namespace edge::http
