// Pipes for the splice relay, kept per thread so that a bulk transfer does
// not pay for creating and sizing a pipe each time it starts. A pipe comes
// back only when the kernel says it is empty: bytes left in a pooled pipe
// would surface in another client's stream.
#pragma once

#include <cstddef>
#include <vector>

namespace edge {

struct PipePair {
  int r = -1;
  int w = -1;
  bool valid() const { return r >= 0; }
  void Close();
};

class PipePool {
 public:
  static constexpr size_t kPipeBytes = 256 * 1024;

  explicit PipePool(size_t keep = 64) : keep_(keep) {}
  ~PipePool();
  PipePool(const PipePool&) = delete;
  PipePool& operator=(const PipePool&) = delete;

  // An idle pipe, or a new one; false when no pipe can be created.
  bool Get(PipePair& out);
  // Takes the pipe back (`p` is left invalid). It is kept for reuse only if
  // it holds no bytes and the pool is not full; otherwise it is closed.
  void Put(PipePair& p);
  size_t idle() const { return idle_.size(); }

 private:
  size_t keep_;
  std::vector<PipePair> idle_;
};

}  // namespace edge
