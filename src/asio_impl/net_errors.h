// The network error codes that are part of normal operation, listed once for
// every accept loop (edge listeners, panel server): accept failures that pass
// on their own. Pure; any thread.
#pragma once

#include <boost/system/error_code.hpp>

namespace asio_impl {

// accept() failures after which accepting can succeed again, once
// connections end or memory frees up, or that belonged to one connection
// that died while queued: back off and retry instead of giving the port up
// or reporting it.
bool IsTransientAcceptError(const boost::system::error_code& ec);

}  // namespace asio_impl
