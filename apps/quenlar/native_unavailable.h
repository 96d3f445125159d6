// The native front end (the core's own listeners behind nftables) is not part
// of this build yet. This stand-in refuses to start and to reconcile, so native
// mode fails closed: the core's data plane never opens without a firewall.
// Owned by the entry point; any thread.
#pragma once

#include "core/contracts.h"

namespace quenlar {

class NativeInboundUnavailable final : public core::Inbound {
 public:
  core::Result<void> Start(const core::Context&) override { return core::Fail(error()); }
  core::Result<void> Reconcile(const std::vector<model::Port>&) override {
    return core::Fail(error());
  }
  core::Result<void> Stop() override { return {}; }

 private:
  static core::Error error() {
    return core::Error("native inbound: the nftables firewall manager is not available in this build");
  }
};

}  // namespace quenlar
