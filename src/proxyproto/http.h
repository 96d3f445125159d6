// HTTP/1.x as a proxy speaks it: the request head a client sends (parser and
// the rewrite of a forwarded request into origin form), Basic proxy
// credentials, the CONNECT request a client sends to an HTTP proxy and the
// status of its answer. Sans-I/O and pure; any thread. Used by the edge, the
// upstream probe, minicore and the fuzzers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxyproto/parse.h"

namespace proxyproto::http {

// The largest head (request line plus headers) accepted; a longer one is a
// protocol error whose text is kErrHeadTooLarge.
inline constexpr size_t kMaxHead = 32 * 1024;
inline constexpr std::string_view kErrHeadTooLarge = "request head too large";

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

struct ResponseHead {
  int status = 0;
  std::string proto;            // "HTTP/1.1"
  std::vector<Header> headers;  // in order
  const std::string* Get(std::string_view name) const;
};
// One response head, parsed as strictly as a request head.
Parsed<ResponseHead> ParseResponseHead(std::string_view in);

// How the body of a message is delimited.
struct Framing {
  enum Kind {
    kNone,        // no body
    kLength,      // exactly `length` bytes
    kChunked,     // chunked transfer coding, up to and including the trailers
    kUntilClose,  // (responses only) everything until the server closes
  } kind = kNone;
  uint64_t length = 0;
};
// The body of a request: chunked when Transfer-Encoding ends in chunked,
// else Content-Length, else none. Errors (text) for what a proxy must not
// guess at, since a server could read the body's end differently and take
// the rest for another request: any other transfer coding, both headers,
// disagreeing or malformed lengths.
Parsed<Framing> RequestFraming(const RequestHead& req);
// The body of a response to a request with `method`: none for HEAD, 1xx,
// 204 and 304; otherwise as for requests, except that a response without
// framing headers (or with a transfer coding other than chunked) runs until
// the server closes. An error for disagreeing or malformed lengths.
Parsed<Framing> ResponseFraming(std::string_view method, const ResponseHead& resp);

// Finds where a body ends in a byte stream without changing the bytes: feed
// it what arrives; it says how many of them still belong to the body and
// when the body is complete. Chunked bodies are checked as they pass (size
// lines, the CRLF behind each chunk, the trailers); a malformed one is an
// error, since its end can no longer be known.
class BodyScanner {
 public:
  explicit BodyScanner(Framing f);
  // Bytes at the start of `in` that belong to the body (all of them while it
  // is incomplete). -1 when the chunked coding is malformed.
  int64_t Feed(std::string_view in);
  bool Complete() const { return state_ == State::kDone; }

 private:
  enum class State { kLength, kUntilClose, kSizeLine, kData, kDataCRLF, kTrailerLine, kDone };
  State state_;
  uint64_t left_ = 0;     // bytes of the length or of the current chunk
  size_t line_len_ = 0;   // bytes of the size or trailer line seen so far
  bool line_cr_ = false;  // the line's last byte so far was CR
  bool size_digits_ = false;
  bool size_ext_ = false;  // past the size's digits (chunk extensions)
  uint64_t size_ = 0;
};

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
inline constexpr std::string_view kResp200 = "HTTP/1.1 200 Connection Established\r\n\r\n";

}  // namespace proxyproto::http
