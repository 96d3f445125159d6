// The relay between a client and the core, as plain callbacks on the
// connection's event loop, one direction at a time. A direction reads again
// only while the last read filled its buffer; otherwise it waits. The wait
// re-arms the descriptor with the loop (an EPOLL_CTL_MOD), which reports
// readiness that is already there, so bytes or an end of stream that arrived
// in between are not missed; this saves the read that would only have said
// "would block" on every message of a short exchange.
//
// Most connections carry a few small messages, for which a pipe costs more
// than it saves (creating, sizing and filling it, two splices per message):
// a direction starts by copying through a per-thread scratch buffer and turns
// to splice only once a read fills that buffer, i.e. bulk data is waiting.
// Pipes are borrowed from a per-thread pool only while bytes are in flight,
// and bytes a slow receiver did not take wait in a buffer of their own: an
// idle relay holds its two sockets, this small object and two pending waits.
//
// On the io_uring backend the waits are poll requests on the loop's ring
// (uring.h) instead of epoll re-arms; every transfer stays the same.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <boost/asio/post.hpp>

#include "edge/impl.h"
#include "edge/pipe_pool.h"
#include "edge/uring.h"

namespace edge {
namespace {

constexpr size_t kCopyBytes = 64 * 1024;  // read size of the copying relay
// Splice relay: a copied read that fills this much means more is waiting.
constexpr size_t kBulkBytes = 16 * 1024;
constexpr int kBudget = 16;  // transfers before a direction yields the loop

thread_local PipePool t_pipes;
thread_local std::unique_ptr<char[]> t_scratch;

char* scratch() {
  if (!t_scratch) t_scratch = std::make_unique_for_overwrite<char[]>(kCopyBytes);
  return t_scratch.get();
}

class Relay final : public std::enable_shared_from_this<Relay>, public RingWaiter {
 public:
  Relay(RelayMode mode, RingLoop* ring, tcp::socket client, tcp::socket core, ConnToken token)
      : mode_(mode),
        ring_(ring),
        client_(std::move(client)),
        core_(std::move(core)),
        token_(std::move(token)) {}

  ~Relay() {
    for (auto& d : dirs_) Release(d);
    token_.SetRelayed(dirs_[0].sent, dirs_[1].sent);
  }

  void Start(std::string to_core, std::string to_client) {
    // Both sockets are non-blocking already when the handshake used them
    // through the event loop; each fcntl saved counts at high connection rates.
    for (tcp::socket* s : {&client_, &core_}) {
      boost::system::error_code ec;
      if (!s->non_blocking() && !s->native_non_blocking()) s->native_non_blocking(true, ec);
    }
    dirs_[0].src = &client_;
    dirs_[0].dst = &core_;
    dirs_[0].held = std::move(to_core);
    dirs_[1].src = &core_;
    dirs_[1].dst = &client_;
    dirs_[1].held = std::move(to_client);
    Pump(0);
    Pump(1);
  }

 private:
  struct Dir {
    tcp::socket* src = nullptr;
    tcp::socket* dst = nullptr;
    std::string held;  // bytes read (or read ahead by the handshake), not yet sent
    size_t held_off = 0;
    PipePair pipe;     // splice: borrowed while it holds bytes
    size_t in_pipe = 0;
    bool bulk = false;    // splice mode: this direction splices from now on
    bool drained = true;  // the last read emptied the socket: wait before reading
    bool done = false;
    int64_t sent = 0;      // bytes delivered to dst
  };
  enum class Step { kProgress, kWaitRead, kWaitWrite, kEof, kError };

  static Step SendError() {
    return errno == EAGAIN ? Step::kWaitWrite : errno == EINTR ? Step::kProgress : Step::kError;
  }

  // Sends what the direction already holds; kProgress when all of it left.
  Step Flush(Dir& d) {
    const int dfd = d.dst->native_handle();
    while (d.held_off < d.held.size()) {
      ssize_t n = ::send(dfd, d.held.data() + d.held_off, d.held.size() - d.held_off, MSG_NOSIGNAL);
      if (n < 0) return SendError();
      d.held_off += static_cast<size_t>(n);
      d.sent += n;
    }
    d.held.clear();  // capacity stays while the direction is busy
    d.held_off = 0;
    while (d.in_pipe > 0) {
      ssize_t n = ::splice(d.pipe.r, nullptr, dfd, nullptr, d.in_pipe,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN ? Step::kWaitWrite : Step::kError;
      }
      d.in_pipe -= static_cast<size_t>(n);
      d.sent += n;
    }
    return Step::kProgress;
  }

  // Moves the next chunk: into the pipe when splicing, otherwise read into
  // the scratch buffer and sent on at once, keeping only what the receiver
  // did not take.
  Step Fill(Dir& d) {
    const int sfd = d.src->native_handle();
    if (d.bulk) {
      if (!d.pipe.valid() && !t_pipes.Get(d.pipe)) return Step::kError;
      ssize_t n = ::splice(sfd, nullptr, d.pipe.w, nullptr, PipePool::kPipeBytes,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        d.in_pipe = static_cast<size_t>(n);
        return Step::kProgress;
      }
      if (n == 0) return Step::kEof;
      if (errno == EINTR) return Step::kProgress;
      return errno == EAGAIN ? Step::kWaitRead : Step::kError;
    }
    const size_t want = mode_ == RelayMode::kSplice ? kBulkBytes : kCopyBytes;
    char* buf = scratch();
    ssize_t n = ::recv(sfd, buf, want, 0);
    if (n == 0) return Step::kEof;
    if (n < 0) {
      if (errno == EINTR) return Step::kProgress;
      return errno == EAGAIN ? Step::kWaitRead : Step::kError;
    }
    const size_t got = static_cast<size_t>(n);
    if (got < want) {
      d.drained = true;
    } else if (mode_ == RelayMode::kSplice) {
      d.bulk = true;
    }
    ssize_t sent = ::send(d.dst->native_handle(), buf, got, MSG_NOSIGNAL);
    Step after = Step::kWaitWrite;  // a short send means the receiver's buffer is full
    if (sent < 0) {
      after = SendError();
      if (after == Step::kError) return after;
      sent = 0;
    }
    d.sent += sent;
    if (static_cast<size_t>(sent) == got) return Step::kProgress;
    // The scratch buffer is shared by every relay on this thread.
    d.held.assign(buf + sent, got - static_cast<size_t>(sent));
    d.held_off = 0;
    return after;
  }

  // Gives back what an idle direction does not need: the pipe to the pool
  // (it checks that the pipe is empty) and the capacity of the held buffer,
  // which may be a handshake buffer or a copy chunk.
  void Release(Dir& d) {
    if (d.in_pipe == 0) {
      t_pipes.Put(d.pipe);
    } else {
      d.pipe.Close();
      d.in_pipe = 0;
    }
    if (d.held_off >= d.held.size()) {
      std::string().swap(d.held);
      d.held_off = 0;
    }
  }

  // A poll request completed: it ran on this loop, like an Asio handler.
  void OnRingEvent(unsigned tag, int res) override {
    // The last request in flight held the relay; it lives to the end of
    // this call, and longer if the pump waits again.
    std::shared_ptr<Relay> keep;
    if (RingPending() == 0) keep = std::move(ring_hold_);
    const int i = static_cast<int>(tag);
    if (res < 0) {
      Finish(i, true);
    } else {
      Pump(i);
    }
  }

  void OnRingAbandon() override {
    auto keep = std::move(ring_hold_);  // the relay ends with its loop
  }

  auto Resume(int i) {
    return [self = shared_from_this(), i](const boost::system::error_code& ec) {
      if (ec) {
        self->Finish(i, true);
      } else {
        self->Pump(i);
      }
    };
  }

  void Wait(int i, tcp::socket* s, bool write) {
    // The ring never calls back from inside Arm, so the hold can follow it.
    if (ring_ &&
        ring_->Arm(this, s->native_handle(), write ? POLLOUT : POLLIN, static_cast<unsigned>(i))) {
      if (!ring_hold_) ring_hold_ = shared_from_this();
      return;
    }
    s->async_wait(write ? tcp::socket::wait_write : tcp::socket::wait_read, Resume(i));
  }

  void Pump(int i) {
    Dir& d = dirs_[i];
    if (d.done) return;
    // A long transfer is accounted while it runs, not only at its end.
    if (token_.Reporting()) token_.Progress(dirs_[0].sent, dirs_[1].sent, SteadyClock::now());
    for (int budget = kBudget;; --budget) {
      Step s = Flush(d);
      if (s == Step::kProgress) {
        if (budget == 0) {
          asio::post(d.src->get_executor(), [self = shared_from_this(), i] { self->Pump(i); });
          return;
        }
        if (d.drained) {
          d.drained = false;
          s = Step::kWaitRead;
        } else {
          s = Fill(d);
          if (s == Step::kProgress) continue;
        }
      }
      switch (s) {
        case Step::kWaitRead:
          Release(d);
          Wait(i, d.src, false);
          return;
        case Step::kWaitWrite:
          Wait(i, d.dst, true);
          return;
        case Step::kEof:
          Finish(i, false);
          return;
        default:
          Finish(i, true);
          return;
      }
    }
  }

  void Finish(int i, bool error) {
    Dir& d = dirs_[i];
    if (d.done) return;
    d.done = true;
    Release(d);
    if (error) {
      // A failed side (reset, broken pipe) will not take part again: end the
      // other direction too instead of leaving it waiting on a dead peer.
      ::shutdown(client_.native_handle(), SHUT_RDWR);
      ::shutdown(core_.native_handle(), SHUT_RDWR);
    } else if (!dirs_[1 - i].done) {
      ::shutdown(d.dst->native_handle(), SHUT_WR);  // the peer sees end of stream
    }
    // Otherwise both directions have ended and the relay closes both sockets
    // as it ends, which sends the end of stream just as well.
  }

  RelayMode mode_;
  RingLoop* ring_;  // null on epoll
  std::shared_ptr<Relay> ring_hold_;  // while poll requests are in flight
  tcp::socket client_;
  tcp::socket core_;
  ConnToken token_;
  Dir dirs_[2];
};

}  // namespace

void StartRelay(RelayMode mode, RingLoop* ring, tcp::socket client, tcp::socket core,
                std::string to_core, std::string to_client, ConnToken token) {
  auto r = std::make_shared<Relay>(mode, ring, std::move(client), std::move(core), std::move(token));
  r->Start(std::move(to_core), std::move(to_client));
}

}  // namespace edge
