#include "log.h"

#include <unistd.h>

#include <string>

namespace updater {

void logLine(std::string_view msg) {
  std::string line = "[quenlar-updater] ";
  line += msg;
  line += '\n';
  // One write per line so lines never interleave.
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

}  // namespace updater
