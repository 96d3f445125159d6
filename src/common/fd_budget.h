// How many proxy listeners the process may hold: the open-file limit minus a
// reserve for everything else (the panel's connections and certificate, the
// database, the core's pipes and files, relayed connections). One rule for
// the edge, the generator (native listeners live in the core, which inherits
// the limit) and the panel's checks. Pure apart from CurrentListenerBudget,
// which reads the process's limit; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace common {

// The reserve is a quarter of the limit, and never less than this.
inline constexpr int64_t kDescriptorReserveFloor = 256;

struct ListenerBudget {
  int64_t limit = 0;      // the soft RLIMIT_NOFILE
  int64_t reserve = 0;    // kept back for everything but proxy listeners
  int64_t listeners = 0;  // proxy listeners allowed (0 when the limit is tiny)
};

ListenerBudget ListenerBudgetFor(int64_t limit);
// From the soft open-file limit as it is now.
ListenerBudget CurrentListenerBudget();

// Why a port over the budget has no listener (shown in the port list).
std::string OverBudgetReason(const ListenerBudget& b);

}  // namespace common
