#include "edge/socks5.h"

#include <netdb.h>

#include <charconv>
#include <cstring>

#include "common/net.h"
#include "common/text.h"

namespace edge::socks5 {
namespace {

uint8_t U8(std::string_view in, size_t i) { return static_cast<uint8_t>(in[i]); }

}  // namespace

ParseResult ParseGreeting(std::string_view in, Greeting& out) {
  if (in.empty()) return {};
  size_t n = U8(in, 0);
  if (in.size() < 1 + n) return {};
  out = Greeting{};
  for (size_t i = 0; i < n; ++i) {
    uint8_t m = U8(in, 1 + i);
    if (m == kMethodNone) out.offers_none = true;
    if (m == kMethodUserPass) out.offers_userpass = true;
  }
  return {Parse::kDone, 1 + n};
}

ParseResult ParseUserPass(std::string_view in, UserPass& out) {
  if (in.size() < 2) return {};
  size_t ulen = U8(in, 1);
  if (in.size() < 2 + ulen + 1) return {};
  size_t plen = U8(in, 2 + ulen);
  size_t total = 3 + ulen + plen;
  if (in.size() < total) return {};
  out.user.assign(in.substr(2, ulen));
  out.password.assign(in.substr(3 + ulen, plen));
  return {Parse::kDone, total};
}

std::string Request::Target() const {
  return common::JoinHostPort(host, std::to_string(port));
}

ParseResult ParseRequest(std::string_view in, Request& out) {
  if (in.size() < 4) return {};
  if (U8(in, 0) != kVersion) return {Parse::kError, 0};
  out.cmd = U8(in, 1);
  out.atyp = U8(in, 3);
  if (out.cmd != kCmdConnect) return {Parse::kDone, 4};
  size_t addr_len = 0;
  size_t off = 4;
  switch (out.atyp) {
    case 0x01: addr_len = 4; break;
    case 0x03:
      if (in.size() < 5) return {};
      addr_len = U8(in, 4);
      off = 5;
      break;
    case 0x04: addr_len = 16; break;
    default: return {Parse::kError, 0};
  }
  size_t total = off + addr_len + 2;
  if (in.size() < total) return {};
  std::string_view addr = in.substr(off, addr_len);
  if (out.atyp == 0x01) {
    out.host = common::IPAddr::V4(U8(addr, 0), U8(addr, 1), U8(addr, 2), U8(addr, 3)).String();
  } else if (out.atyp == 0x04) {
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), addr.data(), 16);
    out.host = common::IPAddr::FromV6Bytes(b).String();
  } else {
    out.host.assign(addr);
  }
  out.port = static_cast<uint16_t>(U8(in, off + addr_len) << 8 | U8(in, off + addr_len + 1));
  return {Parse::kDone, total};
}

std::array<char, 10> Reply(uint8_t rep) {
  return {static_cast<char>(kVersion), static_cast<char>(rep), 0, 0x01, 0, 0, 0, 0, 0, 0};
}

core::Result<std::string> BuildAuthGreeting(std::string_view user, std::string_view password) {
  if (user.size() > 255 || password.size() > 255) {
    return core::Failf("socks5: credential too long");
  }
  std::string out;
  out.reserve(3 + 3 + user.size() + password.size());
  out += {static_cast<char>(kVersion), 0x01, static_cast<char>(kMethodUserPass), 0x01};
  out += static_cast<char>(user.size());
  out += user;
  out += static_cast<char>(password.size());
  out += password;
  return out;
}

core::Result<uint16_t> LookupTCPPort(std::string_view text) {
  bool digits = !text.empty();
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    unsigned long v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || v > 65535) {
      return core::Failf("address {}: invalid port", text);
    }
    return static_cast<uint16_t>(v);
  }
  std::string name(text);
  if (!name.empty() && name.find('\0') == std::string::npos) {
    servent se{};
    servent* res = nullptr;
    char buf[1024];
    if (getservbyname_r(name.c_str(), "tcp", &se, buf, sizeof buf, &res) == 0 && res != nullptr) {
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
  // The host length is a single byte; an empty host names nothing the core
  // could reach. Both can only come from an HTTP Host header.
  if (hp->host.empty() || hp->host.size() > 255) {
    return core::Failf("socks5: bad target {}: host must be 1 to 255 bytes",
                       common::Quote(target));
  }
  std::string out;
  out.reserve(7 + hp->host.size());
  out += {static_cast<char>(kVersion), static_cast<char>(kCmdConnect), 0x00, 0x03};
  out += static_cast<char>(hp->host.size());
  out += hp->host;
  out += static_cast<char>(*port >> 8);
  out += static_cast<char>(*port & 0xFF);
  return out;
}

ParseResult ParseAuthReplies(std::string_view in, core::Error& err) {
  if (in.size() < 2) return {};
  if (U8(in, 0) != kVersion || U8(in, 1) != kMethodUserPass) {
    err = core::Errorf("socks5: server rejected auth method {}", U8(in, 1));
    return {Parse::kError, 0};
  }
  if (in.size() < 4) return {};
  if (U8(in, 3) != 0x00) {
    err = core::Error("socks5: authentication failed");
    return {Parse::kError, 0};
  }
  return {Parse::kDone, 4};
}

ParseResult ParseConnectReply(std::string_view in, core::Error& err) {
  if (in.size() < 4) return {};
  if (U8(in, 1) != kRepSuccess) {
    err = core::Errorf("socks5: CONNECT failed, rep={}", U8(in, 1));
    return {Parse::kError, 0};
  }
  size_t total = 0;
  switch (U8(in, 3)) {
    case 0x01: total = 4 + 6; break;
    case 0x03:
      if (in.size() < 5) return {};
      total = 5 + U8(in, 4) + 2;
      break;
    case 0x04: total = 4 + 18; break;
    default:
      err = core::Errorf("socks5: unknown bound-address type {}", U8(in, 3));
      return {Parse::kError, 0};
  }
  if (in.size() < total) return {};
  return {Parse::kDone, total};
}

}  // namespace edge::socks5
