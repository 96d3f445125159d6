#include "relay.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace minicore {
namespace {

using namespace asio::experimental::awaitable_operators;
using Count = std::function<void(size_t)>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kChunk = 1 << 20;
// After this many chunks in a row a direction lets other connections run.
constexpr int kBurst = 16;

// Pipes cost two descriptors each; they may use at most an eighth of the
// open-file limit so that accepting clients never runs out first. A
// direction holds a pipe only while bytes flow; idle pipes wait in a small
// pool for the next burst. Event-loop thread only.
long g_pipe_slots = -1;
std::vector<std::pair<int, int>> g_pipe_pool;
constexpr size_t kPoolMax = 64;

enum class Outcome { kIdle, kEnd, kFail };

class Pipe {
 public:
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  ~Pipe() { Release(false); }

  bool Acquire() {
    if (!g_pipe_pool.empty()) {
      std::tie(r, w) = g_pipe_pool.back();
      g_pipe_pool.pop_back();
      return true;
    }
    if (g_pipe_slots < 0) {
      rlimit rl{};
      g_pipe_slots = getrlimit(RLIMIT_NOFILE, &rl) == 0 ? static_cast<long>(rl.rlim_cur) / 16 : 64;
    }
    if (g_pipe_slots == 0) return false;
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    --g_pipe_slots;
    r = fds[0], w = fds[1];
    // A bigger pipe moves more per system call; the default (64 KiB) stays
    // when the kernel refuses.
    (void)::fcntl(w, F_SETPIPE_SZ, static_cast<int>(kChunk));
    return true;
  }
  // An empty pipe goes back to the pool; one that may hold bytes is closed.
  void Release(bool empty) {
    if (r < 0) return;
    if (empty && g_pipe_pool.size() < kPoolMax) {
      g_pipe_pool.emplace_back(r, w);
    } else {
      ::close(r);
      ::close(w);
      ++g_pipe_slots;
    }
    r = w = -1;
  }

  int r = -1, w = -1;
};

Task<void> yieldOnce() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Socket -> pipe -> socket without copying through user space, until the
// source has nothing more for now.
Task<Outcome> spliceBurst(tcp::socket& from, tcp::socket& to, Pipe& p, const Count& count) {
  for (int burst = 0;; ++burst) {
    if (!from.is_open() || !to.is_open()) co_return Outcome::kFail;
    if (burst >= kBurst) {
      co_await yieldOnce();
      burst = 0;
    }
    ssize_t n = ::splice(from.native_handle(), nullptr, p.w, nullptr, kChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) co_return Outcome::kEnd;
    if (n < 0) {
      if (errno == EAGAIN) co_return Outcome::kIdle;
      if (errno == EINTR) continue;
      co_return Outcome::kFail;
    }
    size_t pending = static_cast<size_t>(n);
    while (pending > 0) {
      if (!to.is_open()) co_return Outcome::kFail;
      ssize_t m = ::splice(p.r, nullptr, to.native_handle(), nullptr, pending, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        pending -= static_cast<size_t>(m);
        count(static_cast<size_t>(m));
        continue;
      }
      if (m < 0 && (errno == EAGAIN || errno == EINTR)) {
        auto [wec] = co_await to.async_wait(tcp::socket::wait_write, kTuple);
        if (wec) co_return Outcome::kFail;
        continue;
      }
      co_return Outcome::kFail;
    }
  }
}

// The same through a buffer, when no pipe can be had.
Task<Outcome> copyBurst(tcp::socket& from, tcp::socket& to, const Count& count) {
  std::vector<char> buf(64 * 1024);
  for (int burst = 0;; ++burst) {
    if (burst >= kBurst) {
      co_await yieldOnce();
      burst = 0;
    }
    boost::system::error_code ec;
    size_t n = from.read_some(asio::buffer(buf), ec);  // non-blocking socket
    if (ec == asio::error::would_block || ec == asio::error::try_again) co_return Outcome::kIdle;
    if (ec == asio::error::eof) co_return Outcome::kEnd;
    if (ec) co_return Outcome::kFail;
    auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
    count(wn);
    if (wec) co_return Outcome::kFail;
  }
}

// One direction. Reads only after the previous chunk was fully written.
Task<void> pump(tcp::socket& from, tcp::socket& to, Count count) {
  Outcome o = Outcome::kIdle;
  while (o == Outcome::kIdle) {
    // Idle directions hold neither a pipe nor a buffer.
    auto [ec] = co_await from.async_wait(tcp::socket::wait_read, kTuple);
    if (ec || !from.is_open()) {
      o = Outcome::kFail;
      break;
    }
    Pipe p;
    if (p.Acquire()) {
      o = co_await spliceBurst(from, to, p, count);
      p.Release(o != Outcome::kFail);
    } else {
      o = co_await copyBurst(from, to, count);
    }
  }
  boost::system::error_code ignored;
  if (o == Outcome::kEnd) {
    // Pass the end on so the other side can finish its own direction.
    if (to.is_open()) to.shutdown(tcp::socket::shutdown_send, ignored);
  } else {
    // A broken direction ends the whole connection.
    if (to.is_open()) to.shutdown(tcp::socket::shutdown_both, ignored);
    if (from.is_open()) from.shutdown(tcp::socket::shutdown_both, ignored);
  }
}

}  // namespace

Task<void> Relay(tcp::socket& client, tcp::socket& remote, TrackedConn& c) {
  client.native_non_blocking(true);
  remote.native_non_blocking(true);
  co_await (pump(client, remote, [&c](size_t n) { c.AddUpload(n); }) &&
            pump(remote, client, [&c](size_t n) { c.AddDownload(n); }));
}

}  // namespace minicore
