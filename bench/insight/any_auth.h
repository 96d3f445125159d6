// A contracts::Auth for load tools that admits every session token as "admin", so
// benchmarks measure the routes and not bcrypt.
#pragma once

#include <optional>
#include <string>

#include "contracts/contracts.h"

namespace bench {

class AnyAuth : public contracts::Auth {
 public:
  core::Result<std::string> Login(const std::string&, const std::string&,
                                  const std::string&) override {
    return std::string("t");
  }
  std::optional<std::string> Validate(const std::string&) override { return "admin"; }
  void Logout(const std::string&) override {}
  core::Result<void> ChangePassword(const std::string&, const std::string&, const std::string&,
                                    const std::string&) override {
    return {};
  }
};

}  // namespace bench
