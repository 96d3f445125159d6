// The service's entry point: command line, configuration, then the start
// sequence. Runs on the main thread; owns every component it creates.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "config/config.h"
#include "maintenance.h"
#include "store/store.h"

int main(int argc, char** argv) {
  // An old installer's hand-over argument: leave at once, touching nothing.
  if (argc > 1 && std::string(argv[1]) == "--apply-windows-update") return 1;

  common::SetLogPrefix("[quenlar] ");

  std::vector<std::string> args(argv + 1, argv + argc);
  std::string usage;
  auto parsed = config::ParseCommandLine(args, usage);
  if (!parsed.ok) {
    std::fputs(usage.c_str(), stderr);
    return parsed.exit_code;
  }

  auto cfg = config::Load(parsed.cmd.options);
  if (!cfg) {
    common::Logf("config: {}", cfg.error().Text());
    return 1;
  }
  common::Logf("data dir: {}", cfg->DataDir);

  auto opened = store::Store::Open(*cfg);
  if (!opened) {
    common::Logf("store: {}", opened.error().Text());
    return 1;
  }
  std::unique_ptr<store::Store> st = std::move(*opened);

  if (auto code = quenlar::RunMaintenance(*st, *cfg, parsed.cmd.maintenance, stdout)) {
    st->Close();
    return *code;
  }

  st->Close();
  return 0;
}
