// A contracts::Inbound fake that records Start/Reconcile/Stop (into a CallLog,
// shareable with FakeMihomo to check ordering), keeps the last reconciled port
// list and fails on demand. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "contracts/contracts.h"
#include "call_log.h"

namespace fakes {

// Start and Stop only log and succeed; Reconcile is the one call that can fail, while
// FailReconcile holds an error. mu_ guards the port list and both error fields, and the log has
// its own lock, so log_ is used without holding mu_.
class FakeInbound : public contracts::Inbound {
 public:
  // A log passed in is not owned and must outlive the fake; without one, log_ points at own_log_
  // and so is never null.
  explicit FakeInbound(CallLog* log = nullptr) : log_(log ? log : &own_log_) {}

  CallLog& Log() { return *log_; }
  void FailReconcile(std::optional<core::Error> err) {
    std::lock_guard lk(mu_);
    reconcile_err_ = std::move(err);
  }
  void SetListenErrors(std::map<std::string, std::string> errs) {
    std::lock_guard lk(mu_);
    listen_errors_ = std::move(errs);
  }
  std::map<std::string, std::string> ListenErrors() const override {
    std::lock_guard lk(mu_);
    return listen_errors_;
  }
  std::vector<model::Port> LastPorts() {
    std::lock_guard lk(mu_);
    return last_ports_;
  }

  core::Result<void> Start(const core::Context&) override {
    log_->Add("Inbound.Start");
    return {};
  }
  core::Result<void> Reconcile(const std::vector<model::Port>& ports) override {
    std::optional<core::Error> err;
    {
      std::lock_guard lk(mu_);
      // Stored even when the call is going to fail, and before the log entry, so a test woken by
      // WaitFor already sees these ports.
      last_ports_ = ports;
      err = reconcile_err_;
    }
    log_->Add("Reconcile:" + std::to_string(ports.size()));
    if (err) return core::Fail(*err);
    return {};
  }
  core::Result<void> Stop() override {
    log_->Add("Inbound.Stop");
    return {};
  }

 private:
  CallLog own_log_;
  CallLog* log_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> listen_errors_;
  std::optional<core::Error> reconcile_err_;
  std::vector<model::Port> last_ports_;
};

}  // namespace fakes
