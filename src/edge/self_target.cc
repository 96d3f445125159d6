#include "edge/self_target.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <memory>
#include <string>

#include "common/text.h"
#include "config/config.h"
#include "edge/impl.h"

namespace edge {
namespace {

// The interfaces' addresses, shared by every inbound of the process: a
// destination on an own port is rare, but a client could ask for one in a
// loop, and each fresh read is a netlink dump.
struct AddrCache {
  SteadyClock::time_point at;
  std::vector<common::IPAddr> addrs;
};
std::atomic<std::shared_ptr<const AddrCache>> g_addrs;

std::vector<common::IPAddr> cachedLocalAddrs() {
  auto now = SteadyClock::now();
  auto cur = g_addrs.load();
  if (cur && now - cur->at < std::chrono::seconds(1)) return cur->addrs;
  auto next = std::make_shared<AddrCache>();
  next->at = now;
  next->addrs = common::LocalInterfaceAddrs();
  g_addrs.store(next);
  return next->addrs;
}

bool localhostName(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  std::string h = common::ToLower(host);
  return h == "localhost" || h.ends_with(".localhost");
}

// The address a resolver would make of `host` without asking DNS: the strict
// forms, and the old IPv4 shorthands inet_aton takes ("127.1", "2130706433",
// "0x7f.0.0.1"), which the system resolver also turns into addresses.
std::optional<common::IPAddr> literalAddr(std::string_view host) {
  size_t zone = host.find('%');
  if (zone != std::string_view::npos && host.find(':') != std::string_view::npos) {
    host = host.substr(0, zone);  // fe80::1%eth0
  }
  if (auto ip = common::ParseIP(host)) return ip;
  if (host.empty() || host.size() > 64 || host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string h(host);
  in_addr a{};
  if (inet_aton(h.c_str(), &a) == 0) return std::nullopt;
  const auto* b = reinterpret_cast<const uint8_t*>(&a.s_addr);
  return common::IPAddr::V4(b[0], b[1], b[2], b[3]);
}

void addPort(std::vector<uint16_t>& out, const std::string& addr) {
  int p = config::portOf(addr);
  if (p > 0 && p <= 65535) out.push_back(static_cast<uint16_t>(p));
}

}  // namespace

bool isOwnHost(std::string_view host,
               const std::function<std::vector<common::IPAddr>()>& local_addrs) {
  if (localhostName(host)) return true;
  auto ip = literalAddr(host);
  if (!ip) return false;
  if (ip->IsLoopback() || ip->IsUnspecified()) return true;
  // IPv4-mapped IPv6 compares as IPv4 (Bytes16 holds both the same way).
  auto own = local_addrs();
  return std::find(own.begin(), own.end(), *ip) != own.end();
}

bool isOwnDestination(std::string_view target, const std::vector<uint16_t>& own_ports,
                      const std::function<std::vector<common::IPAddr>()>& local_addrs) {
  auto hp = common::SplitHostPort(target);
  if (!hp) return false;
  unsigned port = 0;
  const std::string& ps = hp->port;
  auto [end, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  if (ec != std::errc() || end != ps.data() + ps.size() || port > 65535) return false;
  if (!std::binary_search(own_ports.begin(), own_ports.end(), static_cast<uint16_t>(port))) {
    return false;
  }
  return isOwnHost(hp->host, local_addrs);
}

bool isOwnListener(const EdgeInbound::Impl& im, std::string_view target) {
  auto ports = im.own_ports.load();
  if (!ports) return false;
  return isOwnDestination(target, *ports, cachedLocalAddrs);
}

void EdgeInbound::Impl::publishOwnPorts() {
  std::vector<uint16_t> ports;
  addPort(ports, cfg.PanelAddr);
  addPort(ports, cfg.MihomoController);
  addPort(ports, cfg.MihomoSocksAddr);
  {
    core::MutexLock lk(mu);
    for (const auto& [id, e] : listeners) {
      boost::system::error_code ec;
      auto ep = e->ln.local_endpoint(ec);
      if (!ec) ports.push_back(ep.port());
    }
  }
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  own_ports.store(std::make_shared<const std::vector<uint16_t>>(std::move(ports)));
}

}  // namespace edge
