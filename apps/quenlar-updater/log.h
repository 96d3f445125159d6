// The updater's log: one line per call on standard error, each beginning
// with "[quenlar-updater] " (the journal adds the time). Thread-safe.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace updater {

void logLine(std::string_view msg);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace updater
