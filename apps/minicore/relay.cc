#include "relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace minicore {
namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kChunk = 1 << 20;

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

// Plain copy through a buffer: used when no pipe is available (file limit).
// Returns false when the direction failed rather than ended.
Task<bool> CopyBuffered(tcp::socket& from, tcp::socket& to, const std::function<void(size_t)>& count) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
      count(wn);
      if (wec) co_return false;
    }
    if (ec) co_return ec == asio::error::eof;
  }
}

// One direction. Reads only after the previous chunk was fully written.
Task<void> Pump(tcp::socket& from, tcp::socket& to, std::function<void(size_t)> count) {
  Pipe p;
  int fds[2];
  bool clean = true;
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    clean = co_await CopyBuffered(from, to, count);
  } else {
    p.r = fds[0], p.w = fds[1];
    for (;;) {
      auto [ec] = co_await from.async_wait(tcp::socket::wait_read, kTuple);
      if (ec || !from.is_open()) {
        clean = false;
        break;
      }
      ssize_t n = ::splice(from.native_handle(), nullptr, p.w, nullptr, kChunk,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n == 0) break;  // end of stream
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        clean = false;
        break;
      }
      size_t pending = static_cast<size_t>(n);
      bool failed = false;
      while (pending > 0) {
        if (!to.is_open()) {
          failed = true;
          break;
        }
        ssize_t m = ::splice(p.r, nullptr, to.native_handle(), nullptr, pending,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (m > 0) {
          pending -= static_cast<size_t>(m);
          count(static_cast<size_t>(m));
          continue;
        }
        if (m < 0 && (errno == EAGAIN || errno == EINTR)) {
          auto [wec] = co_await to.async_wait(tcp::socket::wait_write, kTuple);
          if (wec) {
            failed = true;
            break;
          }
          continue;
        }
        failed = true;
        break;
      }
      if (failed) {
        clean = false;
        break;
      }
    }
  }
  boost::system::error_code ignored;
  if (clean) {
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
  co_await (Pump(client, remote, [&c](size_t n) { c.AddUpload(n); }) &&
            Pump(remote, client, [&c](size_t n) { c.AddDownload(n); }));
}

}  // namespace minicore
