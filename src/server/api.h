// The panel's request pipeline without any I/O: allow list, session check and
// the route table, ending in the handler to run and where to run it. The HTTPS
// server drives it per request; tests and fuzzers call Serve directly.
// Built once by New; Prepare and Serve are const and thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/net.h"
#include "server/deps.h"
#include "server/http.h"
#include "server/router.h"

namespace server {

class Api {
 public:
  // `jobs` runs the background apply jobs and must outlive the Api.
  Api(Deps deps, Jobs* jobs);

  const Env& env() const { return env_; }
  Env& mutable_env() { return env_; }
  // Routes may be added before serving starts (features registered later).
  Router& router() { return router_; }

  // A route handler that reads what it needs from the panel's environment.
  using EnvHandler = Response (*)(const Env&, Request&);
  // Router::Handle for such a handler, with this Api's environment bound.
  void Handle(std::string method, std::string_view pattern, Exec exec, EnvHandler fn);

  struct Plan {
    std::optional<Response> done;  // answered by the pipeline itself
    const Handler* handler = nullptr;
    Exec exec = Exec::kInline;
  };
  // Fills path, raw_query, user and params of `r`.
  Plan Prepare(Request& r) const;
  // Whether a TCP peer may talk to the panel at all (the allow list, checked
  // on accept so that nobody else gets to send a body).
  bool AdmitsPeer(const common::IPAddr& peer) const;
  // Whether a login goes ahead of unknown ones on the login lane: its client
  // address logged in successfully before, or is on the allow list.
  bool PreferredLogin(const Request& r) const;
  // Prepare plus the handler, all on the calling thread.
  Response Serve(Request& r) const;

 private:
  Env env_;
  Router router_;
};

// The pipeline with the whole route table registered.
std::unique_ptr<Api> New(Deps deps, Jobs* jobs);

// True for the routes that need no session.
bool isOpenRoute(const Request& r);

// Route registration, one per handler file.
void registerAccountRoutes(Api& api);
void registerEntityRoutes(Api& api);
void registerPageRoutes(Api& api);
void registerSettingsRoutes(Api& api);
void registerUpdateRoutes(Api& api);
void registerSimpleRoutes(Api& api);
void registerBackupRoutes(Api& api);

}  // namespace server
