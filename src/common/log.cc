/*
 * Builds each line under one mutex and passes it to the sink if one is set, else to standard
 * error. The level is a separate atomic that only the informational calls consult; LogLine itself
 * writes at either level.
 */
#include "common/log.h"

#include <unistd.h>

#include <atomic>
#include <ctime>

#include "core/mutex.h"

#include "common/text.h"

namespace common {
namespace {

core::Mutex g_mu;
std::string g_prefix QL_GUARDED_BY(g_mu) = "[quenlar] ";
std::function<void(std::string_view)> g_sink QL_GUARDED_BY(g_mu);
std::atomic<LogLevel> g_level{LogLevel::kInfo};

}  // namespace

void SetLogPrefix(std::string prefix) {
  core::MutexLock lk(g_mu);
  g_prefix = std::move(prefix);
}

void SetLogSink(std::function<void(std::string_view)> sink) {
  core::MutexLock lk(g_mu);
  g_sink = std::move(sink);
}

std::optional<LogLevel> ParseLogLevel(std::string_view text) {
  std::string t = ToLower(TrimSpace(text));
  if (t == "info") return LogLevel::kInfo;
  if (t == "warn" || t == "warning") return LogLevel::kWarn;
  return std::nullopt;
}

void SetLogLevel(LogLevel level) { g_level.store(level, std::memory_order_relaxed); }

// Relaxed order is enough because the level protects no other data; a change may merely be noticed
// a little late.
bool InfoEnabled() { return g_level.load(std::memory_order_relaxed) == LogLevel::kInfo; }

void InfoLine(std::string_view msg) {
  if (InfoEnabled()) LogLine(msg);
}

void LogLine(std::string_view msg) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char ts[32];
  size_t n = strftime(ts, sizeof ts, "%Y/%m/%d %H:%M:%S ", &tm);
  core::MutexLock lk(g_mu);
  std::string line;
  line.reserve(n + g_prefix.size() + msg.size() + 1);
  line.append(ts, n).append(g_prefix).append(msg);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  if (g_sink) {
    // The sink runs with g_mu held, so it must not log or call the prefix and sink setters itself.
    g_sink(line);
    return;
  }
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // write may accept only part of the line; the loop continues from there, still under the lock,
    // so lines from other threads cannot slip in between.
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace common
