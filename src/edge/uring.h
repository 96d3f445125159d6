// The edge's io_uring side, chosen at start: the relay's waits for a socket
// to become readable or writable go to a per-loop ring as poll requests
// instead of re-arming the descriptor with epoll each time. The ring's own
// descriptor is watched by the Asio loop, so a loop turn costs one epoll wait
// and one submission for however many relays it served. Accept and the
// handshakes stay on Asio. Include only from src/edge/*.cc.
#pragma once

#include <liburing.h>

#include <optional>
#include <string>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "edge/inbound.h"

namespace edge {

// Something that waits on the ring. The loop keeps every waiter with a
// request in flight on a list, so that a loop going away can hand each one
// back (OnRingAbandon) instead of leaving it held by a request that will
// never complete.
class RingWaiter {
 public:
  // A request completed: `res` is the poll mask, or a negative errno.
  virtual void OnRingEvent(unsigned tag, int res) = 0;
  // The loop is shutting down; no further events come.
  virtual void OnRingAbandon() = 0;

 protected:
  ~RingWaiter() = default;
  int RingPending() const { return pending_; }

 private:
  friend class RingLoop;
  RingWaiter* prev_ = nullptr;
  RingWaiter* next_ = nullptr;
  int pending_ = 0;
};

// One ring per Asio loop, used only from that loop's thread.
class RingLoop : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;
  explicit RingLoop(boost::asio::io_context& io);
  ~RingLoop() override;

  // Whether the ring could be set up (else its loop relays on epoll), and why not.
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // Asks for one event (POLLIN or POLLOUT) on `fd`; `w` then receives
  // OnRingEvent(tag, ...) on this loop. `tag` must be below 8. False when
  // the ring takes no request now (the caller waits some other way).
  bool Arm(RingWaiter* w, int fd, unsigned poll_mask, unsigned tag);

 private:
  void shutdown() override;
  void Submit();
  void Watch();
  void Reap();

  boost::asio::io_context& io_;
  io_uring ring_{};
  bool ok_ = false;
  std::string error_;
  std::optional<boost::asio::posix::stream_descriptor> watch_;
  bool watching_ = false;
  bool submit_posted_ = false;
  RingWaiter* waiters_ = nullptr;  // those with requests in flight
};

}  // namespace edge
