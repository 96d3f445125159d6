// The process runner against real programs from the base system (sh, cat).
#include "common/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

common::Command sh(std::string script) {
  common::Command c;
  c.program = "sh";
  c.args = {"-c", std::move(script)};
  return c;
}

core::Context soon(std::chrono::milliseconds d = 10s) { return core::Context::WithTimeout(d); }

TEST(CommonSubprocess, InputOutputAndStatus) {
  // Input larger than a pipe's buffer, so it is written while the output is read.
  common::Command cat = sh("cat; echo err >&2; exit 3");
  cat.input.assign(300 * 1024, 'x');
  auto ran = common::Run(cat, soon());
  ASSERT_TRUE(ran.has_value()) << ran.error().Text();
  EXPECT_EQ(ran->output.size(), cat.input.size() + 4);
  EXPECT_TRUE(ran->output.ends_with("err\n"));
  EXPECT_EQ(ran->end, common::Ran::End::kExited);
  EXPECT_FALSE(ran->Succeeded());
  EXPECT_EQ(common::WaitText(ran->status), "exit status 3");

  // A child that exits without reading its input must not take the
  // service down with SIGPIPE.
  common::Command early = sh("exit 0");
  early.input.assign(1 << 20, 'y');
  auto quick = common::Run(early, soon());
  ASSERT_TRUE(quick.has_value());
  EXPECT_TRUE(quick->Succeeded());
}

TEST(CommonSubprocess, DeadlineAndStopKillTheGroup) {
  // The grandchild holds the output pipe; the deadline must end both.
  auto before = std::chrono::steady_clock::now();
  auto ran = common::Run(sh("sleep 30 & echo started; wait"), soon(300ms));
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->end, common::Ran::End::kDeadline);
  EXPECT_EQ(ran->output, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);

  std::stop_source stop;
  stop.request_stop();
  auto cancelled = common::Run(sh("sleep 30"), core::Context::WithTimeout(10s, stop.get_token()));
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->end, common::Ran::End::kCanceled);
  EXPECT_FALSE(cancelled->Succeeded());
}

TEST(CommonSubprocess, ExitedChildDoesNotWaitForItsGrandchildrensOutput) {
  // The command ends at once, leaving a background process with the pipe.
  auto before = std::chrono::steady_clock::now();
  auto ran = common::Run(sh("(sleep 5) & echo done"), soon(20s));
  ASSERT_TRUE(ran.has_value());
  EXPECT_TRUE(ran->Succeeded());
  EXPECT_EQ(ran->output, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST(CommonSubprocess, StartFailures) {
  struct Case {
    common::Command command;
    const char* want;
  } cases[] = {
      {{.program = "no-such-program-here"},
       "exec: \"no-such-program-here\": executable file not found in $PATH"},
      {{.program = "/nonexistent/prog"}, "fork/exec /nonexistent/prog: No such file or directory"},
      {{.program = "sh", .args = {"-c", "true"}, .dir = "/nonexistent-dir"},
       "chdir /nonexistent-dir: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto ran = common::Run(c.command, soon());
    ASSERT_FALSE(ran.has_value()) << c.want;
    EXPECT_EQ(ran.error().Text(), c.want);
    auto spawned = common::Spawn(c.command);
    ASSERT_FALSE(spawned.has_value()) << c.want;
    EXPECT_EQ(spawned.error().Text(), c.want);
  }
}

TEST(CommonSubprocess, ChildInheritsNothingButItsOwn) {
  // A descriptor opened without O_CLOEXEC, and an environment entry the
  // caller drops.
  // Numbered well above what ls opens for the directory it lists.
  int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  int fd = ::fcntl(opened, F_DUPFD, 100);  // F_DUPFD leaves O_CLOEXEC off
  ::close(opened);
  ASSERT_GE(fd, 100);
  ::setenv("QUENLAR_SUBPROCESS_DROP", "secret", 1);
  ::setenv("QUENLAR_SUBPROCESS_KEEP", "kept", 1);
  common::Command c = sh("ls /proc/self/fd | sort -n | tr '\\n' ' '; echo; "
                         "echo ${QUENLAR_SUBPROCESS_DROP:-gone} $QUENLAR_SUBPROCESS_KEEP; "
                         "set -- $(cat /proc/$$/stat); [ \"$5\" = $$ ] && echo leader");
  c.drop_env = {"QUENLAR_SUBPROCESS_DROP="};
  auto ran = common::Run(c, soon());
  ::close(fd);
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->output.substr(0, ran->output.find('\n')).find(" " + std::to_string(fd) + " "),
            std::string::npos)
      << ran->output;
  EXPECT_NE(ran->output.find("gone kept\n"), std::string::npos) << ran->output;
  EXPECT_NE(ran->output.find("leader\n"), std::string::npos) << ran->output;
}

TEST(CommonSubprocess, SpawnedChildIsSignalledAndReaped) {
  auto child = common::Spawn(sh("exec sleep 30"));
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  EXPECT_FALSE((*child)->Ended());
  ASSERT_TRUE((*child)->Signal(SIGTERM).has_value());
  EXPECT_EQ(common::WaitText((*child)->Wait()), "signal: terminated");
  EXPECT_TRUE((*child)->Ended());
  EXPECT_FALSE((*child)->Signal(SIGTERM).has_value());
}

// A child started under another group has that group as its only one, and
// still dies with the thread that started it (a change of group clears the
// parent-death signal, so the order matters).
TEST(CommonSubprocess, ChildUnderAGroupOfItsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change the child's group";
  common::Command id = sh("id -g; id -G");
  id.gid = 47101;
  auto ran = common::Run(id, soon());
  ASSERT_TRUE(ran.has_value()) << ran.error().Text();
  EXPECT_EQ(ran->output, "47101\n47101\n");

  common::Command sleeper = sh("exec sleep 30");
  sleeper.gid = 47101;
  sleeper.parent_death_signal = SIGKILL;
  std::shared_ptr<common::Child> child;
  std::thread([&] {
    auto c = common::Spawn(sleeper);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    child = *c;
  }).join();
  ASSERT_TRUE(child);
  EXPECT_EQ(common::WaitText(child->Wait()), "signal: killed");
}

}  // namespace
