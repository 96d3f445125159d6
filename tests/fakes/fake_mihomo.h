// A contracts::Mihomo fake that records every call (into a CallLog, shareable with
// other fakes) and fails chosen operations on demand. Live figures, status and
// probe results are set by the test. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "contracts/contracts.h"
#include "call_log.h"

namespace fakes {

// Answers the Mihomo contract from values the test has set. Operations that take a Context go
// through call(), which notes the time left, looks up a fault, logs and then fails or succeeds.
// The remaining methods return copies of the set values or just log that they were called, so a
// reset does not change a figure. mu_ guards the set values and the faults and is released before
// each call into the log or into call().
class FakeMihomo : public contracts::Mihomo {
 public:
  explicit FakeMihomo(CallLog* log = nullptr) : log_(log ? log : &own_log_) {}

  CallLog& Log() { return *log_; }
  // Every later call of `op` ("Reload", "ReloadProvider", "Restart",
  // "CheckConfig", "CheckUpstream", "DeleteConnection") fails with `err`.
  void FailOn(const std::string& op, core::Error err) {
    std::lock_guard lk(mu_);
    // A second FailOn for the same operation replaces the first error.
    faults_.insert_or_assign(op, std::move(err));
  }
  void ClearFaults() {
    std::lock_guard lk(mu_);
    faults_.clear();
  }
  void SetLive(model::LiveStats s) {
    std::lock_guard lk(mu_);
    live_ = std::move(s);
  }
  // Feeds PortTotals(). The similarly named SetPortRouteTotals feeds PortRouteTotals(), and
  // port_totals_ belongs to PortDomains().
  void SetPortTotals(std::map<std::string, model::PortTotals> t) {
    std::lock_guard lk(mu_);
    port_route_totals_ = std::move(t);
  }
  void SetStatus(model::MihomoStatus s) {
    std::lock_guard lk(mu_);
    status_ = std::move(s);
  }
  void SetLatency(int64_t ms) {
    std::lock_guard lk(mu_);
    latency_ = ms;
  }
  void SetApplyFailure(std::optional<contracts::ApplyFailure> f) {
    std::lock_guard lk(mu_);
    apply_failure_ = std::move(f);
  }
  std::optional<contracts::ApplyFailure> LastApplyError() override {
    std::lock_guard lk(mu_);
    return apply_failure_;
  }
  void SetTotals(model::RouteTotals t) {
    std::lock_guard lk(mu_);
    totals_ = t;
  }
  void SetSavedRatio(double r) {
    std::lock_guard lk(mu_);
    saved_ratio_ = r;
  }
  void SetReportHealth(model::ReportHealth h) {
    std::lock_guard lk(mu_);
    health_ = std::move(h);
  }
  void SetDomainReport(model::DomainReport r) {
    std::lock_guard lk(mu_);
    domains_ = std::move(r);
  }
  // Sets all three under one lock, so PortDomains cannot pair new live rows with old totals.
  void SetPortTraffic(std::vector<model::DomainLive> live, model::PortLive totals,
                      std::vector<model::DomainClosed> closed) {
    std::lock_guard lk(mu_);
    port_live_ = std::move(live);
    port_totals_ = totals;
    port_closed_ = std::move(closed);
  }
  // The deadline left when the last blocking call began (none = no deadline).
  std::optional<core::Context::Clock::duration> LastRemaining() {
    std::lock_guard lk(mu_);
    return last_remaining_;
  }

  core::Result<void> Reload(const core::Context& ctx) override { return call("Reload", ctx); }
  core::Result<void> ReloadProvider(const core::Context& ctx, const std::string& name) override {
    // The log gets the full text and the fault lookup the bare name: for provider "a" the entry is
    // "ReloadProvider:a", while FailOn("ReloadProvider", err) still matches.
    return call("ReloadProvider:" + name, ctx, "ReloadProvider");
  }
  core::Result<void> Restart(const core::Context& ctx) override { return call("Restart", ctx); }
  core::Result<std::string> CheckConfig(const core::Context& ctx) override {
    if (auto r = call("CheckConfig", ctx); !r) return core::Fail(r.error());
    return std::string("configuration file test is successful");
  }
  core::Result<int64_t> CheckUpstream(const core::Context& ctx, const model::Upstream& u) override {
    if (auto r = call("CheckUpstream:" + u.ID, ctx, "CheckUpstream"); !r) return core::Fail(r.error());
    // Taken only now because call() locks mu_ itself, and a std::mutex must not be locked twice by
    // one thread.
    std::lock_guard lk(mu_);
    return latency_;
  }
  core::Result<void> DeleteConnection(const core::Context& ctx, const std::string& id) override {
    return call("DeleteConnection:" + id, ctx, "DeleteConnection");
  }

  model::MihomoStatus Status() override {
    std::lock_guard lk(mu_);
    return status_;
  }
  model::LiveStats Live() override {
    std::lock_guard lk(mu_);
    return live_;
  }
  double SavedRatio() override {
    std::lock_guard lk(mu_);
    return saved_ratio_;
  }
  model::RouteTotals TrafficTotals() override {
    std::lock_guard lk(mu_);
    return totals_;
  }
  model::ReportHealth ReportHealth() override {
    std::lock_guard lk(mu_);
    return health_;
  }
  // Hands out the queue itself, not a copy, so the test and the code it drives work on the same
  // object.
  contracts::SnapshotQueue& ConnSnapshots() override { return snapshots_; }
  model::DomainReport DomainStats(int64_t since_ms) override {
    log_->Add("DomainStats:" + std::to_string(since_ms));
    std::lock_guard lk(mu_);
    model::DomainReport r = domains_;
    // The set report is not filtered by time; only its SinceMs is changed to echo the argument, in
    // the copy.
    r.SinceMs = since_ms;
    return r;
  }
  void ResetDomainStats() override { log_->Add("ResetDomainStats"); }
  void WatchPort(const std::string& id) override { log_->Add("WatchPort:" + id); }
  void UnwatchPort(const std::string& id) override { log_->Add("UnwatchPort:" + id); }
  // Ignores both arguments: whichever port is asked for, the answer is what SetPortTraffic stored
  // last.
  std::pair<std::vector<model::DomainLive>, model::PortLive> PortDomains(const std::string&,
                                                                         int) override {
    std::lock_guard lk(mu_);
    return {port_live_, port_totals_};
  }
  std::vector<model::DomainClosed> PortClosed(const std::string&, int) override {
    std::lock_guard lk(mu_);
    return port_closed_;
  }
  std::map<std::string, model::PortTotals> PortTotals() override {
    std::lock_guard lk(mu_);
    return port_route_totals_;
  }
  void ResetPortTotals(const std::string& id) override { log_->Add("ResetPortTotals:" + id); }
  void SetPortRouteTotals(std::map<std::string, model::RouteTotals> t) {
    std::lock_guard lk(mu_);
    running_port_totals_ = std::move(t);
  }
  std::map<std::string, model::RouteTotals> PortRouteTotals() override {
    std::lock_guard lk(mu_);
    return running_port_totals_;
  }
  // The live connection IDs PortConnectionIDs answers for a port and route.
  void SetPortConnectionIDs(const std::string& port, const std::string& route,
                            std::vector<std::string> ids) {
    std::lock_guard lk(mu_);
    // Port "p1" and route "direct" share the key "p1/direct", which PortConnectionIDs builds the
    // same way. Setting a pair again replaces its list.
    conn_ids_[port + "/" + route] = std::move(ids);
  }
  std::vector<std::string> PortConnectionIDs(const std::string& port,
                                             std::string_view route) override {
    std::lock_guard lk(mu_);
    auto it = conn_ids_.find(port + "/" + std::string(route));
    // A pair that was never set gives an empty list, not an error.
    return it == conn_ids_.end() ? std::vector<std::string>{} : it->second;
  }

 private:
  // Common path of the operations that can fail. `what` is the log entry; `op` is the fault key
  // and may be left empty when both are the same, as for "Restart".
  core::Result<void> call(const std::string& what, const core::Context& ctx,
                          const std::string& op = "") {
    std::optional<core::Error> err;
    {
      std::lock_guard lk(mu_);
      // A deadline of time_point::max() means none was set, so LastRemaining() then answers
      // nullopt, not a huge duration.
      if (ctx.deadline == core::Context::Clock::time_point::max()) {
        last_remaining_.reset();
      } else {
        last_remaining_ = ctx.Remaining();
      }
      auto it = faults_.find(op.empty() ? what : op);
      // Copied out, since the fault stays in place for later calls and ClearFaults may run once
      // the lock is gone.
      if (it != faults_.end()) err = it->second;
    }
    // Logged whether or not the call fails, and after last_remaining_ is stored, so a test that
    // waits on the log can read it at once.
    log_->Add(what);
    if (err) return core::Fail(*err);
    return {};
  }

  CallLog own_log_;
  CallLog* log_;
  std::mutex mu_;
  std::map<std::string, core::Error> faults_;
  model::LiveStats live_;
  model::MihomoStatus status_;
  // What CheckUpstream answers until SetLatency is called.
  int64_t latency_ = 42;
  std::optional<contracts::ApplyFailure> apply_failure_;
  std::optional<core::Context::Clock::duration> last_remaining_;
  contracts::SnapshotQueue snapshots_{16};
  model::RouteTotals totals_;
  double saved_ratio_ = 0;
  model::ReportHealth health_;
  model::DomainReport domains_;
  std::vector<model::DomainLive> port_live_;
  model::PortLive port_totals_;
  std::vector<model::DomainClosed> port_closed_;
  std::map<std::string, model::PortTotals> port_route_totals_;
  std::map<std::string, model::RouteTotals> running_port_totals_;
  std::map<std::string, std::vector<std::string>> conn_ids_;
};

}  // namespace fakes
