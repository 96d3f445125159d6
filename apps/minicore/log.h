// Log lines in the core's own format on standard output:
//   time="2025-06-01T10:00:00Z" level=info msg="..."
// Thread-safe; tests may silence it. Used by every minicore file.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace minicore {

enum class LogLevel { kDebug, kInfo, kWarning, kError, kFatal, kSilent };

void SetLogLevel(LogLevel min);
LogLevel ParseLogLevel(std::string_view s);  // unknown texts give kInfo
void LogLine(LogLevel level, std::string_view msg);

template <class... Args>
void Logf(LogLevel level, fmt::format_string<Args...> f, Args&&... args) {
  LogLine(level, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace minicore
