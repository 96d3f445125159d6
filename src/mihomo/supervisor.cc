/*
 * Installs a checked configuration for the core and keeps one core process running on it. Start
 * builds the files, has the core check them, spawns the first child and hands it to a restartLoop
 * thread, which waits for its exit and starts the next one after a growing delay. Forks go through
 * a queue to fork_thread_, and mu_ guards the child, the state and the back-off that Status
 * reports. A loop ends by its own stop token or by a change of gen_, which Stop advances. Stop and
 * KickRestart kill the child without waiting; the loop thread reaps it.
 */
#include "mihomo/supervisor.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/log.h"
#include "common/text.h"
#include "metrics/instruments.h"
#include "mihomo/egress_keeper.h"
#include "mihomo/generator.h"

namespace mihomo {

using std::chrono::milliseconds;

namespace {

// The core's configuration check: what it printed, and why it failed.
struct CheckOutcome {
  // Filled on a failed check too, so callers can show the core's own message; empty when the
  // command could not be run at all.
  std::string output;
  core::Result<void> error;
};

// Ends at the command's exit, at the limit or when st stops, whichever comes first. The error
// stays unset only for a run that exited successfully.
CheckOutcome runCheck(const common::Command& command, milliseconds limit, std::stop_token st) {
  auto ran = common::Run(command, core::Context::WithTimeout(limit, std::move(st)));
  if (!ran) return {"", core::Fail(ran.error())};
  CheckOutcome out{std::move(ran->output), {}};
  switch (ran->end) {
    case common::Ran::End::kDeadline:
      out.error = core::Failf("signal: killed (time limit {})", common::FormatDuration(limit));
      break;
    case common::Ran::End::kCanceled:
      out.error = core::Fail(core::Error("context canceled"));
      break;
    case common::Ran::End::kExited:
      if (!ran->Succeeded()) out.error = core::Fail(core::Error(common::WaitText(ran->status)));
      break;
  }
  return out;
}

}  // namespace

// One Start's supervision. It moves from loop_ to old_ when a later Start or a Stop replaces it,
// and waits there until its thread can be joined.
struct Supervisor::Loop {
  std::stop_source src;
  // Forwards the stop of Start's caller to src; src can also be stopped alone, which leaves the
  // caller's token untouched.
  std::unique_ptr<std::stop_callback<std::function<void()>>> parent_link;
  std::thread thread;
  // Set as the thread's last act, after its final use of mu_, so reapLoopsLocked can join it while
  // holding mu_ without a deadlock.
  std::atomic<bool> done{false};
};

Supervisor::Supervisor(contracts::Store& store, const ApiClient& api, config::Config cfg,
                       SupervisorTimings t, EgressKeeper* egress, const core::Clock& clock)
    : store_(store),
      api_(api),
      cfg_(std::move(cfg)),
      t_(t),
      files_(cfg_.MihomoWorkDir),
      egress_(egress),
      clock_(clock) {
  // Started in the body, when the queue, mutex and condition variable that forkLoop uses are
  // already constructed.
  fork_thread_ = std::thread([this] { forkLoop(); });
}

Supervisor::~Supervisor() {
  (void)Stop();
  // Collected under mu_ but joined outside it: a loop on its way out may still need mu_, and
  // joining with the lock held would hang.
  std::vector<std::shared_ptr<Loop>> loops;
  {
    core::MutexLock lk(mu_);
    loops = std::move(old_);
    if (loop_) loops.push_back(std::move(loop_));
  }
  for (auto& l : loops) {
    l->src.request_stop();
    if (l->thread.joinable()) l->thread.join();
  }
  {
    // Told to quit only after every loop is joined, because a loop in the middle of a restart
    // blocks until the fork thread answers its job.
    core::MutexLock lk(spawn_mu_);
    spawn_quit_ = true;
  }
  spawn_cv_.NotifyAll();
  fork_thread_.join();
}

std::chrono::steady_clock::time_point Supervisor::now() const { return clock_.Steady(); }

// False means st ended the wait early; callers then give up instead of going on.
bool Supervisor::sleep(std::stop_token st, milliseconds d) const { return clock_.WaitFor(d, st); }

// Provider files go first, so they are in place when the core checks the candidate. A rejected
// candidate is removed and not promoted.
core::Result<void> Supervisor::installChecked(const std::string& config_text,
                                              const std::map<std::string, std::string>& providers,
                                              std::stop_token st) {
  if (auto r = files_.writeProviders(providers); !r) {
    return core::Fail(core::Wrap("write config", r.error()));
  }
  if (auto r = files_.writeCandidate(config_text); !r) {
    return core::Fail(core::Wrap("write config", r.error()));
  }
  if (auto r = validate(files_.candidatePath(), st); !r) {
    files_.removeCandidate();
    return r;
  }
  if (auto r = files_.promoteCandidate(); !r) return core::Fail(core::Wrap("write config", r.error()));
  return {};
}

// A trial run: the candidate is removed whatever the result and is not promoted, but the provider
// files are written as in a real install.
std::pair<std::string, core::Result<void>> Supervisor::checkCandidate(
    const std::string& config_text, const std::map<std::string, std::string>& providers,
    std::stop_token st) {
  if (auto r = files_.writeProviders(providers); !r) {
    return {"", core::Fail(core::Wrap("write config", r.error()))};
  }
  if (auto r = files_.writeCandidate(config_text); !r) {
    return {"", core::Fail(core::Wrap("write config", r.error()))};
  }
  auto out = validateVerbose(files_.candidatePath(), st);
  files_.removeCandidate();
  return out;
}

std::vector<std::string> Supervisor::checkArgs(const std::string& path) const {
  // "-d" keeps the check inside our work directory: without it the core
  // creates (and needs) a home directory of its own, which a service
  // account may not have.
  return {"-t", "-d", cfg_.MihomoWorkDir, "-f", path};
}

core::Result<void> Supervisor::validate(const std::string& path, std::stop_token st) {
  struct stat sb;
  // Only an unset path or ENOENT counts as "no core" and passes unchecked. Any other stat error
  // goes on to the run, which then reports the real problem.
  if (cfg_.MihomoBinary.empty() || (stat(cfg_.MihomoBinary.c_str(), &sb) != 0 && errno == ENOENT)) {
    return {};
  }
  auto out = runCheck(CoreCommand(cfg_.MihomoBinary, checkArgs(path), cfg_.MihomoWorkDir),
                      t_.check_limit, st);
  if (!out.error) {
    return core::Fail(core::Wrapf(out.error.error(), "mihomo -t failed: {}\n{}",
                                  out.error.error().Text(), out.output));
  }
  return {};
}

std::pair<std::string, core::Result<void>> Supervisor::validateVerbose(const std::string& path,
                                                                       std::stop_token st) {
  // Unlike validate, a missing core is an error here: the caller asked for a check result, and
  // success would claim a check that did not happen.
  if (cfg_.MihomoBinary.empty()) {
    return {"", core::Fail(core::Error("chưa cấu hình đường dẫn mihomo — không thể kiểm tra"))};
  }
  struct stat sb;
  if (stat(cfg_.MihomoBinary.c_str(), &sb) != 0 && errno == ENOENT) {
    return {"", core::Failf("không tìm thấy mihomo tại {}", common::Quote(cfg_.MihomoBinary))};
  }
  auto out = runCheck(CoreCommand(cfg_.MihomoBinary, checkArgs(path), cfg_.MihomoWorkDir),
                      t_.check_limit, st);
  return {out.output, out.error};
}

// Blocks until the first core answers its controller or fails. A failed first start is returned to
// the caller and not retried; the restart loop begins only after a success.
core::Result<void> Supervisor::Start(const core::Context& ctx) {
  auto built = BuildWithGuard(store_, cfg_, egress_, true);
  if (!built) return core::Fail(core::Wrap("build config", built.error()));
  struct stat sb;
  bool present = !cfg_.MihomoBinary.empty() && stat(cfg_.MihomoBinary.c_str(), &sb) == 0;
  // Without a core nothing is checked and the files are simply written.
  if (auto r = installChecked(built->config, built->providers, ctx.stop); !r) return r;
  // Runs without mu_ held and before any spawn, and also when there is no core to start.
  if (on_installed_) on_installed_(*built);
  {
    core::MutexLock lk(mu_);
    binary_present_ = present;
  }
  if (!present) {
    common::Logf("[mihomo] binary not found at {} — running in control-plane-only mode",
                 common::Quote(cfg_.MihomoBinary));
    core::MutexLock lk(mu_);
    state_ = "stopped";
    return {};
  }
  std::string path = files_.configPath();

  auto loop = std::make_shared<Loop>();
  uint64_t gen;
  {
    core::MutexLock lk(mu_);
    // Cancelling the previous loop also kills its child through cmd_binding_. That callback runs
    // right here under mu_, so it must not take mu_ itself.
    if (loop_) {
      loop_->src.request_stop();
      old_.push_back(std::move(loop_));
    }
    reapLoopsLocked();
    loop_ = loop;
    // Read under the same lock that registers the loop, so a later Stop leaves this copy outdated
    // and the loop can tell.
    gen = gen_;
    backoff_ = t_.backoff_first;  // a new loop starts its back-off afresh
  }
  // The loop's cancellation follows the caller's.
  loop->parent_link = std::make_unique<std::stop_callback<std::function<void()>>>(
      ctx.stop, std::function<void()>([src = loop->src]() mutable { src.request_stop(); }));
  std::stop_token st = loop->src.get_token();
  auto child = spawnAndWait(st, path);
  if (!child) {
    // spawnAndWait has already reaped a child that failed to answer; stopping the source makes
    // Supervising report false.
    loop->src.request_stop();
    return core::Fail(child.error());
  }
  common::Infof("[mihomo] core started (pid {}, {})", (*child)->pid(), common::Quote(cfg_.MihomoBinary));
  loop->thread = std::thread([this, st, path, gen, l = loop.get(), c = *child] {
    restartLoop(st, path, gen, c);
    l->done.store(true);
  });
  return {};
}

// Stays true between restarts and during a cool-off, since it asks whether a loop is at work, not
// whether a core is up.
bool Supervisor::Supervising() {
  core::MutexLock lk(mu_);
  return loop_ && !loop_->src.stop_requested() && !loop_->done.load();
}

void Supervisor::reapLoopsLocked() {
  // Loops that already ended are joined here; the others finish soon after
  // their cancellation and are joined later or by the destructor.
  std::erase_if(old_, [](const std::shared_ptr<Loop>& l) {
    // A loop whose Start failed has no thread, so there is nothing to join.
    if (!l->thread.joinable()) return true;
    if (!l->done.load()) return false;
    l->thread.join();
    return true;
  });
}

// Cores are forked by the thread that lives until the destructor, not by a caller or loop that may
// end sooner: Linux ties a parent-death signal to the forking thread. The job sits on this stack
// and the queue holds a bare pointer, so this must block until the result is set.
core::Result<std::shared_ptr<Child>> Supervisor::spawnOnStartThread(const common::Command& command) {
  SpawnJob job{command, {}};
  auto fut = job.done.get_future();
  {
    core::MutexLock lk(spawn_mu_);
    spawn_q_.push_back(&job);
  }
  spawn_cv_.NotifyAll();
  return fut.get();
}

void Supervisor::forkLoop() {
  for (;;) {
    SpawnJob* job;
    {
      core::MutexLock lk(spawn_mu_);
      while (!spawn_quit_ && spawn_q_.empty()) spawn_cv_.Wait(lk);
      // Checked after the wait instead of spawn_quit_, so jobs still queued at quit are answered
      // before the thread ends.
      if (spawn_q_.empty()) return;
      job = spawn_q_.front();
      spawn_q_.pop_front();
    }
    job->done.set_value(common::Spawn(job->command));
  }
}

// Returns only a core that has answered; on failure the child is already killed and reaped. Used
// for the first start and for each restart.
core::Result<std::shared_ptr<Child>> Supervisor::spawnAndWait(std::stop_token st,
                                                              const std::string& path) {
  common::Command command =
      CoreCommand(cfg_.MihomoBinary, {"-d", cfg_.MihomoWorkDir, "-f", path}, cfg_.MihomoWorkDir, SIGTERM);
  // The kernel guard tells the core's sockets apart by this group.
  if (egress_ != nullptr) command.gid = egress_->CoreGid();
  auto child = spawnOnStartThread(command);
  if (!child) {
    core::MutexLock lk(mu_);
    // restartLoop reads an empty cmd_ as a failed start and goes straight to the next delay.
    cmd_.reset();
    return core::Fail(core::Wrap("start mihomo", child.error()));
  }
  std::shared_ptr<Child> c = *child;
  // Bound to the loop's cancellation: cancelling it kills the child.
  auto binding = std::make_shared<std::stop_callback<std::function<void()>>>(
      st, std::function<void()>([c] { (void)c->Signal(SIGKILL); }));
  {
    core::MutexLock lk(mu_);
    cmd_ = c;
    // The local copy keeps the callback alive until this returns, so cancelling still kills a
    // child in mid-start after Stop has cleared the member.
    cmd_binding_ = binding;
    state_ = "running";
    version_.clear();  // set again once this child answers its controller
    started_at_ = now();
    has_started_at_ = true;
    pid_ = c->pid();
  }
  if (auto h = waitHealthy(st, t_.health_limit, *c); !h) {
    (void)c->Signal(SIGKILL);
    c->Wait();
    core::MutexLock lk(mu_);
    // Stop or another Start may have changed cmd_ during the wait; their state must not be
    // overwritten.
    if (cmd_ == c) {
      state_ = "stopped";
      cmd_.reset();
    }
    return core::Fail(h.error());
  }
  // Asked before mu_ is taken, so a slow answer does not hold up Status. A failure here only
  // leaves the version empty; the start still counts.
  auto v = api_.Version(core::Context{core::Context::Clock::time_point::max(), st});
  core::MutexLock lk(mu_);
  version_ = v ? *v : std::string();
  return c;
}

core::Result<void> Supervisor::waitHealthy(std::stop_token st, milliseconds limit, Child& child) {
  auto timeout = [](core::Error e) { return core::Fail(core::Wrap("mihomo health timeout", e)); };
  auto end = now() + limit;
  // The limit is tested between rounds, so a probe begun just before the end can overrun it by up
  // to health_probe plus one poll.
  while (now() < end) {
    if (st.stop_requested()) return timeout(core::Error("context canceled"));
    // A core that died during its start (a bad flag, a port in use) will
    // never answer: say so now instead of after the whole limit.
    if (child.Ended()) {
      return core::Failf("mihomo exited before it answered: {}", common::WaitText(child.Wait()));
    }
    auto probe = core::Context::WithTimeout(t_.health_probe, st);
    if (api_.Version(probe)) return {};
    if (!sleep(st, t_.health_poll)) return timeout(core::Error("context canceled"));
  }
  return timeout(core::Errorf("timed out after {}", common::FormatDuration(limit)));
}

void Supervisor::restartLoop(std::stop_token st, std::string path, uint64_t gen,
                             std::shared_ptr<Child> mine) {
  // The loop only ends after Stop or its cancellation, both of which end its
  // child: reap that child here so no zombie is left behind.
  struct Reaper {
    // A reference, so after a restart reassigns `mine` the newest child is the one ended.
    std::shared_ptr<Child>& c;
    ~Reaper() {
      if (c) {
        (void)c->Signal(SIGKILL);
        c->Wait();
      }
    }
  } reaper{mine};
  milliseconds delay = t_.backoff_first;
  auto publish = [&](milliseconds d) {
    core::MutexLock lk(mu_);
    // Both tests are needed: Stop changes gen_, while a Start that replaces a loop only cancels
    // its token.
    if (gen_ == gen && !st.stop_requested()) backoff_ = d;  // a replaced loop says nothing
  };
  for (;;) {
    int failures = 0;
    bool restart_sequence = false;
    while (!restart_sequence) {
      std::shared_ptr<Child> c;
      {
        core::MutexLock lk(mu_);
        if (gen_ != gen) return;
        c = cmd_;
      }
      std::string exit_reason = "its start failed";
      if (c) {
        // Waits without mu_, as this lasts as long as the core runs.
        exit_reason = common::WaitText(c->Wait());
        core::MutexLock lk(mu_);
        if (gen_ != gen) return;
        if (cmd_ == c) {
          cmd_.reset();
          cmd_binding_.reset();
          state_ = "restarting";
          auto t = now();
          // A core that ran for a while had settled; one that died soon
          // after its start keeps the back-off it has reached.
          if (has_started_at_ && t - started_at_ >= t_.stable_after) delay = t_.backoff_first;
          // An exit caused by cancellation is not counted as a restart. A KickRestart is, because
          // it looks like any other exit here.
          if (!st.stop_requested()) {
            backoff_ = delay;
            pruneRestartsLocked(t);
            restarts_.push_back(t);
            metrics::Global().core_restarts.Add();
          }
        }
      }
      if (st.stop_requested()) return;
      {
        core::MutexLock lk(mu_);
        if (gen_ == gen) state_ = "restarting";
      }
      common::Logf("[mihomo] process exited ({}) — restarting in {}", exit_reason,
                   common::FormatDuration(delay));
      if (!sleep(st, delay)) return;
      {
        core::MutexLock lk(mu_);
        if (gen_ != gen) return;
      }
      // Whether this start works or not, the next restart waits longer,
      // unless the core then stays up for stable_after.
      delay = std::min(delay * 2, t_.backoff_max);
      // With a backoff_first of 1 s and a backoff_max of 30 s, the waits would be 1, 2, 4, 8, 16,
      // then 30 s for each further one.
      publish(delay);
      auto r = spawnAndWait(st, path);
      if (r) {
        common::Infof("[mihomo] restarted (pid {}) after {}", (*r)->pid(), exit_reason);
        mine = *r;
        failures = 0;
        continue;
      }
      if (st.stop_requested()) return;  // cancelled mid-start: not a failure of the core
      ++failures;
      common::Logf("[mihomo] restart failed ({}/{}): {}", failures, t_.failures_before_cooloff,
                   r.error().Text());
      if (failures >= t_.failures_before_cooloff) {
        {
          core::MutexLock lk(mu_);
          if (gen_ == gen) {
            // While "stopped" during the cool-off, Status gives no next delay, though the loop is
            // still alive.
            state_ = "stopped";
            cmd_.reset();
          }
        }
        common::Logf("[mihomo] {} consecutive restart failures — cooling off for {} before retrying",
                     failures, common::FormatDuration(t_.cooloff));
        if (!sleep(st, t_.cooloff)) return;
        core::MutexLock lk(mu_);
        if (gen_ != gen) return;
        delay = t_.backoff_first;  // the pause was long: start the sequence again
        backoff_ = delay;
        // Leaves the inner loop, which resets the failure count. cmd_ is empty then, so the next
        // start comes after the cool-off plus one backoff_first.
        restart_sequence = true;
        continue;
      }
    }
  }
}

// Entries are in time order, so pruning stops at the first recent one. With a 600 s window at
// t=1000, a restart at 400 goes and one at 401 stays.
void Supervisor::pruneRestartsLocked(std::chrono::steady_clock::time_point t) {
  while (!restarts_.empty() && t - restarts_.front() >= t_.restart_window) restarts_.pop_front();
}

core::Result<void> Supervisor::Stop() {
  std::shared_ptr<Child> c;
  std::shared_ptr<Loop> loop;
  {
    core::MutexLock lk(mu_);
    c = std::move(cmd_);
    cmd_.reset();
    cmd_binding_.reset();
    state_ = "stopped";
    // Advanced before the child is killed, so the loop woken by that exit sees a new generation
    // and returns instead of restarting.
    ++gen_;
    loop = loop_;
    if (loop_) old_.push_back(std::move(loop_));
    reapLoopsLocked();
  }
  if (loop) loop->src.request_stop();
  if (c) {
    // A child that has already exited is the wanted result, not an error.
    if (auto r = c->Signal(SIGKILL); !r && !core::Is(r.error(), core::ErrKind::kProcessFinished)) return r;
  }
  return {};
}

// Leaves gen_ and the loop alone, so restartLoop sees the exit and starts a new core after its
// usual delay. False when there is no current child, as between restarts.
bool Supervisor::KickRestart() {
  std::shared_ptr<Child> c;
  {
    core::MutexLock lk(mu_);
    c = cmd_;
  }
  if (!c) return false;
  if (auto r = c->Signal(SIGKILL); !r) {
    if (!core::Is(r.error(), core::ErrKind::kProcessFinished)) {
      common::Logf("[mihomo] watchdog kick: kill failed: {}", r.error().Text());
      return false;
    }
  }
  common::Logf("[mihomo] watchdog kick: signalled mihomo (pid {}) to restart and reset telemetry",
               c->pid());
  return true;
}

model::MihomoStatus Supervisor::Status() {
  core::MutexLock lk(mu_);
  model::MihomoStatus s;
  s.Running = state_ == "running";
  s.State = state_;
  // A version only while running: it is how callers tell a core that is up
  // and answering from one that was merely spawned or has died since.
  s.Version = s.Running ? version_ : std::string();
  s.Pid = pid_;
  s.Configured = binary_present_;
  auto t = now();
  if (s.Running && has_started_at_) {
    s.UptimeSec = std::chrono::duration_cast<std::chrono::seconds>(t - started_at_).count();
  }
  pruneRestartsLocked(t);
  s.RecentRestarts = static_cast<int64_t>(restarts_.size());
  s.RestartWindowSec = std::chrono::duration_cast<std::chrono::seconds>(t_.restart_window).count();
  s.CrashLoop = s.RecentRestarts >= t_.crash_loop_restarts;
  bool supervised = loop_ && !loop_->src.stop_requested() && !loop_->done.load();
  if (supervised && state_ != "stopped") {
    milliseconds d = backoff_;
    // A settled core would restart with the first delay, but the loop resets backoff_ only once
    // the core exits, so the reset is anticipated here.
    if (s.Running && has_started_at_ && t - started_at_ >= t_.stable_after) d = t_.backoff_first;
    s.NextRestartDelayMs = d.count();
  }
  return s;
}

}  // namespace mihomo
