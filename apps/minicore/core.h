// The running core: current configuration and router, the open listeners and
// the connection tracker. Created once by main; every method runs on the
// single event-loop thread (the controller and listeners live there too).
#pragma once

#include <map>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "config.h"
#include "core/error.h"
#include "rules.h"
#include "tracker.h"

namespace minicore {

class Listener;

struct CoreOptions {
  std::string home_dir;     // absolute; relative provider paths resolve here
  std::string config_path;  // absolute; re-read by PUT /configs with {}
};

class Core {
 public:
  Core(boost::asio::io_context& ioc, CoreOptions o);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Builds the router (providers read), then patches listeners: unchanged
  // ones stay open, changed ones are reopened. Open connections survive. On a
  // configuration error nothing changes.
  core::Result<void> Apply(const Config& c);
  // Re-reads one provider; an unknown name fails with the not-found kind.
  core::Result<void> ReloadProvider(const std::string& name);
  // Closes listeners and every open connection.
  void Shutdown();

  std::shared_ptr<const Router> CurrentRouter() const { return router_; }
  const SnifferConf& Sniffer() const { return config_.sniffer; }
  Tracker& Connections() { return tracker_; }
  const CoreOptions& Options() const { return opts_; }
  boost::asio::io_context& Io() { return ioc_; }

 private:
  boost::asio::io_context& ioc_;
  CoreOptions opts_;
  Config config_;
  std::shared_ptr<const Router> router_;
  std::map<std::string, std::shared_ptr<Listener>> listeners_;
  Tracker tracker_;
};

}  // namespace minicore
