/*
 * Logs the panel administrator in and out, keeps the sessions, and locks out addresses that fail
 * too often. Login and ChangePassword run in three stages: a short look at the address record
 * under mu_, the store read and bcrypt check without it, then the outcome recorded under mu_
 * again. Because state can change in the unlocked middle, Login carries a password epoch across
 * it. Expired sessions and address records are purged at the start of those two calls, so Validate
 * checks a session's age itself.
 */
#include "auth/auth.h"

#include <algorithm>

#include "common/bcrypt.h"
#include "common/log.h"
#include "common/text.h"
#include "metrics/instruments.h"

namespace auth {

// Compacts in place: survivors slide to the front in their old order and the tail is cut off. The
// comparison is strict, so with the 15 minute window a failure at 12:00 still counts at 12:14:59
// and is gone at 12:15:00.
void recentFailures(std::vector<TimePoint>& failures, TimePoint now) {
  const TimePoint cutoff = now - kFailureWindow;
  auto out = failures.begin();
  for (auto it = failures.begin(); it != failures.end(); ++it) {
    if (*it > cutoff) *out++ = *it;
  }
  failures.erase(out, failures.end());
}

core::Result<std::string> newToken() {
  auto bytes = common::RandomBytes(32);
  if (!bytes) return core::Fail(bytes.error());
  return common::Base64URLEncode(*bytes);
}

Auth::Auth(contracts::Store& store, config::Config cfg, Options opts, const core::Clock& clock)
    : store_(store), cfg_(std::move(cfg)), clock_(clock), cost_(opts.bcrypt_cost) {}

Auth::IPRecord& Auth::getOrCreateIPRecord(const std::string& addr) {
  return ip_records_[addr];
}

bool Auth::lockedLocked(const IPRecord& rec, TimePoint now) const {
  // The default TimePoint means "not locked" and has to be tested before any arithmetic on it. A
  // lock set at 12:00 holds through 12:14:59 and is over at 12:15:00 exactly.
  return rec.locked_at != TimePoint{} && now < rec.locked_at + kLockDuration;
}

void Auth::purgeExpiredLocked(TimePoint now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const Session& s = it->second;
    if (s.last_seen < now - kIdleLifetime || now - s.created > kAbsoluteLifetime) {
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = ip_records_.begin(); it != ip_records_.end();) {
    recentFailures(it->second.failures, now);
    // A record goes once it holds neither a recent failure nor a running lock. This also removes
    // the empty records that Login and ChangePassword create merely by looking an address up, so
    // the map does not keep every address ever seen.
    if (it->second.failures.empty() && !lockedLocked(it->second, now)) {
      it = ip_records_.erase(it);
    } else {
      ++it;
    }
  }
}

bool Auth::recordFailureLocked(const std::string& addr, TimePoint now) {
  IPRecord& rec = getOrCreateIPRecord(addr);
  rec.failures.push_back(now);
  // Old failures are dropped before counting, so the limit applies to the window: four failures at
  // 12:00 and one at 12:20 count as one, while five within 15 minutes lock the address on the
  // fifth.
  recentFailures(rec.failures, now);
  if (rec.failures.size() < static_cast<size_t>(kMaxFailures)) return false;
  rec.locked_at = now;
  metrics::Global().lockouts.Add();
  common::Logf("auth: {} locked out for {} after {} failed attempts", addr,
               common::FormatDuration(kLockDuration), rec.failures.size());
  return true;
}

int64_t Auth::LockSecondsLeft(const std::string& client_addr) {
  core::MutexLock lk(mu_);
  auto it = ip_records_.find(client_addr);
  TimePoint now = clock_.Now();
  if (it == ip_records_.end() || !lockedLocked(it->second, now)) return 0;
  auto left = it->second.locked_at + kLockDuration - now;
  // Rounded up so that a running lock never reads as 0, which means "not locked": 0.2 s left gives
  // 1.
  return std::chrono::ceil<std::chrono::seconds>(left).count();
}

core::Result<std::string> Auth::Login(const std::string& user, const std::string& password,
                                      const std::string& client_addr) {
  core::MutexLock serial(login_mu_);
  TimePoint now;
  uint64_t epoch;
  {
    core::MutexLock lk(mu_);
    now = clock_.Now();
    purgeExpiredLocked(now);
    IPRecord& rec = getOrCreateIPRecord(client_addr);
    if (lockedLocked(rec, now)) return core::Fail(core::ErrTooManyAttempts());
    // A lock is recorded here but has run out. Its failures are wiped along with it, so the
    // address gets a full set of attempts again instead of being locked by its next mistake.
    if (rec.locked_at != TimePoint{}) {
      rec.failures.clear();
      rec.locked_at = TimePoint{};
    }
    // Taken before the hash is read from the store. Any password change completed after this point
    // makes the comparison below fail, even if the old hash matched.
    epoch = password_epoch_;
  }

  auto admin = store_.GetAdmin();
  if (!admin) return core::Fail(core::Wrap("get admin", admin.error()));
  // The hash is always compared first so a wrong user name costs the same.
  bool ok = common::BcryptCheck(admin->PasswordHash, password);
  ok = ok && user == admin->Username;

  core::MutexLock lk(mu_);
  if (!ok) {
    // The failure is dated with the time the login began, not the time bcrypt finished. The
    // attempt that reaches the limit already reports the lock rather than wrong credentials.
    if (recordFailureLocked(client_addr, now)) return core::Fail(core::ErrTooManyAttempts());
    return core::Fail(core::ErrInvalidCredentials());
  }
  if (auto it = ip_records_.find(client_addr); it != ip_records_.end()) {
    it->second.failures.clear();
  }
  if (epoch != password_epoch_) {
    // The password changed while this one was being checked against the old hash.
    return core::Fail(core::ErrInvalidCredentials());
  }
  auto token = newToken();
  if (!token) return core::Fail(core::Wrap("generate token", token.error()));
  // Both times start at the login's beginning; Validate later moves last_seen alone.
  sessions_[*token] = Session{admin->Username, now, now};
  return *token;
}

void Auth::NoteGoodAddress(const std::string& client_addr) {
  core::MutexLock lk(mu_);
  good_addrs_[client_addr] = clock_.Now();
  // The new entry is in the map before the size check, so it briefly holds 65 addresses and one is
  // removed. An address that logs in again just refreshes its time and evicts nobody.
  if (good_addrs_.size() <= kGoodAddresses) return;
  // Full: the address that logged in longest ago makes room.
  auto oldest = std::min_element(good_addrs_.begin(), good_addrs_.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
  good_addrs_.erase(oldest);
}

bool Auth::KnownGoodAddress(const std::string& client_addr) {
  core::MutexLock lk(mu_);
  auto it = good_addrs_.find(client_addr);
  // An entry past the 30 days is answered as unknown but stays in the map until newer addresses
  // push it out.
  return it != good_addrs_.end() && clock_.Now() - it->second < kGoodAddressMemory;
}

std::optional<std::string> Auth::Validate(const std::string& token) {
  core::MutexLock lk(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  TimePoint now = clock_.Now();
  Session& s = it->second;
  if (now - s.last_seen > kIdleLifetime || now - s.created > kAbsoluteLifetime) {
    sessions_.erase(it);
    return std::nullopt;
  }
  // Each successful check restarts the 12 hour idle limit. The creation time stays put, so even a
  // session in constant use ends after 24 hours.
  s.last_seen = now;
  return s.username;
}

void Auth::Logout(const std::string& token) {
  core::MutexLock lk(mu_);
  sessions_.erase(token);
}

// Does not take login_mu_, so it can overlap a Login; the epoch settles that case. Wrong current
// passwords count towards the same per-address lock as failed logins, and the new password's
// length is judged only once the current one has matched.
core::Result<void> Auth::ChangePassword(const std::string& /*user*/, const std::string& current,
                                        const std::string& next,
                                        const std::string& client_addr) {
  {
    core::MutexLock lk(mu_);
    TimePoint now = clock_.Now();
    purgeExpiredLocked(now);
    IPRecord& rec = getOrCreateIPRecord(client_addr);
    if (lockedLocked(rec, now)) return core::Fail(core::ErrTooManyAttempts());
    if (rec.locked_at != TimePoint{}) {
      rec.failures.clear();
      rec.locked_at = TimePoint{};
    }
  }

  auto admin = store_.GetAdmin();
  if (!admin) return core::Fail(core::Wrap("get admin", admin.error()));
  if (!common::BcryptCheck(admin->PasswordHash, current)) {
    core::MutexLock lk(mu_);
    if (recordFailureLocked(client_addr, clock_.Now())) return core::Fail(core::ErrTooManyAttempts());
    return core::Fail(core::ErrInvalidCredentials());
  }
  if (next.size() < kMinPasswordLen) {
    return core::Fail(
        core::InvalidErrorf({"newPassword", "too_short", static_cast<int64_t>(kMinPasswordLen)},
                            "password must be at least {} characters", kMinPasswordLen));
  }
  auto hash = common::BcryptHash(next, cost_);
  if (!hash) return core::Fail(core::Wrap("hash password", hash.error()));
  if (auto r = store_.UpdateAdminPassword(*hash); !r) {
    return core::Fail(core::Wrap("update password", r.error()));
  }

  core::MutexLock lk(mu_);
  if (auto it = ip_records_.find(client_addr); it != ip_records_.end()) {
    it->second.failures.clear();
    it->second.locked_at = TimePoint{};
  }
  // Clearing the sessions and raising the epoch must happen under one hold of mu_. An overlapping
  // login then either stored its session earlier and loses it here, or arrives later and finds the
  // epoch changed.
  sessions_.clear();
  ++password_epoch_;
  return {};
}

size_t Auth::SessionCount() {
  core::MutexLock lk(mu_);
  return sessions_.size();
}

size_t Auth::AddressRecordCount() {
  core::MutexLock lk(mu_);
  return ip_records_.size();
}

}  // namespace auth
