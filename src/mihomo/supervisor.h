// Owns the core's child process: installs the generated files (through
// CoreFiles) once the core's checker accepted them, starts the core from a dedicated start
// thread (so the parent-death signal fires exactly when the service dies),
// waits for its controller, restarts it with back-off, stops and kicks it.
// Created and used by the Controller. One lock `mu_`, never held while waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "contracts/contracts.h"
#include "core/mutex.h"
#include "mihomo/client.h"
#include "mihomo/core_files.h"
#include "mihomo/generator.h"
#include "mihomo/process.h"

namespace mihomo {

class EgressKeeper;

// The supervisor's waits; tests shrink them, or hand the supervisor a clock
// they drive so back-off, cool-off and health waits follow it.
struct SupervisorTimings {
  std::chrono::milliseconds health_limit{20000};
  std::chrono::milliseconds health_probe{1000};
  std::chrono::milliseconds health_poll{300};
  std::chrono::milliseconds backoff_first{1000};
  std::chrono::milliseconds backoff_max{30000};
  std::chrono::milliseconds cooloff{5 * 60 * 1000};
  std::chrono::milliseconds check_limit{15000};
  int failures_before_cooloff = 6;
  // A core that stayed up this long had settled: its death starts the
  // back-off again at backoff_first. One that dies sooner waits twice as
  // long as the last restart did.
  std::chrono::milliseconds stable_after{60000};
  // This many restarts within the window make a crash loop.
  std::chrono::milliseconds restart_window{5 * 60 * 1000};
  int crash_loop_restarts = 3;
};

class Supervisor {
 public:
  // `store` and `api` must outlive the supervisor.
  // `egress` (may be null) must outlive the supervisor: while its guard is in
  // force the core starts under the guard's group. The health limit, the
  // uptime and every back-off, cool-off and health poll follow `clock`,
  // which must outlive the supervisor.
  Supervisor(contracts::Store& store, const ApiClient& api, config::Config cfg,
             SupervisorTimings t = {}, EgressKeeper* egress = nullptr,
             const core::Clock& clock = core::SystemClock());
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  core::Result<void> Start(const core::Context& ctx);
  core::Result<void> Stop();
  // Called with every configuration Start installs, on the starting thread.
  // Set before the first Start.
  void SetOnInstalled(std::function<void(const BuildOutput&)> fn) { on_installed_ = std::move(fn); }
  bool KickRestart();
  // True while a restart loop looks after the core (running, backing off or
  // cooling off); false before the first start, after Stop and after a
  // failed start.
  bool Supervising();
  model::MihomoStatus Status();

  // Writes the provider files, then checks the new config.yaml under a
  // candidate name and renames it into place only when the core accepts it:
  // config.yaml always holds a configuration the core took, which is what a
  // restarted core runs. A refused candidate is removed; the check's error
  // comes back unchanged. Write failures read "write config: ...".
  core::Result<void> installChecked(const std::string& config_text,
                                    const std::map<std::string, std::string>& providers,
                                    std::stop_token st = {});
  // Checks a configuration text without installing it: the checker's output
  // and its failure, as validateVerbose.
  std::pair<std::string, core::Result<void>> checkCandidate(
      const std::string& config_text, const std::map<std::string, std::string>& providers,
      std::stop_token st = {});
  core::Result<void> validate(const std::string& path, std::stop_token st = {});
  // The checker's output, and its failure when it rejected the file.
  std::pair<std::string, core::Result<void>> validateVerbose(const std::string& path,
                                                             std::stop_token st = {});

  const CoreFiles& files() const { return files_; }
  const config::Config& cfg() const { return cfg_; }

 private:
  struct Loop;  // one restart loop: its cancellation and thread

  // The started child once its controller answered.
  core::Result<std::shared_ptr<Child>> spawnAndWait(std::stop_token st, const std::string& path);
  // Polls the controller until it answers, `limit` passes or `child` ends.
  core::Result<void> waitHealthy(std::stop_token st, std::chrono::milliseconds limit, Child& child);
  void restartLoop(std::stop_token st, std::string path, uint64_t gen,
                   std::shared_ptr<Child> first);
  void forkLoop();
  core::Result<std::shared_ptr<Child>> spawnOnStartThread(const common::Command& command);
  std::vector<std::string> checkArgs(const std::string& path) const;
  void reapLoopsLocked() QL_REQUIRES(mu_);
  void pruneRestartsLocked(std::chrono::steady_clock::time_point now) QL_REQUIRES(mu_);
  std::chrono::steady_clock::time_point now() const;
  bool sleep(std::stop_token st, std::chrono::milliseconds d) const;

  contracts::Store& store_;
  const ApiClient& api_;
  const config::Config cfg_;
  const SupervisorTimings t_;
  const CoreFiles files_;
  EgressKeeper* const egress_;
  const core::Clock& clock_;

  core::Mutex mu_;
  std::shared_ptr<Child> cmd_ QL_GUARDED_BY(mu_);
  std::function<void(const BuildOutput&)> on_installed_;
  std::shared_ptr<std::stop_callback<std::function<void()>>> cmd_binding_ QL_GUARDED_BY(mu_);
  std::string state_ QL_GUARDED_BY(mu_) = "stopped";
  std::string version_ QL_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point started_at_ QL_GUARDED_BY(mu_) = {};
  bool has_started_at_ QL_GUARDED_BY(mu_) = false;
  int64_t pid_ QL_GUARDED_BY(mu_) = 0;
  uint64_t gen_ QL_GUARDED_BY(mu_) = 0;
  bool binary_present_ QL_GUARDED_BY(mu_) = false;
  // When the core ended and a restart loop brought it back, oldest first,
  // within the restart window; kept across Stop and Start so a restart from
  // the panel does not hide a crash loop.
  std::deque<std::chrono::steady_clock::time_point> restarts_ QL_GUARDED_BY(mu_);
  // The current loop's back-off: the delay before the next restart.
  std::chrono::milliseconds backoff_ QL_GUARDED_BY(mu_){0};
  std::shared_ptr<Loop> loop_ QL_GUARDED_BY(mu_);               // the current restart loop
  std::vector<std::shared_ptr<Loop>> old_ QL_GUARDED_BY(mu_);  // cancelled loops still ending

  // The start thread and its queue of start actions.
  struct SpawnJob {
    common::Command command;
    std::promise<core::Result<std::shared_ptr<Child>>> done;
  };
  core::Mutex spawn_mu_;
  core::CondVar spawn_cv_;
  std::deque<SpawnJob*> spawn_q_ QL_GUARDED_BY(spawn_mu_);
  bool spawn_quit_ QL_GUARDED_BY(spawn_mu_) = false;
  std::thread fork_thread_;
};

}  // namespace mihomo
