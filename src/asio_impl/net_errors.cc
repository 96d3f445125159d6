#include "asio_impl/net_errors.h"

#include <cerrno>

#include <boost/asio/error.hpp>

namespace asio_impl {

bool IsTransientAcceptError(const boost::system::error_code& ec) {
  namespace e = boost::asio::error;
  // Out of a resource that frees up as connections end.
  if (ec == e::no_descriptors || ec == e::no_buffer_space || ec == e::no_memory) return true;
  if (ec == e::connection_aborted || ec == e::interrupted) return true;
  if (ec.category() == boost::system::system_category()) {
    switch (ec.value()) {
      case ENFILE:  // the system-wide limit, like EMFILE
      // Linux reports network errors already pending on a new connection
      // from accept() itself; they concern that connection only.
      case ENETDOWN: case EPROTO: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
      case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
        return true;
      default:
        break;
    }
  }
  return false;
}

}  // namespace asio_impl
