// minicore: a small proxy core that speaks the command line, configuration
// subset and controller API of mihomo 1.19 that the service uses.
//   minicore -t [-d DIR] -f FILE   check a configuration
//   minicore -d DIR -f FILE        run
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "common/flags.h"
#include "config.h"
#include "controller.h"
#include "core.h"
#include "log.h"
#include "net_util.h"
#include "rules.h"

namespace fs = std::filesystem;
using namespace minicore;

namespace {

std::string absolutePath(const std::string& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return (ec ? fs::path(p) : a).lexically_normal().string();
}

// Checks everything except provider files, which are read only when running.
int checkOnly(const CoreOptions& o) {
  auto cfg = LoadConfigFile(o.config_path);
  core::Result<void> res;
  if (!cfg) {
    res = core::Fail(cfg.error());
  } else {
    RouterOptions ro;
    ro.home_dir = o.home_dir;
    ro.load_providers = false;
    auto r = Router::Build(*cfg, ro);
    if (!r) res = core::Fail(r.error());
  }
  if (!res) {
    Logf(LogLevel::kError, "{}", res.error().Text());
    std::printf("configuration file %s test failed\n", o.config_path.c_str());
    return 1;
  }
  std::printf("configuration file %s test is successful\n", o.config_path.c_str());
  return 0;
}

int runCore(const CoreOptions& o) {
  // splice() into a socket whose peer has gone raises SIGPIPE (it has no
  // MSG_NOSIGNAL); a client that disappears mid-transfer must cost only its
  // own connection, as it does in the real core, not the whole process.
  signal(SIGPIPE, SIG_IGN);
  uint64_t files = RaiseOpenFileLimit();
  auto cfg = LoadConfigFile(o.config_path);
  if (!cfg) {
    Logf(LogLevel::kFatal, "Parse config error: {}", cfg.error().Text());
    return 1;
  }
  boost::asio::io_context ioc(1);
  Core core(ioc, o);
  std::shared_ptr<Controller> ctl;
  auto start_controller = [&](const Config& c) {
    if (c.external_controller.empty()) return;
    auto r = StartController(core, c.external_controller, c.secret);
    // As with the real core, a controller that cannot bind is only logged.
    if (!r) {
      Logf(LogLevel::kError, "External controller listen error: {}", r.error().Text());
      return;
    }
    ctl = *r;
    Logf(LogLevel::kInfo, "RESTful API listening at: {}", c.external_controller);
  };
  start_controller(*cfg);
  if (auto r = core.Apply(*cfg); !r) {
    Logf(LogLevel::kFatal, "Parse config error: {}", r.error().Text());
    return 1;
  }
  Logf(LogLevel::kInfo, "minicore {} started, open-file limit {}", kVersion, files);

  boost::asio::signal_set sigs(ioc, SIGINT, SIGTERM, SIGHUP);
  std::function<void(const boost::system::error_code&, int)> on_signal =
      [&](const boost::system::error_code& ec, int sig) {
        if (ec) return;
        if (sig != SIGHUP) {
          ioc.stop();
          return;
        }
        // SIGHUP: re-read the file, controller address and secret included.
        auto next = LoadConfigFile(o.config_path);
        if (!next) {
          Logf(LogLevel::kError, "Parse config error: {}", next.error().Text());
        } else if (auto r = core.Apply(*next); !r) {
          Logf(LogLevel::kError, "Parse config error: {}", r.error().Text());
        } else {
          const Config& cur = *next;
          if (ctl) StopController(*ctl);
          ctl.reset();
          start_controller(cur);
        }
        sigs.async_wait(on_signal);
      };
  sigs.async_wait(on_signal);
  ioc.run();
  Logf(LogLevel::kWarning, "received signal, shutting down");
  // Open relays need no orderly teardown: the kernel closes their sockets.
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  common::FlagSet fs("minicore");
  std::string dir, file;
  bool test = false, version = false;
  fs.String(&dir, "d", "", "set configuration directory");
  fs.String(&file, "f", "", "specify configuration file");
  fs.Bool(&test, "t", false, "test configuration and exit");
  fs.Bool(&version, "v", false, "show current version of minicore");
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (fs.Parse(args)) {
    case common::FlagSet::Outcome::kHelp:
      std::fputs(fs.Usage().c_str(), stderr);
      return 0;
    case common::FlagSet::Outcome::kError:
      std::fprintf(stderr, "%s\n%s", fs.ErrorText().c_str(), fs.Usage().c_str());
      return 2;
    default:
      break;
  }
  if (version) {
    std::printf("Mihomo Meta %s linux (minicore)\n", kVersion);
    return 0;
  }
  CoreOptions o;
  if (!dir.empty()) {
    o.home_dir = absolutePath(dir);
  } else {
    const char* home = std::getenv("HOME");
    o.home_dir = absolutePath((home && *home ? fs::path(home) : fs::current_path()) / ".config" / "mihomo");
  }
  o.config_path = file.empty() ? (fs::path(o.home_dir) / "config.yaml").string() : absolutePath(file);
  return test ? checkOnly(o) : runCore(o);
}
