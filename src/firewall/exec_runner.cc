// ExecRunner: nft on the service's common process runner, its standard input
// fed from a string and its standard output and error captured together.
#include <fmt/format.h>

#include "common/subprocess.h"
#include "common/text.h"
#include "firewall/firewall.h"

namespace firewall {

// Runs nft through common::Run and turns each way it can go wrong into one error text: an error
// from the run itself, a deadline, a cancel or a failing exit status. Success hands back the
// captured output.
core::Result<std::string> ExecRunner::Run(const core::Context& ctx, const std::string& stdin_text,
                                          const std::vector<std::string>& args) {
  common::Command command;
  command.program = Binary.empty() ? "nft" : Binary;
  command.args = args;
  command.input = stdin_text;
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  // Gives "nft -f -: cause: output", so the caller sees what nft said about the script.
  auto failed = [&](const std::string& cause, const std::string& output) {
    return core::Fail(core::Errorf("{} {}: {}: {}", command.program, joined, cause,
                                   common::TrimSpace(output)));
  };
  auto ran = common::Run(command, ctx);
  if (!ran) return failed(ran.error().Text(), "");
  // A child ended by the context is reported as such before its exit status is looked at.
  switch (ran->end) {
    case common::Ran::End::kDeadline:
      return failed("context deadline exceeded", ran->output);
    case common::Ran::End::kCanceled:
      return failed("context canceled", ran->output);
    case common::Ran::End::kExited:
      break;
  }
  if (!ran->Succeeded()) return failed(common::WaitText(ran->status), ran->output);
  return std::move(ran->output);
}

}  // namespace firewall
