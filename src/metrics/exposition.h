// The metrics page in the Prometheus text exposition format 0.0.4: a writer
// for families and samples, and Render, which lays out every family of the
// service from the instruments and from what the control plane reports at
// scrape time. Pure; the endpoint's thread calls it once per scrape.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/instruments.h"

namespace metrics {

inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

struct Label {
  std::string_view name;
  std::string_view value;
};

class TextWriter {
 public:
  // Writes after whatever `buf` holds; a buffer kept from the previous page
  // brings its capacity along.
  explicit TextWriter(std::string buf = {}) : out_(std::move(buf)) {}
  // Starts a family: its HELP and TYPE lines. `type` is "counter", "gauge"
  // or "histogram".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, std::initializer_list<Label> labels, double value);
  void Sample(std::string_view name, std::initializer_list<Label> labels, uint64_t value);
  void Sample(std::string_view name, std::initializer_list<Label> labels, int64_t value);
  // The _bucket, _sum and _count samples of a histogram family.
  void Histogram(std::string_view name, std::initializer_list<Label> labels,
                 const Histogram::Snapshot& h);
  void Reserve(size_t n) { out_.reserve(n); }
  std::string Take() { return std::move(out_); }

 private:
  void head(std::string_view name, std::initializer_list<Label> labels,
            std::optional<Label> extra = std::nullopt);
  std::string out_;
};

// What a scrape learns from the components (read by the caller, outside any
// lock of this package). Port labels are port numbers; route labels are
// "upstream", "resource", "direct", "reject" and "unattributed".
struct RouteBytes {
  std::string port;  // "8080", or "none" for bytes no port claimed
  std::string route;
  int64_t up = 0;    // client towards the destination
  int64_t down = 0;  // destination towards the client
};

struct ScrapeView {
  std::vector<RouteBytes> bytes;
  std::vector<std::pair<std::string, int64_t>> port_connections;  // the core's view, per port
  bool edge_mode = false;

  bool core_up = false;
  int64_t core_uptime_seconds = 0;
  // The latest apply the core did not take: its class ("reload", "restart",
  // "start", "provider") and when (Unix seconds).
  std::optional<std::pair<std::string, double>> apply_error;
  bool telemetry_stalled = false;

  int64_t autobypassed_hosts = -1;  // -1: the store could not be read

  // The background health of each upstream ("upstream") and resource proxy
  // ("resource"); those still without an answer are left out.
  struct ProxyHealth {
    std::string kind;
    std::string id;
    bool up = false;
    std::optional<double> latency_seconds;
  };
  std::vector<ProxyHealth> proxies;

  std::string version;
  std::string commit;
};

struct ProcessStats {
  double cpu_seconds = -1;  // negative: unknown
  int64_t resident_bytes = -1;
  int64_t virtual_bytes = -1;
  int64_t open_fds = -1;
  int64_t max_fds = -1;
  double start_time_seconds = -1;
  int64_t threads = -1;
};
// Read from /proc/self (Linux); fields it cannot read stay negative.
ProcessStats ReadProcessStats();

// `buf` (emptied first) lends its capacity: a caller that hands back the
// previous page allocates and faults in no new memory per scrape.
std::string Render(const ScrapeView& view, const Instruments& in, const ProcessStats& proc,
                   std::string buf = {});

}  // namespace metrics
