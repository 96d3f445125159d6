// The panel administrator's login sessions (in memory) and per-address login
// throttling. Created once at start-up and called by the panel's handlers from
// many threads. `mu_` guards the maps and is held only for map work, never
// across the store or bcrypt; `login_mu_` serialises whole logins.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/bcrypt.h"
#include "config/config.h"
#include "contracts/contracts.h"
#include "core/clock.h"
#include "core/mutex.h"

namespace auth {

using TimePoint = core::Clock::WallTime;

inline constexpr std::chrono::minutes kFailureWindow{15};
inline constexpr int kMaxFailures = 5;
inline constexpr std::chrono::minutes kLockDuration{15};
inline constexpr std::chrono::hours kIdleLifetime{12};
inline constexpr std::chrono::hours kAbsoluteLifetime{24};
inline constexpr size_t kMinPasswordLen = 8;
// Addresses with a successful login that the panel remembers (the most
// recent ones), and for how long.
inline constexpr size_t kGoodAddresses = 64;
inline constexpr std::chrono::hours kGoodAddressMemory{30 * 24};

struct Options {
  int bcrypt_cost = common::kBcryptCost;  // lowered only by tests
};

class Auth : public contracts::Auth {
 public:
  // `store` and `clock` (whose wall time the lockouts and sessions follow)
  // must outlive the Auth.
  Auth(contracts::Store& store, config::Config cfg, Options opts = Options(),
       const core::Clock& clock = core::SystemClock());

  core::Result<std::string> Login(const std::string& user, const std::string& password,
                                  const std::string& client_addr) override;
  std::optional<std::string> Validate(const std::string& token) override;
  void Logout(const std::string& token) override;
  core::Result<void> ChangePassword(const std::string& user, const std::string& current,
                                    const std::string& next,
                                    const std::string& client_addr) override;
  int64_t LockSecondsLeft(const std::string& client_addr) override;
  void NoteGoodAddress(const std::string& client_addr) override;
  bool KnownGoodAddress(const std::string& client_addr) override;

  // Introspection for tests.
  size_t SessionCount();
  size_t AddressRecordCount();

 private:
  struct Session {
    std::string username;
    TimePoint created;
    TimePoint last_seen;
  };
  struct IPRecord {
    std::vector<TimePoint> failures;  // oldest first
    TimePoint locked_at{};            // epoch = not locked
  };

  IPRecord& getOrCreateIPRecord(const std::string& addr) QL_REQUIRES(mu_);
  void purgeExpiredLocked(TimePoint now) QL_REQUIRES(mu_);
  bool lockedLocked(const IPRecord& rec, TimePoint now) const QL_REQUIRES(mu_);
  // Counts a failed attempt; true when the address is now locked.
  bool recordFailureLocked(const std::string& addr, TimePoint now) QL_REQUIRES(mu_);

  contracts::Store& store_;
  config::Config cfg_;
  const core::Clock& clock_;
  int cost_;

  // Held for a whole Login, so logins are checked one at a time, while
  // Validate and Logout only ever wait for `mu_`, which no one holds across
  // the 0.2 s bcrypt comparison or a store call.
  core::Mutex login_mu_;
  mutable core::Mutex mu_;
  std::map<std::string, Session> sessions_ QL_GUARDED_BY(mu_);
  std::map<std::string, IPRecord> ip_records_ QL_GUARDED_BY(mu_);
  // Bumped by every password change; a login whose check started before a
  // change completed must not create a session afterwards.
  uint64_t password_epoch_ QL_GUARDED_BY(mu_) = 0;
  // Address -> time of its last successful login; at most kGoodAddresses.
  std::map<std::string, TimePoint> good_addrs_ QL_GUARDED_BY(mu_);
};

// Keeps the failures strictly after now minus the window, in order.
void recentFailures(std::vector<TimePoint>& failures, TimePoint now);
// 32 secure random bytes, unpadded URL-safe Base64 (43 characters).
core::Result<std::string> newToken();

}  // namespace auth
