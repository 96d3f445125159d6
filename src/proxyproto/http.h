// HTTP/1.x as a proxy speaks it: the request head a client sends (parser and
// the rewrite of a forwarded request into origin form), Basic proxy
// credentials, the CONNECT request a client sends to an HTTP proxy and the
// status of its answer. Sans-I/O and pure; any thread. Used by the edge, the
// upstream probe, minicore and the fuzzers.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxyproto/parse.h"

namespace proxyproto::http {

// The largest head (request line plus headers) accepted; a longer one is a
// protocol error.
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
  // Lower-cased scheme of an absolute-form target ("http"); empty otherwise.
  std::string scheme;
  // The destination host ("h", "h:p", "[v6]:p"): the CONNECT authority or the
  // absolute-form URL's host, else the first Host header.
  std::string host;
  // Origin form of the target for the rewritten request: path plus "?query".
  std::string origin_target;

  // First value of a header, case-insensitive name; nullptr when absent.
  const std::string* Get(std::string_view name) const;
};

// One request head; `consumed` covers the empty line that ends it. Errors: a
// malformed request line or header, a method that is not a token, a protocol
// other than HTTP/1.x, obsolete line folding, a head over kMaxHead.
Parsed<RequestHead> ParseRequestHead(std::string_view in);

// The status code of a response head; `consumed` covers the whole head.
Parsed<int> ParseResponseStatus(std::string_view in);

// "Basic <base64(user:password)>", base64 with or without padding, the scheme
// in any case and separated by any run of blanks; a text without ":" is all
// user name. Both empty when the value is not such a credential.
std::pair<std::string, std::string> ParseBasicAuth(std::string_view value);
// The header value for a user and password: "Basic " + base64("user:password").
std::string BasicAuthValue(std::string_view user, std::string_view password);

// "CONNECT target HTTP/1.1" with a Host header and, when `proxy_authorization`
// is not empty, that Proxy-Authorization value: one write for a proxy.
std::string ConnectRequest(std::string_view target, std::string_view proxy_authorization);

// What a forwarded request says about the connection after the response.
enum class Persistence {
  kAsClient,  // the client's own choice, made explicit for HTTP/1.0
  kClose,     // "Connection: close" (the client's Connection and Keep-Alive dropped)
};
// The head sent on for a forwarded (non-CONNECT) request: origin form,
// HTTP/1.1, Host first, then User-Agent and the body's framing headers, proxy
// headers removed, everything else as sent.
std::string BuildForwardHead(const RequestHead& req, Persistence p = Persistence::kAsClient);

// The dial target for a request: its host with ":80" when it names no port.
std::string DialTarget(const RequestHead& req);

inline constexpr std::string_view kResp407 =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
    "realm=\"proxy\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kResp502 =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kResp200 = "HTTP/1.1 200 Connection Established\r\n\r\n";

}  // namespace proxyproto::http
