/*
 * Wraps Asio socket calls so that socket failures come back as core::Result values instead of
 * exceptions, with NetError putting the operation's name before the system message. ReadMore
 * appends to a buffer the caller owns, and ReadMoreFor races that same read against a timer. The
 * rest raises the process's descriptor limit and prints addresses.
 */
#include "net_util.h"

#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace minicore {

using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

core::Error NetError(std::string_view what, const boost::system::error_code& ec) {
  return core::Errorf("{}: {}", what, ec.message());
}

Task<core::Result<size_t>> ReadMore(tcp::socket& s, std::string& buf, size_t max) {
  size_t old = buf.size();
  // Grows first, then trims to what arrived: with 10 bytes held, max 4096 and 100 new bytes, the
  // size goes 10, 4106, 110. On failure n is 0, so the old content stays.
  buf.resize(old + max);
  auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data() + old, max), kTuple);
  buf.resize(old + n);
  if (ec) co_return core::Fail(NetError("read", ec));
  co_return n;
}

Task<core::Result<void>> WriteAll(tcp::socket& s, std::string_view data) {
  if (data.empty()) co_return core::Result<void>{};
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data.data(), data.size()), kTuple);
  if (ec) co_return core::Fail(NetError("write", ec));
  co_return core::Result<void>{};
}

Task<core::Result<size_t>> ReadMoreFor(tcp::socket& s, std::string& buf,
                                       std::chrono::milliseconds wait) {
  asio::steady_timer t(co_await asio::this_coro::executor, wait);
  // A failed read is still a value, so it ends the race with index 0 and its error reaches the
  // caller.
  auto r = co_await (ReadMore(s, buf) || t.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return size_t{0};
}

uint64_t RaiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    // Read back because setrlimit may fail and leave the old limit in force.
    getrlimit(RLIMIT_NOFILE, &rl);
  }
  return rl.rlim_cur;
}

std::string AddrText(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

}  // namespace minicore
