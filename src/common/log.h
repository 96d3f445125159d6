// The process-wide logger: one line per call on standard error,
// "YYYY/MM/DD HH:MM:SS [quenlar] message". Thread-safe; each line is one write.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace common {

// Sets the prefix written after the time ("[quenlar] " by default).
void SetLogPrefix(std::string prefix);
// Replaces the destination of finished lines (tests); nullptr restores stderr.
void SetLogSink(std::function<void(std::string_view line)> sink);

void LogLine(std::string_view msg);

// How much is logged. Informational lines (listeners opened, reloads, logins,
// access lines) go at kInfo; problems (failures, refusals, lockouts) always.
enum class LogLevel { kInfo, kWarn };
// "info" or "warn" ("warning" too), any case; empty when unknown.
std::optional<LogLevel> ParseLogLevel(std::string_view text);
void SetLogLevel(LogLevel level);
bool InfoEnabled();

// A line that only matters while everything works; dropped at kWarn.
void InfoLine(std::string_view msg);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void Infof(fmt::format_string<Args...> f, Args&&... args) {
  if (InfoEnabled()) LogLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace common
