// The counters of the connections listed in the last two telemetry frames,
// keyed by the 128 bits of a UUID connection id. One flat array with linear
// probing: a frame touches every open connection once, and at 50,000 of them
// a node per connection (one allocation, two cache misses per lookup) costs
// more than the rest of the accounting. Not synchronised: the owner locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mihomo {

class ConnTable {
 public:
  struct Slot {
    uint64_t hi = 0;
    uint64_t lo = 0;
    int64_t up = 0;
    int64_t down = 0;
    uint64_t frame = 0;  // the last frame that listed it; 0: never used
  };

  // The slot of the key among the connections of frames `frame` and
  // `frame` - 1. A missing key gets a slot with zero counters and frame 0
  // (`inserted` true); the caller stamps it. Slots older than the previous
  // frame belong to closed connections and are reused.
  Slot& Find(uint64_t hi, uint64_t lo, uint64_t frame, bool& inserted);

  // Starts loading the key's first slot, for a Find a little later. A slot
  // may straddle two cache lines: both are asked for.
  void Prefetch(uint64_t hi, uint64_t lo) const {
    if (slots_.empty()) return;
    const auto* p = reinterpret_cast<const char*>(&slots_[Mix(hi, lo) & (slots_.size() - 1)]);
    prefetchLine(p);
    prefetchLine(p + sizeof(Slot) - 1);
  }

  // After frame `frame`, which listed `open` connections: shrinks the array
  // when most of it has closed.
  void Trim(uint64_t frame, size_t open);

  size_t Capacity() const { return slots_.size(); }

 private:
  // g++ 12 built no instruction at all for __builtin_prefetch here (the
  // release build held none), so on x86-64 it is written out.
  static void prefetchLine(const char* p) {
#if defined(__x86_64__)
    asm volatile("prefetcht0 %0" : : "m"(*p));
#else
    __builtin_prefetch(p);
#endif
  }
  static size_t Mix(uint64_t hi, uint64_t lo) {
    uint64_t x = hi ^ (lo * 0x9e3779b97f4a7c15ULL);
    x ^= x >> 32;
    x *= 0xd6e8feb86659fd93ULL;
    x ^= x >> 32;
    return static_cast<size_t>(x);
  }
  static bool Live(const Slot& s, uint64_t frame) { return s.frame != 0 && s.frame + 1 >= frame; }
  size_t LiveCount(uint64_t frame) const;
  void Rebuild(uint64_t frame, size_t capacity);

  std::vector<Slot> slots_;
  size_t used_ = 0;  // slots not empty (live or closed)
};

}  // namespace mihomo
