// Mixed (SOCKS5 + HTTP proxy) listeners and the per-client session: protocol
// detection, authentication against the listener's users, routing, dialling
// and relaying. Everything runs on the core's event-loop thread.
#pragma once

#include <memory>

#include <boost/asio/ip/udp.hpp>

#include "config.h"
#include "core/error.h"
#include "net_util.h"

namespace minicore {

class Core;

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Binds and starts accepting; `core` must outlive the listener.
  static core::Result<std::shared_ptr<Listener>> Open(Core& core, const ListenerConf& conf);
  ~Listener();
  void Close();
  const ListenerConf& Conf() const { return *conf_; }
  uint16_t Port() const { return port_; }

 private:
  Listener(Core& core, const ListenerConf& conf);
  Task<void> acceptLoop();

  Core& core_;
  std::shared_ptr<const ListenerConf> conf_;
  tcp::acceptor acceptor_;
  // Held while the listener carries UDP (never read: minicore relays no UDP),
  // so the port is occupied and reachable exactly as with mihomo.
  boost::asio::ip::udp::socket udp_;
  uint16_t port_ = 0;
};

}  // namespace minicore
