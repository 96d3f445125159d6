#include "edge/uring.h"

#include <poll.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string_view>
#include <thread>

#include <boost/asio/post.hpp>

namespace edge {

namespace asio = boost::asio;

namespace {

// Submission queue entries; the completion queue gets twice as many, and the
// kernel keeps completions past that until they are reaped, so a burst of
// ready relays costs a second pass, never a lost event.
constexpr unsigned kRingEntries = 1024;

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

std::string UringUnavailable() {
  // The probe runs on a thread of its own: when a ring is torn down, the
  // kernel later interrupts every thread that set it up or used it, and a
  // blocking call with a timeout on the caller's thread (a socket read with
  // SO_RCVTIMEO) would fail with EINTR.
  int rc = 0;
  std::thread([&rc] {
    io_uring probe{};
    rc = io_uring_queue_init(2, &probe, 0);
    if (rc == 0) io_uring_queue_exit(&probe);
  }).join();
  if (rc == 0) return {};
  std::string why = errnoText(-rc);
  std::ifstream f("/proc/sys/kernel/io_uring_disabled");
  int disabled = 0;
  if (f >> disabled && disabled != 0) {
    why += " (kernel.io_uring_disabled=" + std::to_string(disabled) + ")";
  }
  return why;
}

IoChoice ChooseIoBackend(const char* setting) {
  std::string_view want = setting ? setting : "";
  IoChoice c;
  if (want == "epoll") {
    c.note = "QUENLAR_EDGE_IO=epoll";
    return c;
  }
  if (!want.empty() && want != "auto" && want != "uring") {
    c.note = "QUENLAR_EDGE_IO=" + std::string(want) + " is not auto, uring or epoll";
  }
  if (std::string why = UringUnavailable(); !why.empty()) {
    c.note += (c.note.empty() ? "" : "; ") + std::string("io_uring unavailable: ") + why;
    return c;
  }
  c.backend = IoBackend::kUring;
  return c;
}

asio::execution_context::id RingLoop::id;

RingLoop::RingLoop(asio::io_context& io) : asio::execution_context::service(io), io_(io) {
  // Only this loop's thread submits, and it wants completions when it next
  // enters the kernel anyway (its epoll wait), not an interrupt each: kernels
  // that know these flags save work per completion; older ones get a plain ring.
  int rc = io_uring_queue_init(kRingEntries, &ring_,
                               IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN);
  if (rc == -EINVAL) rc = io_uring_queue_init(kRingEntries, &ring_, 0);
  if (rc < 0) {
    error_ = errnoText(-rc);
    return;
  }
  ok_ = true;
  watch_.emplace(io_);
  boost::system::error_code ec;
  watch_->assign(ring_.ring_fd, ec);
  if (ec) {
    error_ = ec.message();
    watch_.reset();
    io_uring_queue_exit(&ring_);
    ok_ = false;
  }
}

RingLoop::~RingLoop() { shutdown(); }

void RingLoop::shutdown() {
  if (!ok_) return;
  ok_ = false;
  // The loop is going away: drop the watch (the ring owns its descriptor),
  // tear down the ring with its requests, then let every waiter go. A waiter
  // may free itself in OnRingAbandon, so it leaves the list first.
  if (watch_) {
    watch_->release();
    watch_.reset();
  }
  io_uring_queue_exit(&ring_);
  while (RingWaiter* w = waiters_) {
    waiters_ = w->next_;
    if (waiters_) waiters_->prev_ = nullptr;
    w->prev_ = w->next_ = nullptr;
    w->pending_ = 0;
    w->OnRingAbandon();
  }
}

bool RingLoop::Arm(RingWaiter* w, int fd, unsigned poll_mask, unsigned tag) {
  if (!ok_) return false;
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
  if (!sqe) {
    // A full submission queue within one turn: send what is queued now.
    io_uring_submit(&ring_);
    sqe = io_uring_get_sqe(&ring_);
    if (!sqe) return false;  // the kernel takes nothing more just now
  }
  io_uring_prep_poll_add(sqe, fd, poll_mask);
  io_uring_sqe_set_data64(sqe, reinterpret_cast<uintptr_t>(w) | tag);
  if (w->pending_++ == 0) {
    w->prev_ = nullptr;
    w->next_ = waiters_;
    if (waiters_) waiters_->prev_ = w;
    waiters_ = w;
  }
  // One submission per loop turn, after every handler queued so far.
  if (!submit_posted_) {
    submit_posted_ = true;
    asio::post(io_, [this] {
      submit_posted_ = false;
      Submit();
    });
  }
  if (!watching_) Watch();
  return true;
}

void RingLoop::Submit() {
  if (!ok_) return;
  int rc;
  do {
    rc = io_uring_submit(&ring_);
  } while (rc == -EINTR);
  // -EBUSY/-EAGAIN: the kernel wants completions reaped first; the entries
  // stay queued and go with the submission at the end of the next Reap.
  (void)rc;
}

void RingLoop::Watch() {
  watching_ = true;
  watch_->async_wait(asio::posix::stream_descriptor::wait_read,
                     [this](const boost::system::error_code& ec) {
                       watching_ = false;
                       if (ec || !ok_) return;
                       Reap();
                     });
}

void RingLoop::Reap() {
  io_uring_cqe* cqe = nullptr;
  while (ok_ && io_uring_peek_cqe(&ring_, &cqe) == 0) {
    const uint64_t data = io_uring_cqe_get_data64(cqe);
    const int res = cqe->res;
    io_uring_cqe_seen(&ring_, cqe);
    auto* w = reinterpret_cast<RingWaiter*>(static_cast<uintptr_t>(data & ~uint64_t{7}));
    const unsigned tag = static_cast<unsigned>(data & 7);
    if (--w->pending_ == 0) {
      if (w->prev_) w->prev_->next_ = w->next_;
      else waiters_ = w->next_;
      if (w->next_) w->next_->prev_ = w->prev_;
      w->prev_ = w->next_ = nullptr;
    }
    w->OnRingEvent(tag, res);
  }
  // Requests still out: keep watching (the re-arm reports completions that
  // are already there, so none is missed between the pass above and here).
  if (ok_ && waiters_ && !watching_) Watch();
  // Waiters armed again during the pass are submitted by their posted turn.
  if (ok_ && io_uring_sq_ready(&ring_) > 0 && !submit_posted_) Submit();
}

}  // namespace edge
