// The unfinished handshakes of one port, oldest first, so that connections
// which never authenticate cannot hold the port: when the budget is full the
// oldest is dropped to make room for the newcomer. Enter/Leave run on the
// connection's data-plane thread; Evict on any thread (it posts the drop to
// the connection's thread). Include only from src/edge/*.cc (Asio).
#pragma once

#include <list>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/mutex.h"

namespace edge {

// One handshake's entry. `done` is read and written only on `ex`.
struct PendingHandshake {
  boost::asio::any_io_executor ex;
  int fd = -1;  // the client socket, shut down on `ex` when dropped
  bool done = false;
  bool linked = false;  // guarded by the budget's lock
  std::list<std::shared_ptr<PendingHandshake>>::iterator pos;
};

class HandshakeBudget {
 public:
  // Registers a handshake of the client socket `fd` on `ex`. With `limit`
  // handshakes already pending, the oldest is dropped first. `pending` gets
  // the count before this one joined.
  std::shared_ptr<PendingHandshake> Enter(boost::asio::any_io_executor ex, int fd, int limit,
                                          int* pending) QL_EXCLUDES(mu_);
  // The handshake ended (authenticated, refused or gone); on its thread.
  void Leave(const std::shared_ptr<PendingHandshake>& h) QL_EXCLUDES(mu_);
  // Drops the oldest pending handshake; false when there is none.
  bool EvictOldest() QL_EXCLUDES(mu_);
  int Pending() const QL_EXCLUDES(mu_);

 private:
  static void drop(std::shared_ptr<PendingHandshake> h);

  mutable core::Mutex mu_;
  std::list<std::shared_ptr<PendingHandshake>> pending_ QL_GUARDED_BY(mu_);
};

}  // namespace edge
