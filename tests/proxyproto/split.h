// Feeds a message split at every offset: a parser must ask for more on every
// proper prefix and take exactly the message from the whole plus trailing
// bytes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "proxyproto/parse.h"

namespace proxyproto_test {

inline std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

template <class T>
proxyproto::Parsed<T> WholeOnlyAtEnd(const std::string& msg,
                                     proxyproto::Parsed<T> (*parse)(std::string_view)) {
  for (size_t cut = 0; cut < msg.size(); ++cut) {
    EXPECT_EQ(parse(std::string_view(msg).substr(0, cut)).status, proxyproto::Parse::kNeedMore)
        << "prefix " << cut << " of " << Hex(msg);
  }
  auto r = parse(msg + "TRAILING");
  EXPECT_EQ(r.status, proxyproto::Parse::kDone) << Hex(msg) << " " << r.error;
  EXPECT_EQ(r.consumed, msg.size()) << Hex(msg);
  return r;
}

}  // namespace proxyproto_test
