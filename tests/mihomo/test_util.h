// Helpers shared by the core-control tests: log capture and small
// executable scripts. Ports, polling and temporary directories come from the
// shared test helpers, included here for every test of this directory.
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
#include "support/test_support.h"

namespace mihomo_test {

inline void WriteFile(const std::string& path, const std::string& text, int mode = 0644) {
  std::ofstream(path) << text;
  chmod(path.c_str(), static_cast<mode_t>(mode));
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

}  // namespace mihomo_test
