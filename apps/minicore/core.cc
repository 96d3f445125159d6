/*
 * Switches the running program from one configuration to the next. Apply builds a complete router
 * first and touches the listeners only once that has worked, then stores router and configuration
 * together. Sessions take their own shared_ptr to the router, so one already matched against the
 * old router can finish with it.
 */
#include "core.h"

#include "inbound.h"
#include "log.h"

namespace minicore {

Core::Core(boost::asio::io_context& ioc, CoreOptions o) : ioc_(ioc), opts_(std::move(o)) {}

Core::~Core() { Shutdown(); }

core::Result<void> Core::Apply(const Config& c) {
  RouterOptions ro;
  ro.home_dir = opts_.home_dir;
  ro.load_providers = true;
  ro.previous = router_ ? &router_->Providers() : nullptr;
  auto router = Router::Build(c, ro);
  if (!router) return core::Fail(router.error());

  // Listeners: keep the unchanged ones, reopen changed ones, close the rest.
  std::map<std::string, std::shared_ptr<Listener>> next;
  for (const ListenerConf& lc : c.listeners) {
    auto it = listeners_.find(lc.name);
    // The whole configuration is compared, so even a changed user list reopens the listener.
    if (it != listeners_.end() && it->second->Conf() == lc) {
      next[lc.name] = it->second;
      listeners_.erase(it);
    }
  }
  // Closed before anything is opened, so a changed listener can bind the port its predecessor
  // held.
  for (auto& [name, l] : listeners_) l->Close();
  listeners_.clear();
  for (const ListenerConf& lc : c.listeners) {
    if (next.count(lc.name)) continue;
    auto l = Listener::Open(*this, lc);
    if (!l) {
      // Like the real core: a listener that cannot bind is logged, the rest applies.
      Logf(LogLevel::kError, "Start Mixed[{}] server error: {}", lc.name, l.error().Text());
      continue;
    }
    Logf(LogLevel::kInfo, "Mixed[{}] proxy listening at: {}:{}", lc.name,
         lc.listen.empty() ? "0.0.0.0" : lc.listen, (*l)->Port());
    next[lc.name] = *l;
  }
  listeners_ = std::move(next);
  router_ = std::move(*router);
  config_ = c;
  SetLogLevel(ParseLogLevel(c.log_level));
  return {};
}

core::Result<void> Core::ReloadProvider(const std::string& name) {
  if (!router_) return core::Fail(core::ErrNotFound());
  auto it = router_->Providers().find(name);
  if (it == router_->Providers().end()) return core::Fail(core::ErrNotFound());
  // Loads into the provider the current router already holds, leaving listeners and router in
  // place.
  return it->second->Load();
}

void Core::Shutdown() {
  for (auto& [name, l] : listeners_) l->Close();
  listeners_.clear();
}

}  // namespace minicore
