/*
 * Makes the start-up decisions that main() needs around the creation of its components. The
 * functions keep no state of their own; they read the configuration, the environment or the
 * process limits, and resolveInboundMode() alone changes the configuration. It must run before
 * anything is built from `cfg.UseEdge`. Failures are logged and the start goes on, except in
 * lockDataDir(), whose error main() treats as fatal.
 */
#include "lifecycle.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/fd_budget.h"
#include "common/log.h"
#include "common/net.h"
#include "common/text.h"
#include "store/settings.h"

namespace quenlar {

bool isUnspecifiedHost(const std::string& host) {
  auto h = common::TrimSpace(host);
  if (h.empty()) return true;
  auto ip = common::ParseIP(h);
  // Text that is not an address, such as a host name, counts as specified.
  return ip && ip->IsUnspecified();
}

// Ends in one of three ways: a read error keeps the flag's mode for this run, a stored value
// replaces it, and a missing value is seeded from it.
void resolveInboundMode(contracts::Store& store, config::Config& cfg) {
  std::string proposal(cfg.UseEdge ? store::kInboundModeEdge : store::kInboundModeNative);
  // Edge is the default: only native mode comes from the flag.
  const char* source = cfg.UseEdge ? "the default, no -native-inbound flag" : "-native-inbound flag";
  auto stored = store::ReadInboundMode(store);
  if (!stored) {
    common::Logf("inbound mode: reading persisted setting failed ({}); using flag default {}",
                 stored.error().Text(), common::Quote(proposal));
    // Leaves without seeding: the read failed, so a stored choice may exist and must not be
    // overwritten by the flag.
    return;
  }
  // Two layers: the outer result says whether the read worked, the inner optional whether a value
  // was ever stored.
  if (stored->has_value()) {
    const std::string& value = **stored;
    if (value != proposal) {
      common::Logf("inbound mode: persisted panel setting {} overrides {} ({})",
                   common::Quote(value), common::Quote(proposal), source);
    }
    // Any stored value other than the edge constant selects native mode.
    cfg.UseEdge = value == store::kInboundModeEdge;
    common::Logf("inbound mode: {} (from persisted panel setting)", value);
    return;
  }
  // `cfg.UseEdge` already matches the proposal, so a failure here does not affect this run; the
  // next start finds nothing stored and proposes again.
  if (auto r = store.SetSetting(store::kSettingInboundMode, proposal); !r) {
    common::Logf("inbound mode: seeding persisted setting failed ({})", r.error().Text());
  }
  common::Logf("inbound mode: {} (seeded from {}; the panel now owns this setting)", proposal,
               source);
}

void warnSelfSignedExposure(const config::Config& cfg) {
  auto hp = common::SplitHostPort(cfg.PanelAddr);
  if (!hp) return;
  bool loopback = hp->host == "localhost";
  if (auto ip = common::ParseIP(hp->host)) loopback = ip->IsLoopback();
  if (loopback || !isUnspecifiedHost(cfg.ConnectHost)) return;
  common::Logf(
      "WARNING: panel is bound to a non-loopback address ({}) with a self-signed cert that only "
      "covers localhost/127.0.0.1.",
      cfg.PanelAddr);
  common::Logf(
      "WARNING: browsers will HARD-BLOCK this cert. Access the panel via an SSH tunnel (ssh -L "
      "8443:127.0.0.1:8443 user@host) with -panel 127.0.0.1:8443,");
  common::Logf(
      "WARNING: set -connect-host <public-ip> so the cert covers it, or supply -tls-cert/-tls-key "
      "(e.g. Let's Encrypt) or front it with a reverse proxy (nginx/Caddy).");
}

void warnUnreachableProxies(const config::Config& cfg) {
  if (isUnspecifiedHost(cfg.ConnectHost)) return;
  auto connect = common::ParseIP(common::TrimSpace(cfg.ConnectHost));
  auto bind = common::ParseIP(cfg.ProxyBindHost);
  // Warns only when both sides are literal addresses; a host name is not resolved, so it stays
  // silent.
  if (!connect || connect->IsLoopback() || !bind || !bind->IsLoopback()) return;
  common::Logf(
      "WARNING: -connect-host {} advertises a routable address but -proxy-host {} only binds "
      "loopback; external clients will not be able to connect.",
      cfg.ConnectHost, cfg.ProxyBindHost);
}

// The lock belongs to the open descriptor, so the caller must keep the returned one open; main()
// never closes it and the lock ends with the process. There is no O_CREAT, so the store must have
// created the file first. O_CLOEXEC keeps a started program from holding the lock after this
// process is gone.
core::Result<int> lockDataDir(const config::Config& cfg) {
  int fd = ::open(cfg.DBPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Failf("open {}: {}", cfg.DBPath, std::strerror(errno));
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved because close() may change errno before the tests below.
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) {
      return core::Failf("data dir {} is already in use by another running quenlar", cfg.DataDir);
    }
    return core::Failf("lock {}: {}", cfg.DBPath, std::strerror(e));
  }
  return fd;
}

void raiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    common::Logf("open-file limit: cannot read it: {}", std::strerror(errno));
    return;
  }
  std::string raised;
  // Raising the soft limit up to the hard one needs no privilege. With 1024 and 4096 the log adds
  // "(raised from 1024)"; when both are equal, `raised` stays empty.
  if (rl.rlim_cur < rl.rlim_max) {
    const rlim_t was = rl.rlim_cur;
    rl.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &rl) == 0) {
      raised = fmt::format(" (raised from {})", was);
    } else {
      raised = fmt::format(" (raising it to {} failed: {})", rl.rlim_max, std::strerror(errno));
    }
  }
  // Taken after the attempt, so that a raised limit can count towards the budget.
  auto b = common::CurrentListenerBudget();
  common::Logf(
      "open-file limit: {}{}; up to {} proxy listeners, {} descriptors kept for the panel, the "
      "database, the core and connections",
      b.limit, raised, b.listeners, b.reserve);
}

bool autoRestartFromEnv() {
  const char* v = std::getenv("INVOCATION_ID");
  // A variable that is set but empty counts as unset.
  return v != nullptr && *v != '\0';
}

}  // namespace quenlar
