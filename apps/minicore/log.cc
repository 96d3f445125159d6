#include "log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "common/text.h"

namespace minicore {
namespace {
std::atomic<LogLevel> g_min{LogLevel::kInfo};

const char* levelName(LogLevel l) {
  switch (l) {
    case LogLevel::kDebug: return "debug";
    case LogLevel::kInfo: return "info";
    case LogLevel::kWarning: return "warning";
    case LogLevel::kError: return "error";
    case LogLevel::kFatal: return "fatal";
    default: return "info";
  }
}
}  // namespace

void SetLogLevel(LogLevel min) { g_min = min; }

LogLevel ParseLogLevel(std::string_view s) {
  if (s == "debug") return LogLevel::kDebug;
  if (s == "warning") return LogLevel::kWarning;
  if (s == "error") return LogLevel::kError;
  if (s == "silent") return LogLevel::kSilent;
  return LogLevel::kInfo;
}

void LogLine(LogLevel level, std::string_view msg) {
  // Fatal lines always show: they explain a non-zero exit.
  if (level < g_min.load() && level != LogLevel::kFatal) return;
  std::string line = "time=\"" + common::FormatRFC3339Nano(std::chrono::system_clock::now()) +
                     "\" level=" + levelName(level) + " msg=" + common::Quote(msg) + "\n";
  // One write per line keeps lines whole when threads log at once.
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

}  // namespace minicore
