// Decides a connection's route class from the rules a configuration gave the
// core, for connections the core never listed (too short for its snapshots).
// Built from the generator's RoutePlan, the lists the core's files are
// written from, and matched with the core's own host semantics (hostmatch).
// Where the answer depends on what only the core knows (its DNS, a sniffed
// name, a rule type this does not model), the decision is "unattributed",
// never a guess. Immutable once compiled; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mihomo/generator.h"

namespace mihomo {

class RouteDecider {
 public:
  // Never fails: a line this cannot read counts as one that may match
  // anything, so it only ever makes decisions "unattributed".
  static std::shared_ptr<const RouteDecider> Compile(const RoutePlan& plan);

  struct Conn {
    std::string_view port;  // "port-NNNN"
    std::string_view host;  // the name or the address the client asked for
    uint16_t dst_port = 0;
    // The target sent bytes back: a rejected connection never gets any, so
    // REJECT rules cannot have been the ones that matched.
    bool answered = false;
  };
  // An index into model::AllRoutes; the "unattributed" one when the rules
  // leave the route open.
  size_t Decide(const Conn& c) const;

  struct Node;  // a compiled rule condition
  struct Line {
    std::shared_ptr<const Node> cond;
    size_t route = 0;  // the target's route class (plain lines)
    int sub = -1;      // SUB-RULE: index of the sub-rule set
  };
  struct Provider;

  ~RouteDecider();

 private:
  RouteDecider() = default;
  std::vector<Line> top_;
  std::vector<std::vector<Line>> sets_;
  std::vector<std::unique_ptr<Provider>> providers_;
  bool edge_ = true;
  std::vector<uint16_t> sniffPorts_;
  friend struct DeciderBuild;
};

}  // namespace mihomo
