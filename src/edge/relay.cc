// The relay between a client and the core. Each direction tries the transfer
// first and waits for readiness only after the kernel said "would block"
// (the event loop is edge-triggered, and each loop has one thread, so no
// readiness can be missed in between). Pipes (splice) and buffers (copy) are
// borrowed from a per-thread pool only while bytes are in flight: an idle
// relay holds its two sockets and nothing else.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "edge/impl.h"

namespace edge {
namespace {

using asio::awaitable;
using asio::use_awaitable;

constexpr size_t kPipeBytes = 256 * 1024;
constexpr size_t kCopyBytes = 64 * 1024;
constexpr size_t kPoolKeep = 64;  // idle pipes/buffers kept per thread
constexpr int kBudget = 16;       // transfers before a direction yields

struct PipePair {
  int r = -1;
  int w = -1;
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
  // Only empty pipes come back; a pipe that still holds bytes is closed.
  void Put(PipePair p) {
    if (idle_.size() < kPoolKeep) {
      idle_.push_back(p);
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
  void Put(std::unique_ptr<char[]> b) {
    if (idle_.size() < kPoolKeep) idle_.push_back(std::move(b));
  }

 private:
  std::vector<std::unique_ptr<char[]>> idle_;
};

thread_local PipePool t_pipes;
thread_local BufferPool t_buffers;

// Shared by both directions of one relay.
struct RelayState {
  tcp::socket& a;
  tcp::socket& b;
  bool aborted = false;
  // A direction that failed (reset, broken pipe) ends the whole relay: the
  // peer that failed will never take part again.
  void Abort() {
    if (aborted) return;
    aborted = true;
    ::shutdown(a.native_handle(), SHUT_RDWR);
    ::shutdown(b.native_handle(), SHUT_RDWR);
  }
};

enum class End { kEof, kError };

awaitable<bool> WaitReady(tcp::socket& s, tcp::socket::wait_type w) {
  auto [ec] = co_await s.async_wait(w, asio::as_tuple(use_awaitable));
  co_return !ec;
}

awaitable<void> Yield() {
  co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
}

awaitable<End> SpliceLoop(tcp::socket& src, tcp::socket& dst) {
  const int sfd = src.native_handle();
  const int dfd = dst.native_handle();
  int budget = kBudget;
  for (;;) {
    PipePair p;
    if (!t_pipes.Get(p)) co_return End::kError;
    ssize_t n = ::splice(sfd, nullptr, p.w, nullptr, kPipeBytes, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n <= 0) {
      int err = errno;
      t_pipes.Put(p);
      if (n == 0) co_return End::kEof;
      if (err == EINTR) continue;
      if (err != EAGAIN) co_return End::kError;
      if (!co_await WaitReady(src, tcp::socket::wait_read)) co_return End::kError;
      budget = kBudget;
      continue;
    }
    size_t pending = static_cast<size_t>(n);
    while (pending > 0) {
      ssize_t m = ::splice(p.r, nullptr, dfd, nullptr, pending, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        pending -= static_cast<size_t>(m);
        continue;
      }
      if (m < 0 && errno == EINTR) continue;
      if (m < 0 && errno == EAGAIN && co_await WaitReady(dst, tcp::socket::wait_write)) continue;
      p.Close();
      co_return End::kError;
    }
    t_pipes.Put(p);
    if (--budget == 0) {
      budget = kBudget;
      co_await Yield();
    }
  }
}

awaitable<End> CopyLoop(tcp::socket& src, tcp::socket& dst) {
  const int sfd = src.native_handle();
  const int dfd = dst.native_handle();
  int budget = kBudget;
  for (;;) {
    auto buf = t_buffers.Get();
    ssize_t n = ::recv(sfd, buf.get(), kCopyBytes, 0);
    if (n <= 0) {
      int err = errno;
      t_buffers.Put(std::move(buf));
      if (n == 0) co_return End::kEof;
      if (err == EINTR) continue;
      if (err != EAGAIN) co_return End::kError;
      if (!co_await WaitReady(src, tcp::socket::wait_read)) co_return End::kError;
      budget = kBudget;
      continue;
    }
    size_t off = 0;
    while (off < static_cast<size_t>(n)) {
      ssize_t m = ::send(dfd, buf.get() + off, static_cast<size_t>(n) - off, MSG_NOSIGNAL);
      if (m > 0) {
        off += static_cast<size_t>(m);
        continue;
      }
      if (m < 0 && errno == EINTR) continue;
      if (m < 0 && errno == EAGAIN && co_await WaitReady(dst, tcp::socket::wait_write)) continue;
      co_return End::kError;
    }
    t_buffers.Put(std::move(buf));
    if (--budget == 0) {
      budget = kBudget;
      co_await Yield();
    }
  }
}

awaitable<void> Direction(RelayMode mode, RelayState& st, tcp::socket& src, tcp::socket& dst,
                          std::string pending) {
  End end = End::kEof;
  if (!pending.empty()) {
    auto [ec, n] = co_await asio::async_write(dst, asio::buffer(pending),
                                              asio::as_tuple(use_awaitable));
    (void)n;
    if (ec) end = End::kError;
  }
  std::string().swap(pending);  // an idle relay keeps no buffer
  if (end == End::kEof && !st.aborted) {
    end = mode == RelayMode::kSplice ? co_await SpliceLoop(src, dst) : co_await CopyLoop(src, dst);
  }
  if (end == End::kError) {
    st.Abort();
  } else {
    ::shutdown(dst.native_handle(), SHUT_WR);  // the peer sees end of stream
  }
}

}  // namespace

awaitable<void> Pipe(RelayMode mode, tcp::socket& client, tcp::socket& core, std::string to_core,
                     std::string to_client) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ec;
  client.native_non_blocking(true, ec);
  core.native_non_blocking(true, ec);
  RelayState st{client, core};
  co_await (Direction(mode, st, client, core, std::move(to_core)) &&
            Direction(mode, st, core, client, std::move(to_client)));
}

}  // namespace edge
