// Small Asio helpers shared by minicore's network files: error conversion,
// buffered reads of sans-I/O messages, timeouts, the open-file limit.
// Coroutines run on the core's single event-loop thread.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.h"

namespace minicore {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
template <class T = void>
using Task = asio::awaitable<T>;

// One place that turns Asio error codes into Errors.
core::Error NetError(std::string_view what, const boost::system::error_code& ec);

// Appends what the socket has (at most `max` bytes) to buf.
Task<core::Result<size_t>> ReadMore(tcp::socket& s, std::string& buf, size_t max = 4096);
Task<core::Result<void>> WriteAll(tcp::socket& s, std::string_view data);
// Like ReadMore, but gives up (returning 0 bytes, no error) after `wait`.
Task<core::Result<size_t>> ReadMoreFor(tcp::socket& s, std::string& buf,
                                       std::chrono::milliseconds wait);

// Raises the soft open-file limit to the hard limit; returns the new limit.
uint64_t RaiseOpenFileLimit();

// "1.2.3.4" / "::1" of an endpoint, IPv4-mapped addresses unwrapped.
std::string AddrText(const asio::ip::address& a);

}  // namespace minicore
