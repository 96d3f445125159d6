// The REST + WebSocket controller (external-controller): version, config and
// provider reloads, connection deletion, /traffic and /connections feeds.
// Beast lives only in controller.cc. Runs on the core's event-loop thread.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"

namespace minicore {

class Core;
class Controller;

// Binds `addr` ("host:port"; an empty host means all addresses) and serves
// until Stop. An empty secret disables authentication.
core::Result<std::shared_ptr<Controller>> StartController(Core& core, const std::string& addr,
                                                          const std::string& secret);
void StopController(Controller& c);

// The version the controller reports.
inline constexpr const char* kVersion = "v1.19.2-minicore";

}  // namespace minicore
