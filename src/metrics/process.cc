// The standard process figures from /proc/self: CPU time and start time from
// "stat" (in clock ticks since boot; boot time from /proc/stat), memory from
// "stat" as well, descriptors by listing "fd", the limit from getrlimit.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/exposition.h"

namespace metrics {
namespace {

std::string readFile(const char* path) {
  std::ifstream f(path);
  if (!f) return {};
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

double bootTimeSeconds() {
  std::string stat = readFile("/proc/stat");
  auto p = stat.find("\nbtime ");
  if (p == std::string::npos) return -1;
  return std::strtod(stat.c_str() + p + 7, nullptr);
}

}  // namespace

ProcessStats ReadProcessStats() {
  ProcessStats s;
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  std::string stat = readFile("/proc/self/stat");
  // The command name is in parentheses and may hold blanks: fields are
  // counted from the last ')'.
  if (auto close = stat.rfind(')'); close != std::string::npos && ticks > 0) {
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    // Fields 3.. : state(3) ... utime(14) stime(15) ... num_threads(20)
    // starttime(22) vsize(23) rss(24).
    std::vector<std::string> f;
    while (in >> field && f.size() < 22) f.push_back(field);
    if (f.size() >= 22) {
      const double utime = std::strtod(f[11].c_str(), nullptr);
      const double stime = std::strtod(f[12].c_str(), nullptr);
      s.cpu_seconds = (utime + stime) / static_cast<double>(ticks);
      s.threads = std::strtoll(f[17].c_str(), nullptr, 10);
      if (double boot = bootTimeSeconds(); boot >= 0) {
        s.start_time_seconds = boot + std::strtod(f[19].c_str(), nullptr) / static_cast<double>(ticks);
      }
      s.virtual_bytes = std::strtoll(f[20].c_str(), nullptr, 10);
      s.resident_bytes = std::strtoll(f[21].c_str(), nullptr, 10) * page;
    }
  }
  if (DIR* d = opendir("/proc/self/fd")) {
    int64_t n = 0;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    s.open_fds = n - 1;  // the directory listing's own descriptor
  }
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    s.max_fds = rl.rlim_cur == RLIM_INFINITY ? -1 : static_cast<int64_t>(rl.rlim_cur);
  }
  return s;
}

}  // namespace metrics
