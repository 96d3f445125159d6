#include "mihomo/conntable.h"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace mihomo {

namespace {

constexpr size_t kMinCapacity = 64;

}  // namespace

ConnTable::Slot& ConnTable::Find(uint64_t hi, uint64_t lo, uint64_t frame, bool& inserted) {
  // At most three quarters of the slots in use, counting closed ones, so
  // probes stay short and always end at an empty slot.
  if ((used_ + 1) * 4 > slots_.size() * 3) {
    Rebuild(frame, std::bit_ceil(std::max(kMinCapacity, (LiveCount(frame) + 1) * 2)));
  }
  const size_t mask = slots_.size() - 1;
  size_t reuse = SIZE_MAX;
  for (size_t i = Mix(hi, lo) & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.frame == 0) {
      inserted = true;
      if (reuse == SIZE_MAX) {
        ++used_;
        s = Slot{hi, lo, 0, 0, 0};
        return s;
      }
      slots_[reuse] = Slot{hi, lo, 0, 0, 0};
      return slots_[reuse];
    }
    if (!Live(s, frame)) {
      if (reuse == SIZE_MAX) reuse = i;
    } else if (s.hi == hi && s.lo == lo) {
      inserted = false;
      return s;
    }
  }
}

size_t ConnTable::LiveCount(uint64_t frame) const {
  size_t n = 0;
  for (const auto& s : slots_) n += Live(s, frame) ? 1 : 0;
  return n;
}

void ConnTable::Rebuild(uint64_t frame, size_t capacity) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(capacity, Slot{});
  used_ = 0;
  const size_t mask = capacity - 1;
  for (const auto& s : old) {
    if (!Live(s, frame)) continue;
    size_t i = Mix(s.hi, s.lo) & mask;
    while (slots_[i].frame != 0) i = (i + 1) & mask;
    slots_[i] = s;
    ++used_;
  }
}

void ConnTable::Trim(uint64_t frame, size_t open) {
  if (slots_.size() <= kMinCapacity * 4 || open * 8 >= slots_.size()) return;
  {
    // Only this frame's connections matter from the next frame on.
    Rebuild(frame + 1, std::bit_ceil(std::max(kMinCapacity, (open + 1) * 2)));
  }
}

}  // namespace mihomo
