/*
 * Hands out non-blocking pipes, the most recently returned first, and closes those it does not
 * keep; nothing here locks, so a pool belongs to one thread.
 */
#include "edge/pipe_pool.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace edge {

void PipePair::Close() {
  if (r >= 0) ::close(r);
  if (w >= 0) ::close(w);
  r = w = -1;
}

PipePool::~PipePool() {
  for (auto& p : idle_) p.Close();
}

bool PipePool::Get(PipePair& out) {
  if (!idle_.empty()) {
    out = idle_.back();
    idle_.pop_back();
    return true;
  }
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kPipeBytes));  // best effort
  out = PipePair{fds[0], fds[1]};
  return true;
}

void PipePool::Put(PipePair& p) {
  if (!p.valid()) return;
  int queued = -1;
  // A failed ioctl counts as not empty, so a pipe with unknown contents is closed.
  if (idle_.size() < keep_ && ::ioctl(p.r, FIONREAD, &queued) == 0 && queued == 0) {
    idle_.push_back(p);
    p = PipePair{};
    return;
  }
  p.Close();
}

}  // namespace edge
