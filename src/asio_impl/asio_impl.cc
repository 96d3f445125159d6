// Compiled once: the bodies of Asio, Asio SSL and Beast. Everything else includes
// only their declarations (separate compilation, see CMakeLists.txt).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
