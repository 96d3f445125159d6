// The auto-bypass engine: measures each destination host's download rate over
// a sliding window of the core's connection frames and, when a host goes above
// the configured rate, records it as bypassed, reloads the "auto-bypass" rule
// provider and closes the host's metered connections. One thread runs Run and
// owns the measuring state; the store and the controller lock for themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/text_hash.h"
#include "config/config.h"
#include "contracts/contracts.h"
#include "core/clock.h"
#include "model/model.h"

namespace autobypass {

struct WindowEntry {
  int64_t tsMs = 0;
  int64_t bytes = 0;
};

// One host's download window, oldest first, with its running sum.
struct HostState {
  std::deque<WindowEntry> window;
  int64_t sum = 0;
};

// What the measuring step keeps between frames (memory only, lost at restart).
struct State {
  struct Counter {
    int64_t download = 0;
    uint64_t seen = 0;  // the frame that last listed the connection
  };
  // connection id -> last download counter
  common::TextMap<Counter> prev;
  common::TextMap<HostState> hosts;
  uint64_t frame = 0;
};

// One connection's new download bytes; the host text belongs to the frame.
struct RawDelta {
  std::string_view host;
  int64_t bytes = 0;
};

struct BypassAction {
  std::string host;
  double peakMbps = 0;
  // The host's connections of this frame that still take a metered route;
  // connections already going direct are left alone so the download that the
  // bypass is meant to save keeps running.
  std::vector<std::string> connIDs;
};

// The pure measuring step over one frame. Actions come sorted by host.
std::vector<BypassAction> Process(State& st, const std::vector<model::ConnEntry>& entries,
                                  int64_t now_ms, const std::vector<model::NeverBypassRule>& rules,
                                  const model::AutoBypassConfig& settings);

// Whether a never-bypass rule covers a host, decided as the core decides it
// for the rule the generator writes (host compared as sent, payload
// lower-cased, regular expressions and wildcards case-insensitive). Rules
// that cannot be understood (a regex that does not compile, an unknown kind,
// a bad network) cover every host, so a broken rule protects rather than
// exposes.
bool hostMatches(std::string_view pattern, std::string_view kind, std::string_view host);
// Glob: "*" any run (also empty), "?" exactly one character (code point).
bool globMatch(std::string_view pattern, std::string_view text);

struct EngineOptions {
  std::chrono::milliseconds sweep_period{std::chrono::minutes(5)};
  // Deadline of each controller call (provider reload, connection close).
  std::chrono::milliseconds call_timeout{std::chrono::seconds(30)};
};

class Engine {
 public:
  // `store`, `mh` and `clock` must outlive the engine. The clock's wall time
  // stamps the measuring window and the records.
  Engine(contracts::Store& store, contracts::Mihomo& mh, config::Config cfg, EngineOptions opts = {},
         const core::Clock& clock = core::SystemClock());

  // Measures frames and sweeps expired records until `st` fires. The first
  // sweep comes one sweep period after the start.
  void Run(std::stop_token st);

  // The loop's steps, callable directly by tests (from one thread at a time).
  void tick(const model::ConnSnapshot& frame, int64_t now_ms);
  void applyBypass(const std::string& host, const std::vector<std::string>& ids, double peak,
                   const model::AutoBypassConfig& settings);
  void deleteHostConns(const std::string& host, const std::vector<std::string>& ids);
  void sweepExpired();

 private:
  core::Context callContext() const;

  contracts::Store& store_;
  contracts::Mihomo& mh_;
  const config::Config cfg_;
  const EngineOptions opts_;
  const core::Clock& clock_;
  State state_;
  std::stop_token stop_;
};

}  // namespace autobypass
