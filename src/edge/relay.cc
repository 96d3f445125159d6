// The relay between a client and the core, as plain callbacks on the
// connection's event loop. Each direction tries the transfer first and waits
// for readiness only after the kernel said "would block" (the loop is
// edge-triggered and has one thread, so no readiness is missed in between).
// Pipes (splice) and buffers (copy) are borrowed from a per-thread pool only
// while bytes are in flight: an idle relay holds its two sockets, this small
// object and two pending waits.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <boost/asio/post.hpp>

#include "edge/impl.h"

namespace edge {
namespace {

constexpr size_t kPipeBytes = 256 * 1024;
constexpr size_t kCopyBytes = 64 * 1024;
constexpr size_t kPoolKeep = 64;  // idle pipes/buffers kept per thread
constexpr int kBudget = 16;       // transfers before a direction yields the loop

struct PipePair {
  int r = -1;
  int w = -1;
  bool valid() const { return r >= 0; }
  void Close() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    r = w = -1;
  }
};

class PipePool {
 public:
  ~PipePool() {
    for (auto& p : idle_) p.Close();
  }
  bool Get(PipePair& out) {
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
  // Only empty pipes come back; one that still holds bytes is closed.
  void Put(PipePair& p, bool empty) {
    if (empty && idle_.size() < kPoolKeep) {
      idle_.push_back(p);
      p = PipePair{};
    } else {
      p.Close();
    }
  }

 private:
  std::vector<PipePair> idle_;
};

class BufferPool {
 public:
  std::unique_ptr<char[]> Get() {
    if (idle_.empty()) return std::make_unique_for_overwrite<char[]>(kCopyBytes);
    auto b = std::move(idle_.back());
    idle_.pop_back();
    return b;
  }
  void Put(std::unique_ptr<char[]>& b) {
    if (b && idle_.size() < kPoolKeep) idle_.push_back(std::move(b));
    b.reset();
  }

 private:
  std::vector<std::unique_ptr<char[]>> idle_;
};

thread_local PipePool t_pipes;
thread_local BufferPool t_buffers;

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(RelayMode mode, tcp::socket client, tcp::socket core, ConnToken token)
      : mode_(mode), client_(std::move(client)), core_(std::move(core)), token_(std::move(token)) {}

  ~Relay() {
    for (auto& d : dirs_) Release(d, false);
  }

  void Start(std::string to_core, std::string to_client) {
    boost::system::error_code ec;
    client_.native_non_blocking(true, ec);
    core_.native_non_blocking(true, ec);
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
    std::string held;      // bytes read ahead during the handshake
    size_t held_off = 0;
    PipePair pipe;         // splice: borrowed while it holds bytes
    size_t in_pipe = 0;
    std::unique_ptr<char[]> buf;  // copy: borrowed while it holds bytes
    size_t buf_len = 0, buf_off = 0;
    bool done = false;
  };
  enum class Step { kProgress, kWaitRead, kWaitWrite, kEof, kError };

  // Sends what the direction already holds; kProgress when all of it left.
  Step Flush(Dir& d) {
    const int dfd = d.dst->native_handle();
    while (d.held_off < d.held.size()) {
      ssize_t n = ::send(dfd, d.held.data() + d.held_off, d.held.size() - d.held_off, MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN ? Step::kWaitWrite : errno == EINTR ? Step::kProgress : Step::kError;
      d.held_off += static_cast<size_t>(n);
    }
    if (d.held.capacity() > 0) {
      // Read-ahead buffers keep their handshake capacity even when empty; an
      // idle relay must not hold them.
      std::string().swap(d.held);
      d.held_off = 0;
    }
    while (d.in_pipe > 0) {
      ssize_t n = ::splice(d.pipe.r, nullptr, dfd, nullptr, d.in_pipe,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN ? Step::kWaitWrite : Step::kError;
      }
      d.in_pipe -= static_cast<size_t>(n);
    }
    while (d.buf_off < d.buf_len) {
      ssize_t n = ::send(dfd, d.buf.get() + d.buf_off, d.buf_len - d.buf_off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN ? Step::kWaitWrite : Step::kError;
      }
      d.buf_off += static_cast<size_t>(n);
    }
    return Step::kProgress;
  }

  // Reads the next chunk into the pipe or buffer.
  Step Fill(Dir& d) {
    const int sfd = d.src->native_handle();
    if (mode_ == RelayMode::kSplice) {
      if (!d.pipe.valid() && !t_pipes.Get(d.pipe)) return Step::kError;
      ssize_t n = ::splice(sfd, nullptr, d.pipe.w, nullptr, kPipeBytes,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        d.in_pipe = static_cast<size_t>(n);
        return Step::kProgress;
      }
      if (n == 0) return Step::kEof;
      if (errno == EINTR) return Step::kProgress;
      return errno == EAGAIN ? Step::kWaitRead : Step::kError;
    }
    if (!d.buf) d.buf = t_buffers.Get();
    ssize_t n = ::recv(sfd, d.buf.get(), kCopyBytes, 0);
    if (n > 0) {
      d.buf_len = static_cast<size_t>(n);
      d.buf_off = 0;
      return Step::kProgress;
    }
    if (n == 0) return Step::kEof;
    if (errno == EINTR) return Step::kProgress;
    return errno == EAGAIN ? Step::kWaitRead : Step::kError;
  }

  // Gives borrowed pipe or buffer back; a pipe that still holds bytes is
  // closed rather than reused.
  void Release(Dir& d, bool only_if_empty) {
    if (only_if_empty && (d.in_pipe > 0 || d.buf_off < d.buf_len)) return;
    if (d.pipe.valid()) t_pipes.Put(d.pipe, d.in_pipe == 0);
    d.in_pipe = 0;
    t_buffers.Put(d.buf);
    d.buf_len = d.buf_off = 0;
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

  void Pump(int i) {
    Dir& d = dirs_[i];
    if (d.done) return;
    for (int budget = kBudget;; --budget) {
      Step s = Flush(d);
      if (s == Step::kProgress) {
        if (budget == 0) {
          asio::post(d.src->get_executor(), [self = shared_from_this(), i] { self->Pump(i); });
          return;
        }
        s = Fill(d);
        if (s == Step::kProgress) continue;
      }
      switch (s) {
        case Step::kWaitRead:
          Release(d, true);
          d.src->async_wait(tcp::socket::wait_read, Resume(i));
          return;
        case Step::kWaitWrite:
          d.dst->async_wait(tcp::socket::wait_write, Resume(i));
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
    Release(d, false);
    if (error) {
      // A failed side (reset, broken pipe) will not take part again: end the
      // other direction too instead of leaving it waiting on a dead peer.
      ::shutdown(client_.native_handle(), SHUT_RDWR);
      ::shutdown(core_.native_handle(), SHUT_RDWR);
    } else {
      ::shutdown(d.dst->native_handle(), SHUT_WR);  // the peer sees end of stream
    }
  }

  RelayMode mode_;
  tcp::socket client_;
  tcp::socket core_;
  ConnToken token_;
  Dir dirs_[2];
};

}  // namespace

void StartRelay(RelayMode mode, tcp::socket client, tcp::socket core, std::string to_core,
                std::string to_client, ConnToken token) {
  auto r = std::make_shared<Relay>(mode, std::move(client), std::move(core), std::move(token));
  r->Start(std::move(to_core), std::move(to_client));
}

}  // namespace edge
