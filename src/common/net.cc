/*
 * Keeps every address as 16 bytes, with IPv4 behind the mapped prefix, so parsing, classifying and
 * matching share one layout and Is4 tells the families apart. Network parsing builds on ParseIP
 * and clears the host bits before making an IPNet. The host:port functions work on text alone and
 * do not check that the host or port is valid.
 */
#include "common/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace common {
namespace {

constexpr std::array<uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IPAddr ip;
  std::memcpy(ip.b_.data(), kV4Prefix.data(), 12);
  ip.b_[12] = a; ip.b_[13] = b; ip.b_[14] = c; ip.b_[15] = d;
  return ip;
}

IPAddr IPAddr::FromV6Bytes(const std::array<uint8_t, 16>& b) {
  IPAddr ip;
  ip.b_ = b;
  return ip;
}

bool IPAddr::Is4() const { return std::memcmp(b_.data(), kV4Prefix.data(), 12) == 0; }

bool IPAddr::IsLoopback() const {
  if (Is4()) return b_[12] == 127;
  for (int i = 0; i < 15; ++i) if (b_[i] != 0) return false;
  return b_[15] == 1;
}

bool IPAddr::IsUnspecified() const {
  if (Is4()) return b_[12] == 0 && b_[13] == 0 && b_[14] == 0 && b_[15] == 0;
  for (auto x : b_) if (x != 0) return false;
  return true;
}

bool IPAddr::IsPrivate() const {
  if (Is4()) {
    // Masking with 0xF0 accepts second octets 16 to 31: 31 & 0xF0 is 16, while 32 stays 32.
    return b_[12] == 10 || (b_[12] == 172 && (b_[13] & 0xF0) == 16) ||
           (b_[12] == 192 && b_[13] == 168);
  }
  // Dropping the lowest bit lets both 0xFC and 0xFD match, which is the seven-bit prefix.
  return (b_[0] & 0xFE) == 0xFC;
}

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (Is4()) {
    inet_ntop(AF_INET, b_.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, b_.data(), buf, sizeof buf);
  }
  return buf;
}

std::optional<IPAddr> ParseIP(std::string_view s) {
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string t(s);
  if (t.find(':') == std::string::npos) {
    // Dotted quad, each part 0-255 without leading zeros (Go rejects them).
    uint8_t parts[4];
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos >= t.size() || t[pos] < '0' || t[pos] > '9') return std::nullopt;
      size_t start = pos;
      int v = 0;
      while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
        v = v * 10 + (t[pos] - '0');
        // Checking after each digit also keeps v from overflowing on a long run of digits.
        if (v > 255) return std::nullopt;
        ++pos;
      }
      // A lone "0" passes; "01" and "00" do not.
      if (pos - start > 1 && t[start] == '0') return std::nullopt;
      parts[i] = static_cast<uint8_t>(v);
      if (i < 3) {
        if (pos >= t.size() || t[pos] != '.') return std::nullopt;
        ++pos;
      }
    }
    if (pos != t.size()) return std::nullopt;
    return IPAddr::V4(parts[0], parts[1], parts[2], parts[3]);
  }
  std::array<uint8_t, 16> b;
  if (inet_pton(AF_INET6, t.c_str(), b.data()) != 1) return std::nullopt;
  return IPAddr::FromV6Bytes(b);
}

std::vector<IPAddr> LocalInterfaceAddrs() {
  std::vector<IPAddr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs may list an interface with no address, where this pointer is null.
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // s_addr is in network byte order, so its bytes in memory already run a, b, c, d on any
      // host.
      const auto* b = reinterpret_cast<const uint8_t*>(&a->sin_addr.s_addr);
      out.push_back(IPAddr::V4(b[0], b[1], b[2], b[3]));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), a->sin6_addr.s6_addr, 16);
      out.push_back(IPAddr::FromV6Bytes(b));
    }
  }
  freeifaddrs(list);
  return out;
}

bool IPNet::Contains(const IPAddr& ip) const {
  // Families never mix: ::/0 does not contain 10.0.0.1.
  if (v4_ != ip.Is4()) return false;
  const auto& a = ip.Bytes16();
  const auto& n = ip_.Bytes16();
  int total = v4_ ? bits_ + 96 : bits_;
  for (int i = 0; i < 16 && total > 0; ++i, total -= 8) {
    uint8_t mask = total >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - total));
    if ((a[i] & mask) != (n[i] & mask)) return false;
  }
  return true;
}

std::string IPNet::String() const { return ip_.String() + "/" + std::to_string(bits_); }

std::optional<IPNet> ParseCIDR(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(s.substr(0, slash));
  if (!ip) return std::nullopt;
  auto bits_text = s.substr(slash + 1);
  // Three digits at most keep the value under 1000, so the sum below cannot overflow.
  if (bits_text.empty() || bits_text.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits_text.size() > 1 && bits_text[0] == '0') return std::nullopt;
  // An IPv4-mapped address written in IPv6 form is still an IPv6 network text.
  bool v4 = s.substr(0, slash).find(':') == std::string_view::npos;
  if (bits > (v4 ? 32 : 128)) return std::nullopt;
  auto b = ip->Bytes16();
  int total = v4 ? bits + 96 : bits;
  for (int i = 0; i < 16; ++i) {
    int keep = total - i * 8;
    if (keep >= 8) continue;
    b[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - keep));
  }
  if (v4) {
    return IPNet(IPAddr::V4(b[12], b[13], b[14], b[15]), bits, true);
  }
  // Go's ParseCIDR on ::ffff:a.b.c.d/n keeps an IPv6 network that never
  // matches a v4 address under Contains' family check; mirror that.
  return IPNet(IPAddr::FromV6Bytes(b), bits, false);
}

std::optional<IPNet> ParseIPOrCIDR(std::string_view s) {
  if (s.find('/') != std::string_view::npos) return ParseCIDR(s);
  auto ip = ParseIP(s);
  if (!ip) return std::nullopt;
  bool v4 = s.find(':') == std::string_view::npos || ip->Is4();
  return IPNet(*ip, v4 ? 32 : 128, v4);
}

// The port is whatever follows the last colon and may be empty, as may the host: ":80" gives ""
// and "80".
core::Result<HostPort> SplitHostPort(std::string_view hp) {
  auto err = [&](std::string_view why) {
    return core::Fail(core::Errorf("address {}: {}", hp, why));
  };
  auto last = hp.rfind(':');
  if (last == std::string_view::npos) return err("missing port in address");
  std::string_view host;
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return err("missing ']' in address");
    if (end + 1 == hp.size()) return err("missing port in address");
    // The last colon must come right after the bracket. In "[::1]:80" they sit at 5 and 4;
    // "[::1]:80:90" has too many colons, and "[::1]80" has no port.
    if (end + 1 != last) {
      if (hp[end + 1] == ':') return err("too many colons in address");
      return err("missing port in address");
    }
    host = hp.substr(1, end - 1);
    if (hp.substr(end + 1).find('[') != std::string_view::npos ||
        hp.substr(end + 1).find(']') != std::string_view::npos) {
      return err("unexpected ']' in address");
    }
  } else {
    host = hp.substr(0, last);
    // Without brackets, a colon in the host leaves the split unclear, so "::1:80" is refused.
    if (host.find(':') != std::string_view::npos) return err("too many colons in address");
    if (host.find('[') != std::string_view::npos) return err("unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return err("unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(hp.substr(last + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // The brackets let SplitHostPort find the port again. Pass an IPv6 host bare, since one already
  // in brackets would get a second pair.
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

}  // namespace common
