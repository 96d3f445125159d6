// Shared result type of the edge's sans-I/O protocol parsers: they take the
// bytes received so far and either ask for more, report a parsed message and
// how many bytes it used, or report that the input can never become valid.
// Pure; any thread.
#pragma once

#include <cstddef>

namespace edge {

enum class Parse { kNeedMore, kDone, kError };

struct ParseResult {
  Parse status = Parse::kNeedMore;
  size_t consumed = 0;  // bytes of the input used by the message (kDone only)
};

}  // namespace edge
