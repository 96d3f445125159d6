// Follows the server's own addresses for the self-destination guard, which
// the generator writes from the addresses present at each build: an address
// added later (DHCP, a container bridge, a second IP) would otherwise stay
// reachable through direct routes until the next reload. One thread (Run)
// compares the guarded addresses every period and calls `on_change` when
// they differ from what it saw last; the entry point owns it.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <stop_token>
#include <string>

#include "core/clock.h"

namespace mihomo {

class AddrWatch {
 public:
  // Reads the first set now: build it before the core's first configuration
  // is generated, so an address that appears in between counts as a change.
  // `read` returns the guarded addresses (GuardedOwnAddrs of the interfaces
  // when empty; tests give their own). `clock` must outlive the watch.
  AddrWatch(std::chrono::milliseconds period, std::function<void()> on_change,
            std::function<std::set<std::string>()> read = {},
            const core::Clock& clock = core::SystemClock());

  // Checks every period until `st` fires. Logs one line per change.
  void Run(std::stop_token st);
  // One comparison, as Run makes it: true (and on_change called) on a change.
  bool CheckOnce();

 private:
  const std::chrono::milliseconds period_;
  const std::function<void()> on_change_;
  const std::function<std::set<std::string>()> read_;
  const core::Clock& clock_;
  std::set<std::string> last_;  // Run's thread only, after construction
};

}  // namespace mihomo
