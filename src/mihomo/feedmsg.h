// Decoding of the core's feed messages (/traffic and /connections). Sans-I/O:
// one complete message text in, records out. Any thread; the connection
// decoder keeps one parser per thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "model/model.h"

namespace mihomo {

struct TrafficMsg {
  int64_t Up = 0;
  int64_t Down = 0;
};

// Where a connection's port identity comes from. Native-mode listeners carry
// no verified user (a client may claim any name on a listener without
// users), so there only the listener's name counts.
enum class PortAttribution {
  kUserThenName,  // edge mode: the user the edge relay authenticated as
  kListenerName,  // native mode
};

// The port identity ("port-NNNN") a connection is counted under, or empty:
// the inbound user when it looks like one (edge mode only), else the
// inbound listener's name when it does.
std::string_view PortIdentity(std::string_view inbound_user, std::string_view inbound_name,
                              PortAttribution attribution);

// {"up":N,"down":N}; other keys ignored. Not an object: an error.
core::Result<TrafficMsg> ParseTrafficMsg(std::string_view text);
// How many bytes of a connection list are parsed at a time: the parser's
// working memory follows this, not the message's size.
inline constexpr size_t kConnListWindow = 64 * 1024;

// {"connections":[...]} decoded straight into a frame of the telemetry's
// entries, each with its port identity, their texts in the frame's arena;
// `At` is left to the caller. Null or a missing list is empty. Unknown keys,
// and port fields in either string or number form, are ignored. `readable`
// is how many bytes from text.data() may be read: when it leaves 64 bytes
// beyond the text, a message no larger than `window` is parsed in place. A
// larger one in the core's shape is parsed `window` bytes at a time (up to
// the next connection), anything else whole.
core::Result<model::ConnSnapshot> ParseConnectionEntries(std::string_view text, size_t readable,
                                                         PortAttribution attribution,
                                                         size_t window = kConnListWindow);

}  // namespace mihomo
