// The core as a child process: the command lines of a run and of a
// configuration check, on the service's common process runner.
#pragma once

#include <string>
#include <vector>

#include "common/subprocess.h"

namespace mihomo {

using common::Child;

// A command that runs the core: `args` in `dir`, without the core's own
// environment settings that would override our command line or widen its
// path checks.
inline common::Command CoreCommand(const std::string& binary, std::vector<std::string> args,
                                   const std::string& dir, int parent_death_signal = 0) {
  common::Command c;
  c.program = binary;
  c.args = std::move(args);
  c.dir = dir;
  c.parent_death_signal = parent_death_signal;
  c.drop_env = {"CLASH_HOME_DIR=", "CLASH_CONFIG_FILE=", "CLASH_OVERRIDE_SECRET=", "SAFE_PATHS=",
                "SKIP_SAFE_PATH_CHECK="};
  return c;
}

}  // namespace mihomo
