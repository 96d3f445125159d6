// The nftables table "inet quenlar" that admits only whitelisted sources to
// the managed proxy ports: builds the ruleset text, loads it atomically,
// removes it and verifies a loaded table. Every nft call goes through a
// Runner so the logic runs without the real command. The Manager keeps no
// state; callers serialise their calls (two overlapping loads each replace
// the whole table).
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace firewall {

// Runs the nft program. On failure the error text embeds nft's own output.
class Runner {
 public:
  virtual ~Runner() = default;
  // The combined standard output and error.
  virtual core::Result<std::string> Run(const core::Context& ctx, const std::string& stdin_text,
                                        const std::vector<std::string>& args) = 0;
};

// The real nft. The child is killed when the context ends (deadline or stop)
// and when the service dies (parent-death signal).
class ExecRunner final : public Runner {
 public:
  explicit ExecRunner(std::string binary = "") : Binary(std::move(binary)) {}
  core::Result<std::string> Run(const core::Context& ctx, const std::string& stdin_text,
                                const std::vector<std::string>& args) override;

  std::string Binary;  // empty: "nft", looked up on PATH
};

struct VerifyResult {
  bool healthy = false;
  std::string drift;  // why not healthy
};

class Manager {
 public:
  // `runner` must outlive the manager.
  explicit Manager(Runner& runner) : runner_(runner) {}

  core::Result<void> Available(const core::Context& ctx);
  // Loads the ruleset for these ports, replacing any earlier table; clears
  // the table when no port is valid.
  core::Result<void> Apply(const core::Context& ctx, const std::vector<int64_t>& ports,
                           const std::vector<std::string>& whitelist);
  core::Result<void> Clear(const core::Context& ctx);
  // Compares the loaded table with the expected ports. Never fails: problems
  // come back as healthy = false with a drift message.
  VerifyResult Verify(const core::Context& ctx, const std::vector<int64_t>& ports,
                      const std::vector<std::string>& whitelist);

 private:
  Runner& runner_;
};

inline constexpr std::string_view kTable = "inet quenlar";

std::string BuildRuleset(const std::vector<int64_t>& ports, const std::vector<std::string>& whitelist);
// Ports 1..65535, no repeats, ascending.
std::vector<int64_t> dedupePorts(const std::vector<int64_t>& ports);
// "{ 8001, 8002 }"
std::string portSetLiteral(const std::vector<int64_t>& ports);
// (IPv4 elements, IPv6 elements), each sorted as text; unparsable texts skipped.
std::pair<std::vector<std::string>, std::vector<std::string>> classifyWhitelist(
    const std::vector<std::string>& whitelist);
// nft refuses a set whose interval elements overlap ("conflicting intervals
// specified"), which would fail the whole load: an address or network that
// another element already covers is left out (CIDR blocks either nest or
// are disjoint, so this removes every overlap). Of two equal ones the first
// stays. Every element must parse as an address or a network.
void dropCovered(std::vector<std::string>& elems);
// Every number 1..65535 on the rest of each line after "tcp dport".
std::set<int64_t> extractDportPorts(std::string_view listing);
// The maximal runs of ASCII digits.
std::vector<std::string> splitNonDigits(std::string_view text);

}  // namespace firewall
