// Helpers shared by the core-control tests: temporary directories, log
// capture, small executable scripts and polling with a bound.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"

namespace mihomo_test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mihomo-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& text, int mode = 0644) {
  std::ofstream(path) << text;
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Captures log lines for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    common::SetLogSink([this](std::string_view l) {
      std::lock_guard lk(mu_);
      if (l.ends_with('\n')) l.remove_suffix(1);
      lines_.emplace_back(l);
    });
  }
  ~LogCapture() { common::SetLogSink(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::vector<std::string> Matching(const std::string& needle) {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Polls `cond` every 10 ms for at most `limit`.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace mihomo_test
