/*
 * Gives each store test a throwaway directory with an open store, and ways to look at the result
 * from outside the store. SetUp builds the configuration once and Reopen opens the store from it,
 * so a restart within a test keeps the same file, key and clock. Sql uses a connection of its own
 * and therefore sees committed data only, while RunProgram starts a real process and collects its
 * exit status and output.
 */
#include "fixture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/text.h"

extern char** environ;

namespace storetest {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "storetest-XXXXXX").string();
  // mkdtemp writes the final name into the buffer it is given, so it needs a writable string.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

std::string RandomKey() { return *common::RandomBytes(32); }

config::Config MakeConfig(const std::string& dir, std::string aes_key) {
  config::Config c;
  c.DataDir = dir;
  c.DBPath = (fs::path(dir) / "quenlar.db").string();
  // Two configurations made for one directory without a key get different keys.
  c.AESKey = aes_key.empty() ? RandomKey() : std::move(aes_key);
  return c;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string Sql(const std::string& db_path, const std::string& q) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) {
    ADD_FAILURE() << "open " << db_path;
    // sqlite3_open can hand back a handle even when it fails, and that handle must still be
    // closed.
    sqlite3_close(db);
    return {};
  }
  sqlite3_busy_timeout(db, 5000);
  std::string out;
  char* err = nullptr;
  // Runs once per row. A callback for C cannot capture, so the output string arrives through the
  // void pointer.
  auto cb = [](void* p, int n, char** vals, char**) -> int {
    auto* s = static_cast<std::string*>(p);
    if (!s->empty()) s->push_back('\n');
    for (int i = 0; i < n; ++i) {
      if (i > 0) s->push_back('|');
      *s += vals[i] != nullptr ? vals[i] : "NULL";
    }
    return 0;
  };
  if (sqlite3_exec(db, q.c_str(), cb, &out, &err) != SQLITE_OK) {
    ADD_FAILURE() << "sql " << q << ": " << (err ? err : "?");
    sqlite3_free(err);
  }
  sqlite3_close(db);
  return out;
}

// Output goes to files and not pipes, so a child that prints a lot cannot block. posix_spawn does
// not search PATH, so argv[0] must be a path.
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& scratch_dir) {
  const std::string out_path = (fs::path(scratch_dir) / ".run-out").string();
  const std::string err_path = (fs::path(scratch_dir) / ".run-err").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  RunResult r;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    ADD_FAILURE() << "spawn " << argv[0];
    return r;
  }
  posix_spawn_file_actions_destroy(&fa);
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  // An exit with 1 gives 1; death by signal 9 gives -9.
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -WTERMSIG(ws);
  r.out = ReadFile(out_path);
  r.err = ReadFile(err_path);
  fs::remove(out_path);
  fs::remove(err_path);
  return r;
}

store::OpenOptions FastOptions(const core::Clock* clock) {
  store::OpenOptions o;
  // 4 is the lowest cost bcrypt allows, which keeps each open fast.
  o.bcrypt_cost = 4;
  if (clock != nullptr) o.clock = clock;
  return o;
}

void StoreTest::SetUp() {
  cfg_ = MakeConfig(dir_.path());
  Reopen();
}

void StoreTest::TearDown() {
  if (st_) st_->Close();
}

void StoreTest::Reopen() {
  if (st_) st_->Close();
  // The old store is destroyed before the new one opens the same file.
  st_.reset();
  auto s = store::Store::Open(cfg_, FastOptions(&clock_));
  ASSERT_TRUE(s) << s.error().Text();
  st_ = std::move(*s);
}

}  // namespace storetest
