// Shared helpers for the store tests: a temporary data directory, a Config
// pointing into it, a store opened with a cheap bcrypt cost and a settable
// clock, raw SQL access and running programs with captured output.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/fake_clock.h"
#include "store/store.h"

namespace storetest {

namespace fs = std::filesystem;

// A fresh directory under the system's temp dir, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

config::Config MakeConfig(const std::string& dir, std::string aes_key = "");
std::string RandomKey();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

// Runs SQL on a separate connection (the test's view of the file). Rows are
// joined by '\n', columns by '|'.
std::string Sql(const std::string& db_path, const std::string& sql);

struct RunResult {
  int status = -1;  // exit status, or -signal
  std::string out;
  std::string err;
};
// Runs a program with the arguments; stdin is /dev/null.
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& scratch_dir);

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // (Re)opens the store on the same directory.
  void Reopen();
  std::string sql(const std::string& q) { return Sql(cfg_.DBPath, q); }

  TempDir dir_;
  config::Config cfg_;
  // Every stored time stamp comes from here.
  core::FakeClock clock_{common::SysTime(std::chrono::seconds(1'800'000'000))};
  std::unique_ptr<store::Store> st_;
};

store::OpenOptions FastOptions(const core::Clock* clock = nullptr);

}  // namespace storetest
