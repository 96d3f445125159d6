// The byte relay between a client and its outbound socket: both directions
// at once, half-close on end of stream, splice through a pipe (buffers when no
// pipe can be had). Runs on the event-loop thread inside the session.
#pragma once

#include "net_util.h"
#include "tracker.h"

namespace minicore {

// Returns when both directions have ended. Upload is client -> remote.
Task<void> Relay(tcp::socket& client, tcp::socket& remote, TrackedConn& counters);

}  // namespace minicore
