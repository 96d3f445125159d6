// WithDeadline: one asynchronous operation raced against a timer, for the
// edge's handshakes where every read, write, lookup and connect must finish
// before one shared deadline. Include only from src/edge/*.cc (Asio).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace edge {

namespace detail {

// The operation's own results out of the group's (order, op results..., timer ec).
template <class Tuple, size_t... I>
auto OpResults(Tuple&& t, std::index_sequence<I...>) {
  return std::make_tuple(std::get<1 + I>(std::forward<Tuple>(t))...);
}

}  // namespace detail

// Runs `op` (an Asio operation started with asio::deferred) until it
// completes or `deadline` expires, whichever is first; the loser is
// cancelled. Returns the operation's completion values (error code first), or
// nullopt when the deadline won. The timer is only waited on, never re-armed,
// so a sequence of calls shares one deadline.
template <class Op>
auto WithDeadline(boost::asio::steady_timer& deadline, Op op) {
  namespace asio = boost::asio;
  namespace ex = asio::experimental;
  using Group = decltype(ex::make_parallel_group(std::move(op), deadline.async_wait(asio::deferred))
                             .async_wait(ex::wait_for_one(), asio::use_awaitable));
  using All = typename Group::value_type;  // tuple<order, op values..., timer ec>
  constexpr size_t kOpValues = std::tuple_size_v<All> - 2;
  using Values = decltype(detail::OpResults(std::declval<All>(), std::make_index_sequence<kOpValues>()));
  return [](asio::steady_timer& timer, Op o) -> asio::awaitable<std::optional<Values>> {
    All all = co_await ex::make_parallel_group(std::move(o), timer.async_wait(asio::deferred))
                  .async_wait(ex::wait_for_one(), asio::use_awaitable);
    if (std::get<0>(all)[0] != 0) co_return std::nullopt;
    co_return detail::OpResults(std::move(all), std::make_index_sequence<kOpValues>());
  }(deadline, std::move(op));
}

}  // namespace edge
