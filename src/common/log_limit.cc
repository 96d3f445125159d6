/*
 * Decides whether a repeated line should be logged, without writing anything itself. Callers log
 * when told to and can turn the count from Admit into text with SuppressedTail.
 */
#include "common/log_limit.h"

#include <utility>

#include <fmt/format.h>

namespace common {

bool ChangeNotes::Changed(const std::string& key, const std::string& text) {
  core::MutexLock lk(mu_);
  // try_emplace leaves an existing entry alone, so the old text is still there to compare.
  auto [it, inserted] = last_.try_emplace(key, text);
  if (inserted) return true;
  if (it->second == text) return false;
  it->second = text;
  return true;
}

void ChangeNotes::Retain(const std::set<std::string>& keep) {
  core::MutexLock lk(mu_);
  std::erase_if(last_, [&](const auto& kv) { return !keep.contains(kv.first); });
}

LogLimiter::LogLimiter(int burst, std::chrono::seconds window,
                       std::function<Clock::time_point()> now)
    : burst_(burst), window_(window), now_(now ? std::move(now) : [] { return Clock::now(); }) {}

std::optional<int64_t> LogLimiter::Admit() {
  auto t = now_();
  core::MutexLock lk(mu_);
  // Windows are fixed, not sliding. With burst 2 and 10 s, calls at 0, 1, 2 and 11 s give 0, 0,
  // empty and 1: suppressed_ outlives the window until reported.
  if (!started_ || t - window_start_ >= window_) {
    started_ = true;
    window_start_ = t;
    used_ = 0;
  }
  if (used_ >= burst_) {
    ++suppressed_;
    return std::nullopt;
  }
  ++used_;
  return std::exchange(suppressed_, 0);
}

std::string SuppressedTail(int64_t n) {
  if (n <= 0) return {};
  return fmt::format(" ({} similar line{} suppressed)", n, n == 1 ? "" : "s");
}

}  // namespace common
