// Crash safety and cross-process contention, with real child processes.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/text.h"
#include "fixture.h"

// Checks that stored data survives abrupt process death, a competing process and many threads. The
// crash test spawns a writer, reads its batch numbers through a pipe, kills it, reopens the store
// and compares the row counts with what was acknowledged. The lock test holds a raw SQLite
// transaction open while the real program tries to write. The last test shares one store between
// threads and checks the totals after joining them.
extern char** environ;

namespace storetest {
namespace {

using namespace std::chrono_literals;

// Kills the writer with SIGKILL while it streams batches, three times over:
// the file must stay intact and hold whole batches only.
TEST(StoreCrash, KillDuringBatchesKeepsWholeBatches) {
  TempDir dir;
  const std::string key = RandomKey();
  auto cfg = MakeConfig(dir.path(), key);
  { ASSERT_TRUE(store::Store::Open(cfg, FastOptions())); }  // seed once

  const std::string exe = std::string(QUENLAR_BIN_DIR) + "/store_batch_writer";
  const std::string hex = common::HexEncode(key);
  // The number of batches known to be in the file. It carries over between rounds because each
  // writer adds to the same rows.
  int acked_total = 0;
  for (int round = 0; round < 3; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    char* args[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(dir.path().c_str()),
                    const_cast<char*>(hex.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, args, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its copy of the write end, or fgets would never see end of file if the
    // writer died early.
    close(fds[1]);

    // Wait for a few acknowledged batches, then kill without warning a
    // moment later, while the next batch is being written.
    FILE* in = fdopen(fds[0], "r");
    int acked = 0;
    char line[64];
    while (acked < 3 + round * 2 && fgets(line, sizeof line, in) != nullptr) acked = std::atoi(line);
    // Rounds wait for 3, 5 and 7 batches and then 1000, 2500 and 4000 microseconds, so the kill
    // lands at different points.
    std::this_thread::sleep_for(std::chrono::microseconds(1000 + 1500 * round));
    kill(pid, SIGKILL);
    int ws = 0;
    // Waiting ensures the process is gone, and its file locks with it, before the store is
    // reopened.
    waitpid(pid, &ws, 0);
    fclose(in);
    ASSERT_TRUE(WIFSIGNALED(ws)) << "writer ended early with status " << WEXITSTATUS(ws);
    acked_total += acked;

    auto reopened = store::Store::Open(cfg, FastOptions());
    ASSERT_TRUE(reopened) << reopened.error().Text();
    (*reopened)->Close();
    EXPECT_EQ(Sql(cfg.DBPath, "PRAGMA integrity_check"), "ok");
    const std::string stats =
        Sql(cfg.DBPath, "SELECT COUNT(*), MIN(up_bytes), MAX(up_bytes), MIN(down_bytes) FROM stats_route");
    auto parts = common::Split(stats, '|');
    ASSERT_EQ(parts.size(), 4u) << stats;
    EXPECT_EQ(parts[0], "2000");
    // A batch adds 1 to both byte counters of every row, so the minimum and maximum must agree.
    EXPECT_EQ(parts[1], parts[2]) << "a partial batch survived: " << stats;
    EXPECT_EQ(parts[1], parts[3]);
    EXPECT_GE(std::stoi(parts[1]), acked_total) << "an acknowledged batch was lost";
    // The file may hold batches committed but not yet read from the pipe, so the next round starts
    // from the stored count.
    acked_total = std::stoi(parts[1]);
  }
}

// A maintenance command run while another connection holds the write lock
// waits for it instead of failing at once.
TEST(StoreBusy, MaintenanceWaitsForRunningWriter) {
  TempDir dir;
  const std::string bin = std::string(QUENLAR_BIN_DIR) + "/quenlar";
  // This first run creates the database, so the raw connection below finds its settings table.
  auto init = RunProgram({bin, "-data", dir.path(), "-whitelist-list"}, dir.path());
  ASSERT_EQ(init.status, 0) << init.err;

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() + "/quenlar.db").c_str(), &db), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, before the child starts.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE; INSERT INTO settings VALUES('held','1')", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  RunResult res;
  // RunProgram blocks until the child exits, so it needs its own thread while this one holds the
  // lock. res may be read only after the join.
  std::thread child([&] {
    res = RunProgram({bin, "-data", dir.path(), "-whitelist-add", "203.0.113.5"}, dir.path());
  });
  std::this_thread::sleep_for(700ms);
  ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  child.join();
  sqlite3_close(db);
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_THAT(res.out, ::testing::StartsWith("WHITELIST_ADDED=203.0.113.5\nWHITELIST_ID=ip-"));
  EXPECT_EQ(Sql(dir.path() + "/quenlar.db", "SELECT value FROM settings WHERE key='held'"), "1");
}

}  // namespace
}  // namespace storetest

namespace storetest {
namespace {

// Many threads on one store: every call must succeed and nothing be lost.
TEST_F(StoreTest, ConcurrentCallersShareOneConnection) {
  constexpr int kThreads = 4, kOps = 60;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOps; ++i) {
        bool ok = true;
        // Each thread has its own block of numbers, 20000 to 20059 up to 23000 to 23059, because a
        // duplicate port would be refused.
        ok &= st_->UpsertPort({.PortNumber = 20000 + t * 1000 + i, .Password = "pw"}).has_value();
        ok &= st_->InsertRouteBandwidth({{60000, "direct", 1, 2}}).has_value();
        ok &= st_->AppendAudit({.Action = "t"}).has_value();
        auto ports = st_->ListPorts();
        ok &= ports.has_value() && !ports->empty() && ports->front().Password == "pw";
        ok &= st_->ListProfiles().has_value();
        if (!ok) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(st_->ListPorts()->size(), size_t{kThreads * kOps});
  EXPECT_EQ(sql("SELECT up_bytes, down_bytes FROM stats_route"),
            std::to_string(kThreads * kOps) + "|" + std::to_string(2 * kThreads * kOps));
  // 240 entries exceed the default limit of 200, so a larger one is passed.
  EXPECT_EQ(st_->ListAudit(1000)->size(), size_t{kThreads * kOps});
}

}  // namespace
}  // namespace storetest
