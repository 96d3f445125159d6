// The maintenance commands, run as the real quenlar program against a data directory.
#include "common/bcrypt.h"
#include "fixture.h"
#include "maintenance.h"

namespace storetest {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Each command runs as a process of its own on one directory per test. State passes between
// commands through the files alone, and the tests see it through exit status, output and raw SQL.
class Maintenance : public ::testing::Test {
 protected:
  // Puts the program path and the -data option ahead of the arguments. The captured output files
  // also live in the data directory while the command runs.
  RunResult Q(std::vector<std::string> args) {
    args.insert(args.begin(), {std::string(QUENLAR_BIN_DIR) + "/quenlar", "-data", dir_.path()});
    return RunProgram(args, dir_.path());
  }
  std::string sql(const std::string& q) { return Sql(dir_.file("quenlar.db"), q); }
  // Takes the text between the 13 characters of "WHITELIST_ID=" and the end of that line. Output
  // without the marker gives an empty string.
  std::string id_of(const RunResult& r) {
    auto pos = r.out.find("WHITELIST_ID=");
    if (pos == std::string::npos) return {};
    return r.out.substr(pos + 13, r.out.find('\n', pos) - pos - 13);
  }
  TempDir dir_;
};

TEST_F(Maintenance, ResetPasswordOnNewDirectory) {
  // Also given: a whitelist command, which must not run.
  auto r = Q({"-whitelist-list", "-reset-password", "-whitelist-add", "203.0.113.1"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_THAT(r.out, MatchesRegex("NEW_ADMIN_PASSWORD=[0-9a-f]{16}\n"));
  // "NEW_ADMIN_PASSWORD=" is 19 characters long, and the 16 hex digits follow it.
  const std::string pw = r.out.substr(19, 16);
  EXPECT_EQ(ReadFile(dir_.file("initial-admin-password.txt")), pw);
  EXPECT_TRUE(common::BcryptCheck(sql("SELECT password_hash FROM admin"), pw));
  EXPECT_THAT(r.err, HasSubstr("[quenlar] admin password reset for user \"admin\"; new password "
                               "written to " + dir_.path() + "/initial-admin-password.txt\n"));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM whitelist_ips"), "0");
  // SQLite folds the write-ahead log into the database when the last connection closes, so either
  // no log file or an empty one passes.
  EXPECT_FALSE(fs::exists(dir_.file("quenlar.db-wal")) &&
               fs::file_size(dir_.file("quenlar.db-wal")) > 0)
      << "the database was not closed cleanly";
}

TEST_F(Maintenance, ResetPasswordFileFailureStillPrintsPassword) {
  // A harmless first command creates the installation, so the reset below works on an existing
  // administrator.
  ASSERT_EQ(Q({"-whitelist-list"}).status, 0);
  fs::remove(dir_.file("initial-admin-password.txt"));
  // A directory at this path makes opening it for writing fail whatever rights the test runs with,
  // which file permissions would not do for root.
  fs::create_directory(dir_.file("initial-admin-password.txt"));
  auto r = Q({"-reset-password"});
  // The new hash is already stored when the file write fails, so the command still succeeds and
  // the printed line is the one place that shows the password.
  EXPECT_EQ(r.status, 0);
  ASSERT_THAT(r.out, MatchesRegex("NEW_ADMIN_PASSWORD=[0-9a-f]{16}\n"));
  EXPECT_TRUE(common::BcryptCheck(sql("SELECT password_hash FROM admin"), r.out.substr(19, 16)));
  EXPECT_THAT(r.err, HasSubstr("reset-password: reset write password file: "));
}

TEST_F(Maintenance, WhitelistAddListRemove) {
  auto a1 = Q({"-whitelist-add", "203.0.113.9"});
  // Surrounding spaces are trimmed, and an address already on the list gives back its existing
  // entry. The ID is the same and the note is not applied, as the empty note in the list below
  // shows.
  auto a2 = Q({"-whitelist-add", " 203.0.113.9 ", "-note", "ignored"});
  ASSERT_EQ(a1.status, 0) << a1.err;
  ASSERT_EQ(a2.status, 0) << a2.err;
  EXPECT_THAT(a1.out, MatchesRegex("WHITELIST_ADDED=203\\.0\\.113\\.9\nWHITELIST_ID=ip-[0-9a-f]{12}\n"));
  EXPECT_EQ(a1.out, a2.out);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM whitelist_ips"), "1");

  auto office = Q({"-whitelist-add", "203.0.113.0/24", "-note", "  office "});
  ASSERT_EQ(office.status, 0);
  auto v6 = Q({"-whitelist-add", "2001:db8::1"});
  ASSERT_EQ(v6.status, 0);
  auto list = Q({"-whitelist-list"});
  ASSERT_EQ(list.status, 0);
  // Newest first, the reverse of the order of adding. The note "  office " is stored trimmed.
  EXPECT_EQ(list.out, "WHITELIST\t" + id_of(v6) + "\t2001:db8::1\t\n" +
                          "WHITELIST\t" + id_of(office) + "\t203.0.113.0/24\toffice\n" +
                          "WHITELIST\t" + id_of(a1) + "\t203.0.113.9\t\n");

  // Add wins over remove, which wins over list and the inbound mode.
  auto both = Q({"-whitelist-remove", "203.0.113.9", "-whitelist-add", "198.51.100.7",
                 "-whitelist-list", "-set-inbound-mode", "native"});
  EXPECT_EQ(both.status, 0);
  EXPECT_THAT(both.out, MatchesRegex("WHITELIST_ADDED=198\\.51\\.100\\.7\nWHITELIST_ID=ip-[0-9a-f]{12}\n"));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM settings WHERE key='inbound.mode'"), "0");

  auto none = Q({"-whitelist-remove", "192.0.2.1"});
  // Removing nothing counts as a failure in the exit status, but the count is still printed for a
  // calling script.
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "WHITELIST_REMOVED=0\n");

  // Remove accepts an entry's ID as well as its address. The list command given with it prints
  // nothing, since remove wins.
  auto by_id = Q({"-whitelist-remove", id_of(office), "-whitelist-list"});
  EXPECT_EQ(by_id.status, 0);
  EXPECT_EQ(by_id.out, "WHITELIST_REMOVED=1\n");
  // The address is trimmed and matched whatever its letter case, so this finds the entry stored as
  // 2001:db8::1.
  auto by_addr = Q({"-whitelist-remove", " 2001:DB8::1 "});
  EXPECT_EQ(by_addr.status, 0);
  EXPECT_EQ(by_addr.out, "WHITELIST_REMOVED=1\n");
  EXPECT_EQ(sql("SELECT cidr FROM whitelist_ips ORDER BY cidr"), "198.51.100.7\n203.0.113.9");
}

TEST_F(Maintenance, WhitelistRejectsBadAndLoopbackValues) {
  // Covers both loopback families, a loopback network written with host bits set, text that is no
  // address, a prefix above IPv4's limit of 32, and text with SQL in it. The message repeats a
  // refused value exactly as given.
  struct Case {
    std::string value, out;
  } cases[] = {
      {"127.0.0.1", "WHITELIST_ERROR=loopback (127.0.0.0/8, ::1) is always allowed; not stored\n"},
      {"::1", "WHITELIST_ERROR=loopback (127.0.0.0/8, ::1) is always allowed; not stored\n"},
      {"127.0.0.5/8", "WHITELIST_ERROR=loopback (127.0.0.0/8, ::1) is always allowed; not stored\n"},
      {"not-an-ip", "WHITELIST_ERROR=invalid IP/CIDR \"not-an-ip\"\n"},
      {"10.0.0.0/33", "WHITELIST_ERROR=invalid IP/CIDR \"10.0.0.0/33\"\n"},
      {"a'); DROP TABLE x;--", "WHITELIST_ERROR=invalid IP/CIDR \"a'); DROP TABLE x;--\"\n"},
  };
  for (const auto& c : cases) {
    auto r = Q({"-whitelist-add", c.value});
    EXPECT_EQ(r.status, 1) << c.value;
    EXPECT_EQ(r.out, c.out) << c.value;
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM whitelist_ips"), "0");
}

TEST_F(Maintenance, SetInboundMode) {
  // Spaces and letter case are normalised first, so "  Native " is stored and reported as
  // "native".
  auto ok = Q({"-set-inbound-mode", "  Native "});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "INBOUND_MODE=native\n");
  EXPECT_THAT(ok.err, HasSubstr("[quenlar] inbound mode persisted as \"native\"; restart the "
                                "service to apply\n"));
  EXPECT_EQ(sql("SELECT value FROM settings WHERE key='inbound.mode'"), "native");

  // " Auto" goes through the same clean-up, which is why the message shows "auto". The mode stored
  // before must survive the refusal.
  auto bad = Q({"-set-inbound-mode", " Auto"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_THAT(bad.err, HasSubstr("[quenlar] set-inbound-mode: invalid mode \"auto\" (want \"edge\" "
                                 "or \"native\")\n"));
  EXPECT_EQ(sql("SELECT value FROM settings WHERE key='inbound.mode'"), "native");
}

TEST_F(Maintenance, UnreadableDatabaseEndsWithStatusOne) {
  // The file is large enough to hold a database header but does not have one, so SQLite rejects it
  // at the first real access.
  const std::string junk(8192, 'j');
  WriteFile(dir_.file("quenlar.db"), junk);
  auto r = Q({"-whitelist-list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("[quenlar] store: store: pragma \"PRAGMA journal_mode=WAL\": file "
                               "is not a database\n"));
  EXPECT_EQ(ReadFile(dir_.file("quenlar.db")), junk);
  // Opening fails before the seed runs, so no password is created for an installation that does
  // not exist.
  EXPECT_FALSE(fs::exists(dir_.file("initial-admin-password.txt")));
}

// Pointed at a path that is not a data directory (a typo, the wrong working
// directory), no command creates an installation there.
TEST_F(Maintenance, MissingDataDirectoryIsRefused) {
  const std::string bin = std::string(QUENLAR_BIN_DIR) + "/quenlar";
  // Two levels are missing, so the check on "nowhere" after the loop also catches a command that
  // creates just the parent.
  const std::string missing = dir_.file("nowhere/data");
  WriteFile(dir_.file("plain-file"), "x");
  struct Case {
    std::vector<std::string> args;
    std::string command;
  };
  const std::vector<Case> cases = {
      {{"-reset-password"}, "reset-password"},
      {{"-whitelist-list"}, "whitelist-list"},
      {{"-whitelist-add", "203.0.113.1"}, "whitelist-add"},
      {{"-whitelist-remove", "203.0.113.1"}, "whitelist-remove"},
      {{"-set-inbound-mode", "native"}, "set-inbound-mode"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {bin, "-data", missing};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Calls RunProgram directly because Q would pass the existing directory. The output files go
    // to that directory too, so capturing them cannot create the missing path.
    auto r = RunProgram(argv, dir_.path());
    EXPECT_EQ(r.status, 1) << c.command << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.command;
    EXPECT_THAT(r.err, HasSubstr("[quenlar] " + c.command + ": data directory \"" + missing +
                                 "\" does not exist; nothing was changed. Pass -data with the "
                                 "directory the service uses"))
        << c.command;
  }
  EXPECT_FALSE(fs::exists(dir_.file("nowhere")));

  // A path that exists but is a plain file gets a message of its own, and the file keeps its
  // content.
  auto file = RunProgram({bin, "-data", dir_.file("plain-file"), "-reset-password"}, dir_.path());
  EXPECT_EQ(file.status, 1);
  EXPECT_THAT(file.err, HasSubstr("reset-password: data directory \"" + dir_.file("plain-file") +
                                  "\" is not a directory"));
  EXPECT_EQ(ReadFile(dir_.file("plain-file")), "x");

  // An existing directory, even empty, still works.
  EXPECT_EQ(Q({"-whitelist-list"}).status, 0);
}

}  // namespace
}  // namespace storetest
