/*
 * Turns SOCKS5 messages into bytes and back without touching a socket or remembering the stage of
 * the handshake, so the caller must keep the order: greeting, method choice, login if chosen,
 * request, reply. A parser is given the received bytes from the start of its message, returns the
 * default kNeedMore result while they are too few, and otherwise tells how many to drop. Length
 * bytes are read only once they have arrived. On the client side BuildConnect splits a text
 * target, resolves the port through LookupTCPPort and hands the encoding to ConnectByName.
 */
#include "proxyproto/socks5.h"

#include <netdb.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "common/text.h"

namespace proxyproto::socks5 {
namespace {

// The cast matters where char is signed: a length byte of 0xC8 must read as 200, not -56. There is
// no bounds check, so callers compare in.size() first.
uint8_t byteAt(std::string_view in, size_t i) { return static_cast<uint8_t>(in[i]); }

// High byte first, as the protocol wants: 443 goes out as 01 BB.
void putPort(std::string& out, uint16_t port) {
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xFF);
}

// ATYP + address, as replies and requests carry it.
void putAddr(std::string& out, const common::IPAddr& ip) {
  const auto& b = ip.Bytes16();
  if (ip.Is4()) {
    out += static_cast<char>(kAtypIPv4);
    // An IPv4 address occupies the last four of the 16 bytes, hence the offset of 12.
    out.append(reinterpret_cast<const char*>(b.data()) + 12, 4);
  } else {
    out += static_cast<char>(kAtypIPv6);
    out.append(reinterpret_cast<const char*>(b.data()), 16);
  }
}

}  // namespace

bool Greeting::Offers(uint8_t method) const {
  return std::find(methods.begin(), methods.end(), method) != methods.end();
}

Parsed<Greeting> ParseGreeting(std::string_view in) {
  if (in.empty()) return {};
  // Judged on the first byte alone, so a peer speaking another protocol is refused without waiting
  // for more input.
  if (byteAt(in, 0) != kVersion) return Invalid<Greeting>("not SOCKS5");
  if (in.size() < 2) return {};
  size_t n = byteAt(in, 1);
  // For 05 02 00 02 the count is 2 and the message is 4 bytes long. A count of 0 is a whole
  // message too, and Offers is then false for every method.
  if (in.size() < 2 + n) return {};
  Greeting g;
  g.methods.assign(in.begin() + 2, in.begin() + 2 + static_cast<std::ptrdiff_t>(n));
  return Done(std::move(g), 2 + n);
}

std::string MethodChoice(uint8_t method) {
  return {static_cast<char>(kVersion), static_cast<char>(method)};
}

Parsed<UserPass> ParseUserPass(std::string_view in) {
  if (in.size() < 2) return {};
  size_t ulen = byteAt(in, 1);
  // The extra byte is PLEN, which sits behind the name and must be there before it can be read.
  // For the name "bob" and the password "pw", PLEN is at offset 5 and the total is 8.
  if (in.size() < 2 + ulen + 1) return {};
  size_t plen = byteAt(in, 2 + ulen);
  size_t total = 3 + ulen + plen;
  if (in.size() < total) return {};
  return Done(UserPass{std::string(in.substr(2, ulen)), std::string(in.substr(3 + ulen, plen))},
              total);
}

std::string UserPassStatus(bool accepted) { return {0x01, static_cast<char>(accepted ? 0x00 : 0x01)}; }

std::string Request::Target() const { return common::JoinHostPort(host, std::to_string(port)); }

Parsed<Request> ParseRequest(std::string_view in) {
  if (in.size() < 4) return {};
  if (byteAt(in, 0) != kVersion) return Invalid<Request>("bad request version");
  Request req;
  req.cmd = byteAt(in, 1);
  req.atyp = byteAt(in, 3);
  // Comes before the address type is examined, so an unsupported command yields a result the
  // server can answer even if its type is unknown. Host, ip and port keep their defaults in that
  // case.
  if (req.cmd != kCmdConnect) return Done(std::move(req), 4);
  size_t addr_len = 0;
  size_t off = 4;
  switch (req.atyp) {
    case kAtypIPv4: addr_len = 4; break;
    case kAtypDomain:
      if (in.size() < 5) return {};
      addr_len = byteAt(in, 4);
      off = 5;
      break;
    case kAtypIPv6: addr_len = 16; break;
    default: return Invalid<Request>("unknown address type");
  }
  // The last 2 bytes are the port. For the name "a.io" this is 5 + 4 + 2 = 11.
  size_t total = off + addr_len + 2;
  if (in.size() < total) return {};
  std::string_view addr = in.substr(off, addr_len);
  if (req.atyp == kAtypIPv4) {
    req.ip = common::IPAddr::V4(byteAt(addr, 0), byteAt(addr, 1), byteAt(addr, 2), byteAt(addr, 3));
    req.host = req.ip->String();
  } else if (req.atyp == kAtypIPv6) {
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), addr.data(), 16);
    req.ip = common::IPAddr::FromV6Bytes(b);
    req.host = req.ip->String();
  } else {
    // A name in brackets would read back as an IPv6 literal once joined with
    // its port ("[x]:80"), so the core would be asked for another host.
    if (addr.find_first_of("[]") != std::string_view::npos) {
      return Invalid<Request>("bad domain name");
    }
    req.host.assign(addr);
  }
  req.port = static_cast<uint16_t>(byteAt(in, off + addr_len) << 8 | byteAt(in, off + addr_len + 1));
  return Done(std::move(req), total);
}

std::string Reply(uint8_t rep) { return Reply(rep, common::IPAddr::V4(0, 0, 0, 0), 0); }

std::string Reply(uint8_t rep, const common::IPAddr& bound, uint16_t port) {
  std::string out{static_cast<char>(kVersion), static_cast<char>(rep), 0x00};
  putAddr(out, bound);
  putPort(out, port);
  return out;
}

std::string ClientGreeting(uint8_t method) {
  return {static_cast<char>(kVersion), 0x01, static_cast<char>(method)};
}

core::Result<std::string> ClientUserPass(std::string_view user, std::string_view password) {
  // Above 255 the one-byte length would wrap, 256 becoming 0, and the server would take field
  // bytes for the next length.
  if (user.size() > kMaxField || password.size() > kMaxField) {
    return core::Failf("socks5: credential too long");
  }
  std::string out;
  out.reserve(3 + user.size() + password.size());
  // This is the version of the login exchange, which is 1 and not kVersion.
  out += 0x01;
  out += static_cast<char>(user.size());
  out += user;
  out += static_cast<char>(password.size());
  out += password;
  return out;
}

core::Result<std::string> ConnectByName(std::string_view host, uint16_t port) {
  // An empty host names nothing a server could reach.
  if (host.empty() || host.size() > kMaxField) {
    return core::Failf("socks5: host name must be 1 to {} bytes", kMaxField);
  }
  std::string out{static_cast<char>(kVersion), static_cast<char>(kCmdConnect), 0x00,
                  static_cast<char>(kAtypDomain), static_cast<char>(host.size())};
  out += host;
  putPort(out, port);
  return out;
}

std::string ConnectByIP(const common::IPAddr& ip, uint16_t port) {
  std::string out{static_cast<char>(kVersion), static_cast<char>(kCmdConnect), 0x00};
  putAddr(out, ip);
  putPort(out, port);
  return out;
}

core::Result<uint16_t> LookupTCPPort(std::string_view text) {
  bool digits = !text.empty();
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    unsigned long v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // An overflow shows up in ec, and 65536 is caught by the range test. Leading zeros are
    // harmless: "080" is 80. A sign makes the text a service name, so "-1" is looked up below
    // rather than parsed here.
    if (ec != std::errc() || v > 65535) {
      return core::Failf("address {}: invalid port", text);
    }
    return static_cast<uint16_t>(v);
  }
  std::string name(text);
  // A NUL would end the C string early, and "http" followed by NUL and more text would be found as
  // "http".
  if (!name.empty() && name.find('\0') == std::string::npos) {
    servent se{};
    servent* res = nullptr;
    char buf[1024];
    // The reentrant variant keeps its strings in buf, so concurrent lookups share no static
    // storage. A return of 0 with a null res means that no such service exists.
    if (getservbyname_r(name.c_str(), "tcp", &se, buf, sizeof buf, &res) == 0 && res != nullptr) {
      // s_port is in network byte order.
      return static_cast<uint16_t>(ntohs(static_cast<uint16_t>(res->s_port)));
    }
  }
  return core::Failf("lookup tcp/{}: unknown port", text);
}

core::Result<std::string> BuildConnect(std::string_view target) {
  auto hp = common::SplitHostPort(target);
  if (!hp) {
    return core::Fail(core::Wrapf(hp.error(), "socks5: bad target {}: {}", common::Quote(target),
                                  hp.error().Text()));
  }
  auto port = LookupTCPPort(hp->port);
  if (!port) {
    return core::Fail(core::Wrapf(port.error(), "socks5: bad port {}: {}", common::Quote(hp->port),
                                  port.error().Text()));
  }
  // Long or empty hosts can only come from an HTTP Host header.
  if (hp->host.empty() || hp->host.size() > kMaxField) {
    return core::Failf("socks5: bad target {}: host must be 1 to {} bytes", common::Quote(target),
                       kMaxField);
  }
  return ConnectByName(hp->host, *port);
}

Parsed<MethodReply> ParseMethodReply(std::string_view in) {
  if (in.size() < 2) return {};
  return Done(MethodReply{byteAt(in, 0), byteAt(in, 1)}, 2);
}

Parsed<uint8_t> ParseUserPassStatus(std::string_view in) {
  if (in.size() < 2) return {};
  return Done(byteAt(in, 1), 2);
}

Parsed<ConnectReply> ParseConnectReply(std::string_view in) {
  if (in.size() < 4) return {};
  ConnectReply r{byteAt(in, 0), byteAt(in, 1)};
  if (r.rep != kRepSuccess) return Done(r, 4);
  size_t total = 0;
  switch (byteAt(in, 3)) {
    // Four leading bytes, the address and the port: 10 bytes for IPv4 and 22 for IPv6. The address
    // itself is not returned, but its length has to be right because tunnelled data may follow
    // directly in the same buffer.
    case kAtypIPv4: total = 4 + 4 + 2; break;
    case kAtypDomain:
      if (in.size() < 5) return {};
      total = 5 + byteAt(in, 4) + 2;
      break;
    case kAtypIPv6: total = 4 + 16 + 2; break;
    default:
      return Invalid<ConnectReply>(
          fmt::format("socks5: unknown bound-address type {}", byteAt(in, 3)));
  }
  if (in.size() < total) return {};
  return Done(r, total);
}

}  // namespace proxyproto::socks5
