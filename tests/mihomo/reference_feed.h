// The earlier Boost.JSON decoder of /connections messages, for differential
// tests only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "mihomo/feedmsg.h"
#include "model/model.h"

namespace mihomo_test {

// One connection of a feed message with owned texts: what tests build
// frames from and what the reference decoder gives.
struct ConnMeta {
  std::string Host;
  std::string SniffHost;
  std::string InboundUser;
  std::string InboundName;
  std::string DestinationIP;
  uint16_t SourcePort = 0;  // 0 when not given
};

struct ConnRaw {
  std::string ID;
  int64_t Upload = 0;
  int64_t Download = 0;
  std::vector<std::string> Chains;
  std::string Rule;
  std::string RulePayload;
  ConnMeta Metadata;
};

core::Result<std::vector<ConnRaw>> ReferenceParseConnectionsMsg(std::string_view text);

// The frame the feed's decoder gives for these connections (`At` left 0).
model::ConnSnapshot ToFrame(const std::vector<ConnRaw>& conns, mihomo::PortAttribution attribution);

}  // namespace mihomo_test
