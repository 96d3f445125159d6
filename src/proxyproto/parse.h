// The result of every parser in proxyproto: given the bytes received so far,
// ask for more, report a whole message (its value and how many bytes it
// used), or report that the input can never become valid. Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace proxyproto {

enum class Parse { kNeedMore, kDone, kError };

template <class T>
struct Parsed {
  Parse status = Parse::kNeedMore;
  T value{};
  size_t consumed = 0;  // bytes of the input the message used (kDone only)
  std::string error;    // why the input is invalid (kError only)

  bool done() const { return status == Parse::kDone; }
};

template <class T>
Parsed<T> Done(T value, size_t consumed) {
  return {Parse::kDone, std::move(value), consumed, {}};
}

template <class T>
Parsed<T> Invalid(std::string why) {
  return {Parse::kError, T{}, 0, std::move(why)};
}

}  // namespace proxyproto
