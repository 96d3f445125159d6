// The build identity compiled into both programs: the version from the
// project's version (the one place it is written), the source commit and the
// build date from the build itself. Constant for the life of the process.
#pragma once

#include <string_view>

namespace update {

std::string_view BuildVersion();  // "1.4.3"
std::string_view BuildCommit();   // short commit, or "unknown" outside a git tree
std::string_view BuildDate();     // RFC 3339, UTC

}  // namespace update
