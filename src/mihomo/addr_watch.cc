/*
 * Polls a set of address strings: the constructor takes the first reading, and Run waits out each
 * period and calls CheckOnce, which compares a new reading with last_, logs both differences and
 * then calls on_change_.
 */
#include "mihomo/addr_watch.h"

#include "common/log.h"
#include "mihomo/self_guard.h"

namespace mihomo {

namespace {

std::string joinDiff(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::string out;
  for (const auto& x : a) {
    if (b.contains(x)) continue;
    if (!out.empty()) out += ' ';
    out += x;
  }
  return out.empty() ? "none" : out;
}

}  // namespace

AddrWatch::AddrWatch(std::chrono::milliseconds period, std::function<void()> on_change,
                     std::function<std::set<std::string>()> read, const core::Clock& clock)
    : period_(period),
      on_change_(std::move(on_change)),
      read_(read ? std::move(read) : [] { return GuardedOwnAddrs(LocalInterfaceAddrs()); }),
      clock_(clock),
      last_(read_()) {}

bool AddrWatch::CheckOnce() {
  std::set<std::string> now = read_();
  if (now == last_) return false;
  common::Logf("[mihomo] local addresses changed (added: {}; removed: {}); regenerating the core "
               "configuration",
               joinDiff(now, last_), joinDiff(last_, now));
  // Stored before the callback runs, so a change is reported once even if on_change_ throws. An
  // address that comes and goes between two checks is not noticed.
  last_ = std::move(now);
  if (on_change_) on_change_();
  return true;
}

void AddrWatch::Run(std::stop_token st) {
  while (clock_.WaitFor(period_, st)) CheckOnce();
}

}  // namespace mihomo
