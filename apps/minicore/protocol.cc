#include "protocol.h"

#include "common/text.h"

namespace minicore {
namespace {

template <class T>
Parsed<T> Err(std::string e) {
  Parsed<T> p;
  p.status = Status::kError;
  p.error = std::move(e);
  return p;
}

uint8_t B(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

Dest DestFromName(std::string name, uint16_t port) {
  Dest d;
  d.port = port;
  // A name that is an IP literal becomes an IP destination.
  if (auto ip = common::ParseIP(name)) d.ip = *ip;
  else d.host = std::move(name);
  return d;
}

// Parses "ATYP addr port" at offset off.
Parsed<Dest> ParseAddr(std::string_view in, size_t off) {
  Parsed<Dest> p;
  if (in.size() < off + 1) return p;
  uint8_t atyp = B(in, off);
  size_t need;
  if (atyp == 1) need = off + 1 + 4 + 2;
  else if (atyp == 4) need = off + 1 + 16 + 2;
  else if (atyp == 3) {
    if (in.size() < off + 2) return p;
    need = off + 2 + B(in, off + 1) + 2;
  } else {
    return Err<Dest>("unknown address type");
  }
  if (in.size() < need) return p;
  uint16_t port = static_cast<uint16_t>(B(in, need - 2) << 8 | B(in, need - 1));
  if (atyp == 1) {
    p.value.ip = common::IPAddr::V4(B(in, off + 1), B(in, off + 2), B(in, off + 3), B(in, off + 4));
    p.value.port = port;
  } else if (atyp == 4) {
    std::array<uint8_t, 16> b;
    for (int i = 0; i < 16; ++i) b[i] = B(in, off + 1 + i);
    p.value.ip = common::IPAddr::FromV6Bytes(b);
    p.value.port = port;
  } else {
    std::string name(in.substr(off + 2, B(in, off + 1)));
    if (name.empty()) return Err<Dest>("empty host name");
    p.value = DestFromName(std::move(name), port);
  }
  p.status = Status::kDone;
  p.consumed = need;
  return p;
}

size_t HeadEnd(std::string_view in) {
  size_t e = in.find("\r\n\r\n");
  return e == std::string_view::npos ? e : e + 4;
}

}  // namespace

Parsed<std::vector<uint8_t>> ParseSocks5Greeting(std::string_view in) {
  Parsed<std::vector<uint8_t>> p;
  if (in.size() < 2) return p;
  if (B(in, 0) != 5) return Err<std::vector<uint8_t>>("not SOCKS5");
  size_t n = B(in, 1);
  if (in.size() < 2 + n) return p;
  for (size_t i = 0; i < n; ++i) p.value.push_back(B(in, 2 + i));
  p.status = Status::kDone;
  p.consumed = 2 + n;
  return p;
}

Parsed<std::pair<std::string, std::string>> ParseSocks5UserPass(std::string_view in) {
  // The sub-negotiation version byte is not checked, as the core does not.
  Parsed<std::pair<std::string, std::string>> p;
  if (in.size() < 2) return p;
  size_t ulen = B(in, 1);
  if (in.size() < 2 + ulen + 1) return p;
  size_t plen = B(in, 2 + ulen);
  if (in.size() < 3 + ulen + plen) return p;
  p.value.first = std::string(in.substr(2, ulen));
  p.value.second = std::string(in.substr(3 + ulen, plen));
  p.status = Status::kDone;
  p.consumed = 3 + ulen + plen;
  return p;
}

Parsed<Socks5Request> ParseSocks5Request(std::string_view in) {
  Parsed<Socks5Request> p;
  if (in.size() < 3) return p;
  if (B(in, 0) != 5) return Err<Socks5Request>("bad request version");
  p.value.cmd = B(in, 1);
  auto a = ParseAddr(in, 3);
  if (a.status == Status::kError) return Err<Socks5Request>(a.error);
  if (a.status == Status::kNeedMore) return p;
  p.value.dest = std::move(a.value);
  p.status = Status::kDone;
  p.consumed = a.consumed;
  return p;
}

std::string Socks5Reply(uint8_t rep, const common::IPAddr& bound, uint16_t port) {
  std::string r{'\x05', static_cast<char>(rep), '\x00'};
  const auto& b = bound.Bytes16();
  if (bound.Is4()) {
    r.push_back('\x01');
    r.append(reinterpret_cast<const char*>(b.data()) + 12, 4);
  } else {
    r.push_back('\x04');
    r.append(reinterpret_cast<const char*>(b.data()), 16);
  }
  r.push_back(static_cast<char>(port >> 8));
  r.push_back(static_cast<char>(port & 0xff));
  return r;
}

std::string Socks5ClientGreeting(bool with_auth) {
  return with_auth ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3);
}

std::string Socks5ClientUserPass(std::string_view user, std::string_view pass) {
  std::string r{'\x01', static_cast<char>(user.size())};
  r.append(user);
  r.push_back(static_cast<char>(pass.size()));
  r.append(pass);
  return r;
}

std::string Socks5ClientConnect(const Dest& d) {
  std::string r("\x05\x01\x00", 3);
  if (d.ip && d.host.empty()) {
    const auto& b = d.ip->Bytes16();
    if (d.ip->Is4()) {
      r.push_back('\x01');
      r.append(reinterpret_cast<const char*>(b.data()) + 12, 4);
    } else {
      r.push_back('\x04');
      r.append(reinterpret_cast<const char*>(b.data()), 16);
    }
  } else {
    r.push_back('\x03');
    r.push_back(static_cast<char>(d.host.size()));
    r.append(d.host);
  }
  r.push_back(static_cast<char>(d.port >> 8));
  r.push_back(static_cast<char>(d.port & 0xff));
  return r;
}

Parsed<uint8_t> ParseTwoByteReply(std::string_view in) {
  Parsed<uint8_t> p;
  if (in.size() < 2) return p;
  p.value = B(in, 1);
  p.status = Status::kDone;
  p.consumed = 2;
  return p;
}

Parsed<uint8_t> ParseSocks5ConnectReply(std::string_view in) {
  Parsed<uint8_t> p;
  if (in.size() < 3) return p;
  if (B(in, 0) != 5) return Err<uint8_t>("bad reply version");
  auto a = ParseAddr(in, 3);
  if (a.status == Status::kError) return Err<uint8_t>(a.error);
  p.value = B(in, 1);
  if (a.status == Status::kNeedMore) {
    // A failure reply may come with a truncated address; REP is enough.
    if (p.value != 0) {
      p.status = Status::kDone;
      p.consumed = in.size();
    }
    return p;
  }
  p.status = Status::kDone;
  p.consumed = a.consumed;
  return p;
}

const std::string* HttpHead::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (common::EqualFold(k, name)) return &v;
  }
  return nullptr;
}

Parsed<HttpHead> ParseHttpRequestHead(std::string_view in, size_t max_len) {
  Parsed<HttpHead> p;
  size_t end = HeadEnd(in);
  if (end == std::string_view::npos) {
    if (in.size() > max_len) return Err<HttpHead>("request head too large");
    return p;
  }
  if (end > max_len) return Err<HttpHead>("request head too large");
  std::vector<std::string> lines = common::Split(in.substr(0, end - 4), '\n');
  for (auto& l : lines) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
  }
  std::vector<std::string> rl = common::Split(lines[0], ' ');
  if (rl.size() != 3 || rl[0].empty() || rl[1].empty() || !rl[2].starts_with("HTTP/1.")) {
    return Err<HttpHead>("malformed request line");
  }
  p.value.method = rl[0];
  p.value.target = rl[1];
  p.value.version = rl[2];
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t c = lines[i].find(':');
    if (c == std::string::npos || c == 0) return Err<HttpHead>("malformed header line");
    p.value.headers.emplace_back(lines[i].substr(0, c),
                                 std::string(common::TrimSpace(std::string_view(lines[i]).substr(c + 1))));
  }
  p.status = Status::kDone;
  p.consumed = end;
  return p;
}

Parsed<int> ParseHttpResponseHead(std::string_view in, size_t max_len) {
  Parsed<int> p;
  size_t end = HeadEnd(in);
  if (end == std::string_view::npos) {
    if (in.size() > max_len) return Err<int>("response head too large");
    return p;
  }
  if (!in.starts_with("HTTP/1.") || in.size() < 12 || in[8] != ' ') {
    return Err<int>("malformed status line");
  }
  int code = 0;
  for (int i = 9; i < 12; ++i) {
    if (in[i] < '0' || in[i] > '9') return Err<int>("malformed status code");
    code = code * 10 + (in[i] - '0');
  }
  p.value = code;
  p.status = Status::kDone;
  p.consumed = end;
  return p;
}

std::optional<std::pair<std::string, std::string>> ParseBasicAuth(std::string_view value) {
  value = common::TrimSpace(value);
  if (value.size() < 6 || !common::EqualFold(value.substr(0, 6), "basic ")) return std::nullopt;
  auto dec = common::Base64Decode(common::TrimSpace(value.substr(6)));
  if (!dec) return std::nullopt;
  size_t c = dec->find(':');
  if (c == std::string::npos) return std::nullopt;
  return std::pair{dec->substr(0, c), dec->substr(c + 1)};
}

std::optional<Dest> ParseAuthority(std::string_view hostport, uint16_t default_port) {
  std::string host;
  uint16_t port = default_port;
  auto hp = common::SplitHostPort(hostport);
  if (hp) {
    host = hp->host;
    if (hp->port.empty() || hp->port.size() > 5 ||
        hp->port.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    int v = std::stoi(hp->port);
    if (v <= 0 || v > 65535) return std::nullopt;
    port = static_cast<uint16_t>(v);
  } else {
    if (default_port == 0) return std::nullopt;
    host = std::string(hostport);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  if (host.empty() || host.size() > 255) return std::nullopt;
  return DestFromName(std::move(host), port);
}

std::optional<std::pair<Dest, std::string>> ParseAbsoluteURI(std::string_view uri) {
  constexpr std::string_view kScheme = "http://";
  if (uri.size() <= kScheme.size() || !common::EqualFold(uri.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  std::string_view rest = uri.substr(kScheme.size());
  size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (path.front() != '/') path = "/" + path;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  auto d = ParseAuthority(authority, 80);
  if (!d) return std::nullopt;
  return std::pair{std::move(*d), std::move(path)};
}

std::string RewriteForwardHead(const HttpHead& h, std::string_view path) {
  std::string out = h.method + " " + std::string(path) + " " + h.version + "\r\n";
  for (const auto& [k, v] : h.headers) {
    if (common::EqualFold(k, "Proxy-Authorization") || common::EqualFold(k, "Proxy-Connection") ||
        common::EqualFold(k, "Connection") || common::EqualFold(k, "Keep-Alive")) {
      continue;
    }
    out += k + ": " + v + "\r\n";
  }
  // The connection is routed once, by its first request: the origin closes
  // after answering, so the client's next request (maybe for another host,
  // with its proxy credentials) comes on a new, separately routed connection.
  out += "Connection: close\r\n\r\n";
  return out;
}

Parsed<std::string> SniffHTTPHost(std::string_view in) {
  Parsed<std::string> p;
  size_t end = HeadEnd(in);
  if (end == std::string_view::npos) {
    if (in.size() > 8192) return Err<std::string>("no HTTP head");
    return p;
  }
  auto head = ParseHttpRequestHead(in.substr(0, end));
  if (head.status != Status::kDone) return Err<std::string>("not HTTP");
  const std::string* host = head.value.Get("Host");
  if (!host || host->empty()) return Err<std::string>("no Host header");
  auto d = ParseAuthority(*host, 80);
  if (!d || d->host.empty()) return Err<std::string>("Host is not a name");
  p.value = common::ToLower(d->host);
  p.status = Status::kDone;
  p.consumed = end;
  return p;
}

Parsed<std::string> SniffTLSServerName(std::string_view in) {
  Parsed<std::string> p;
  // TLS record header: handshake (22), version, length.
  if (in.size() < 5) return p;
  if (B(in, 0) != 22 || B(in, 1) != 3) return Err<std::string>("not TLS");
  size_t rec_len = B(in, 3) << 8 | B(in, 4);
  if (in.size() < 5 + rec_len) return p;
  std::string_view h = in.substr(5, rec_len);
  // Handshake header: ClientHello (1), 24-bit length.
  if (h.size() < 4 || B(h, 0) != 1) return Err<std::string>("not a ClientHello");
  size_t pos = 4 + 2 + 32;  // version, random
  auto need = [&](size_t n) { return pos + n <= h.size(); };
  if (!need(1)) return Err<std::string>("short ClientHello");
  pos += 1 + B(h, pos);  // session id
  if (!need(2)) return Err<std::string>("short ClientHello");
  pos += 2 + (B(h, pos) << 8 | B(h, pos + 1));  // cipher suites
  if (!need(1)) return Err<std::string>("short ClientHello");
  pos += 1 + B(h, pos);  // compression methods
  if (!need(2)) return Err<std::string>("no extensions");
  size_t ext_end = pos + 2 + (B(h, pos) << 8 | B(h, pos + 1));
  pos += 2;
  if (ext_end > h.size()) return Err<std::string>("short extensions");
  while (pos + 4 <= ext_end) {
    size_t type = B(h, pos) << 8 | B(h, pos + 1);
    size_t len = B(h, pos + 2) << 8 | B(h, pos + 3);
    pos += 4;
    if (pos + len > ext_end) return Err<std::string>("short extension");
    if (type == 0 && len >= 5) {
      // server_name_list: length, then type 0 (host_name), length, name.
      size_t q = pos + 2;
      if (B(h, q) == 0) {
        size_t nlen = B(h, q + 1) << 8 | B(h, q + 2);
        if (q + 3 + nlen <= pos + len && nlen > 0) {
          p.value = common::ToLower(h.substr(q + 3, nlen));
          p.status = Status::kDone;
          p.consumed = 5 + rec_len;
          return p;
        }
      }
      return Err<std::string>("malformed server_name");
    }
    pos += len;
  }
  return Err<std::string>("no server_name");
}

}  // namespace minicore
