/*
 * Turns client-supplied destinations and the first bytes of a connection into the names and
 * addresses that rules match on. SOCKS5 names and authorities end in one helper, so an IP literal
 * becomes an IP destination by either route, and the HTTP sniffer reuses that result to refuse a
 * Host that is no name. The sniffers keep no state: after kNeedMore the caller passes the whole
 * input again, from its first byte, with more added.
 */
#include "protocol.h"

#include "common/text.h"
#include "proxyproto/http.h"

namespace minicore {
namespace {

template <class T>
Parsed<T> parseError(std::string e) {
  return proxyproto::Invalid<T>(std::move(e));
}

uint8_t byteAt(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

Dest destFromName(std::string name, uint16_t port) {
  Dest d;
  d.port = port;
  // A name that is an IP literal becomes an IP destination.
  if (auto ip = common::ParseIP(name)) d.ip = *ip;
  else d.host = std::move(name);
  return d;
}

}  // namespace

std::optional<Dest> DestOf(const proxyproto::socks5::Request& req) {
  if (req.ip) return Dest{"", req.ip, req.port};
  if (req.host.empty()) return std::nullopt;
  return destFromName(req.host, req.port);
}

std::optional<Dest> ParseAuthority(std::string_view hostport, uint16_t default_port) {
  std::string host;
  uint16_t port = default_port;
  auto hp = common::SplitHostPort(hostport);
  if (hp) {
    host = hp->host;
    // Checked before stoi, which throws on text without digits and accepts signs and leading
    // spaces. Five digits reach at most 99999, so the int cannot overflow and the range test below
    // does the rest.
    if (hp->port.empty() || hp->port.size() > 5 ||
        hp->port.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    int v = std::stoi(hp->port);
    if (v <= 0 || v > 65535) return std::nullopt;
    port = static_cast<uint16_t>(v);
  } else {
    // A default of 0 makes the port mandatory.
    if (default_port == 0) return std::nullopt;
    host = std::string(hostport);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  if (host.empty() || host.size() > 255) return std::nullopt;
  return destFromName(std::move(host), port);
}

Parsed<std::string> SniffHTTPHost(std::string_view in) {
  Parsed<std::string> p;
  auto head = proxyproto::http::ParseRequestHead(in.substr(0, std::min<size_t>(in.size(), 8192)));
  if (head.status == Parse::kNeedMore) {
    // Bounds the wait: a head still incomplete after 8192 bytes is an error, not a request for
    // more.
    if (in.size() >= 8192) return parseError<std::string>("no HTTP head");
    return p;
  }
  if (head.status != Parse::kDone) return parseError<std::string>("not HTTP");
  const std::string* host = head.value.Get("Host");
  if (!host || host->empty()) return parseError<std::string>("no Host header");
  // Drops a port, so "Example.com:8080" yields "example.com"; an IP literal leaves d->host empty.
  auto d = ParseAuthority(*host, 80);
  if (!d || d->host.empty()) return parseError<std::string>("Host is not a name");
  p.value = common::ToLower(d->host);
  p.status = Parse::kDone;
  p.consumed = head.consumed;
  return p;
}

Parsed<std::string> SniffTLSServerName(std::string_view in) {
  Parsed<std::string> p;
  // TLS record header: handshake (22), version, length.
  if (in.size() < 5) return p;
  if (byteAt(in, 0) != 22 || byteAt(in, 1) != 3) return parseError<std::string>("not TLS");
  size_t rec_len = byteAt(in, 3) << 8 | byteAt(in, 4);
  if (in.size() < 5 + rec_len) return p;
  std::string_view h = in.substr(5, rec_len);
  // Handshake header: ClientHello (1), 24-bit length.
  if (h.size() < 4 || byteAt(h, 0) != 1) return parseError<std::string>("not a ClientHello");
  size_t pos = 4 + 2 + 32;  // version, random
  // A skipped length may carry pos past the end of h; the next need() catches that before anything
  // is read there.
  auto need = [&](size_t n) { return pos + n <= h.size(); };
  if (!need(1)) return parseError<std::string>("short ClientHello");
  pos += 1 + byteAt(h, pos);  // session id
  if (!need(2)) return parseError<std::string>("short ClientHello");
  pos += 2 + (byteAt(h, pos) << 8 | byteAt(h, pos + 1));  // cipher suites
  if (!need(1)) return parseError<std::string>("short ClientHello");
  pos += 1 + byteAt(h, pos);  // compression methods
  if (!need(2)) return parseError<std::string>("no extensions");
  size_t ext_end = pos + 2 + (byteAt(h, pos) << 8 | byteAt(h, pos + 1));
  pos += 2;
  // From here ext_end bounds the reads, so extension lengths are compared with it and not with
  // h.size().
  if (ext_end > h.size()) return parseError<std::string>("short extensions");
  while (pos + 4 <= ext_end) {
    size_t type = byteAt(h, pos) << 8 | byteAt(h, pos + 1);
    size_t len = byteAt(h, pos + 2) << 8 | byteAt(h, pos + 3);
    pos += 4;
    if (pos + len > ext_end) return parseError<std::string>("short extension");
    // Five bytes cover the list length, name type and name length, so the reads up to q + 2 stay
    // inside the extension.
    if (type == 0 && len >= 5) {
      // server_name_list: length, then type 0 (host_name), length, name.
      size_t q = pos + 2;
      if (byteAt(h, q) == 0) {
        size_t nlen = byteAt(h, q + 1) << 8 | byteAt(h, q + 2);
        // For "example.com" in an extension of 16 bytes, nlen is 11 and 2 + 3 + 11 just fits.
        if (q + 3 + nlen <= pos + len && nlen > 0) {
          p.value = common::ToLower(h.substr(q + 3, nlen));
          p.status = Parse::kDone;
          p.consumed = 5 + rec_len;
          return p;
        }
      }
      return parseError<std::string>("malformed server_name");
    }
    pos += len;
  }
  return parseError<std::string>("no server_name");
}

}  // namespace minicore
