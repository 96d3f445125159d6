/*
 * Splits the open-file limit between proxy listeners and everything else, and words the reason
 * when a port does not fit.
 */
#include "common/fd_budget.h"

#include <sys/resource.h>

#include <algorithm>

#include <fmt/format.h>

namespace common {

ListenerBudget ListenerBudgetFor(int64_t limit) {
  ListenerBudget b;
  b.limit = std::max<int64_t>(limit, 0);
  // A limit of 1024 reserves 256 and leaves 768 listeners; 65536 reserves 16384 and leaves 49152.
  // A limit of 200 still reserves 256, so the listeners are clamped to 0.
  b.reserve = std::max(kDescriptorReserveFloor, b.limit / 4);
  b.listeners = std::max<int64_t>(b.limit - b.reserve, 0);
  return b;
}

ListenerBudget CurrentListenerBudget() {
  rlimit rl{};
  // An unreadable limit is treated as 1024, giving 768 listeners.
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return ListenerBudgetFor(1024);
  // No limit at all (not possible for open files on Linux, but cheap to say).
  if (rl.rlim_cur == RLIM_INFINITY) return ListenerBudgetFor(int64_t{1} << 30);
  return ListenerBudgetFor(static_cast<int64_t>(rl.rlim_cur));
}

std::string OverBudgetReason(const ListenerBudget& b) {
  return fmt::format(
      "not opened: {} ports already listen, the most the open-file limit {} allows while keeping "
      "{} descriptors for the panel, the database and connections; raise the service's limit "
      "(LimitNOFILE) or disable ports",
      b.listeners, b.limit, b.reserve);
}

}  // namespace common
