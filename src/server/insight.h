// Helpers of the dashboard handlers (overview, statistics, live feeds) and of
// the auto-bypass handlers, exposed for tests and benchmarks. Pure, or
// calling only the contracts in Env; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "contracts/contracts.h"
#include "server/api.h"
#include "server/deps.h"

namespace server {

// The core release the service is built and tested against.
inline constexpr std::string_view kPinnedMihomoVersion = "1.19.3";

// A version text without the leading "v" that released cores report ("v1.19.3").
std::string_view bareVersion(std::string_view v);
// The running core reports exactly the pinned version.
bool mihomoPinned(const model::MihomoStatus& st);

// The applied range text and the window's start in Unix milliseconds.
struct Window {
  std::string range;
  int64_t since = 0;
};
Window statsWindow(std::string_view range, int64_t now_ms);        // "7d", else "24h"
Window routeSeriesWindow(std::string_view range, int64_t now_ms);  // "1h", "7d", else "24h"
Window domainWindow(std::string_view range, int64_t now_ms);  // 1m/10m/1h/24h, else cumulative

// The soft open-file limit (0 when unreadable) and the open descriptors.
std::pair<int64_t, int64_t> sysFDInfo();

// What one live feed remembers between its messages: the port-list failure
// it last logged, so a lasting failure is logged once and its end noted.
struct LiveFeedNotes {
  std::string portsError;
};

// One message of the live feed, as sent (JSON text). The ports are read
// without their passwords; when they cannot be read the message goes out
// without per-port figures and the failure is logged once per feed.
std::string liveMessage(const Env& env, LiveFeedNotes& notes);
// One message of a port's traffic feed.
std::string portTrafficMessage(const Env& env, const std::string& port_id,
                               const std::string& identity);

void registerInsightRoutes(Api& api);
void registerAutoBypassRoutes(Api& api);

}  // namespace server
