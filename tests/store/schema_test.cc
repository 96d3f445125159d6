// Opening, migration, seed, administrator and settings against real files.
#include <sys/stat.h>

#include <filesystem>

#include "common/bcrypt.h"
#include "fixture.h"
#include "store/settings.h"

namespace storetest {
namespace {

using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Returns the file as it is, without trimming. A missing file reads as an empty string, which no
// password check here accepts.
std::string PasswordFile(const config::Config& c) {
  return ReadFile(c.DataDir + "/initial-admin-password.txt");
}

// The fixture has already opened the store on an empty directory, so the seed has run before the
// first line.
TEST_F(StoreTest, NewDirectoryIsSeeded) {
  auto admin = st_->GetAdmin();
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->ID, "admin-1");
  EXPECT_EQ(admin->Username, "admin");
  EXPECT_EQ(admin->CreatedAt, "2027-01-15T08:00:00Z");

  const std::string pw = PasswordFile(cfg_);
  // MatchesRegex must match the whole text, so this also shows that the file has no trailing
  // newline.
  EXPECT_THAT(pw, MatchesRegex("[0-9a-f]{16}"));
  EXPECT_TRUE(common::BcryptCheck(admin->PasswordHash, pw));
  struct stat sb{};
  ASSERT_EQ(stat((cfg_.DataDir + "/initial-admin-password.txt").c_str(), &sb), 0);
  // The mask drops the file type bits and keeps the permissions: read and write for the owner and
  // nothing for others.
  EXPECT_EQ(sb.st_mode & 0777, 0600);

  // A trailing bar means that catch_all is empty.
  EXPECT_EQ(sql("SELECT id,name,mode,catch_all FROM rule_profiles ORDER BY id"),
            "prof-1|Domain Rules|bypass_list|\nprof-2|Domain Rules 2|proxy_list|\n"
            "prof-3|Chỉ ngân hàng|proxy_list|");
  auto ab = st_->GetAutoBypassConfig();
  ASSERT_TRUE(ab);
  EXPECT_EQ(sql("SELECT * FROM auto_bypass_config"), "1|1|3|20|0|24");
  auto nb = st_->ListNeverBypass();
  ASSERT_TRUE(nb);
  ASSERT_EQ(nb->size(), 3u);
  EXPECT_EQ((*nb)[0].ID, "nb-seed1");
  EXPECT_EQ((*nb)[0].Kind, "suffix");
  EXPECT_EQ((*nb)[1].Kind, "suffix");
  EXPECT_EQ((*nb)[2].Pattern, "bank");
  EXPECT_EQ((*nb)[2].Kind, "keyword");
  // WAL mode is recorded in the database file, so a separate connection sees what the store set.
  EXPECT_EQ(sql("PRAGMA journal_mode"), "wal");
}

// Opens the store without options, because the fixture's options would lower the cost to 4. The
// hash prefix carries the cost, and 12 stands for 2^12 = 4096 rounds.
TEST(StoreSeed, ProductionCostIsTwelve) {
  TempDir dir;
  auto cfg = MakeConfig(dir.path());
  auto s = store::Store::Open(cfg);
  ASSERT_TRUE(s) << s.error().Text();
  auto admin = (*s)->GetAdmin();
  ASSERT_TRUE(admin);
  EXPECT_THAT(admin->PasswordHash, StartsWith("$2b$12$"));
}

TEST_F(StoreTest, SecondStartChangesNothing) {
  const std::string pw = PasswordFile(cfg_);
  const std::string hash = st_->GetAdmin()->PasswordHash;
  // Removes a profile, a never-bypass rule and the configuration row, all of them seeded, before
  // the restart. An existing administrator marks the directory as seeded, so none of them may
  // return.
  ASSERT_TRUE(st_->DeleteProfile("prof-2"));
  ASSERT_TRUE(st_->DeleteNeverBypass("nb-seed3"));
  sql("DELETE FROM auto_bypass_config");
  Reopen();
  EXPECT_EQ(PasswordFile(cfg_), pw);
  EXPECT_EQ(st_->GetAdmin()->PasswordHash, hash);
  EXPECT_EQ(sql("SELECT group_concat(id) FROM rule_profiles"), "prof-1,prof-3");
  // Three rules are seeded and one was deleted. A count of 3 would mean that the seed ran again.
  EXPECT_EQ(st_->ListNeverBypass()->size(), 2u);
  auto ab = st_->GetAutoBypassConfig();
  ASSERT_FALSE(ab);
  EXPECT_TRUE(ab.error().Is(core::ErrKind::kNotFound));
}

// A seed that fails half way must not leave an administrator behind, or the
// rest of the seed would never be written.
TEST(StoreSeed, FailedSeedIsRetriedWhole) {
  TempDir dir;
  auto cfg = MakeConfig(dir.path());
  // The table is created ahead of the store so that a trigger can sit on it. Open accepts the
  // existing table, and the seed then fails when it inserts "bank".
  Sql(cfg.DBPath,
      "CREATE TABLE never_bypass (id TEXT PRIMARY KEY, pattern TEXT NOT NULL DEFAULT '', "
      "kind TEXT NOT NULL DEFAULT 'suffix', note TEXT NOT NULL DEFAULT '');"
      "CREATE TRIGGER nb_fail BEFORE INSERT ON never_bypass WHEN NEW.pattern='bank' "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  auto s = store::Store::Open(cfg, FastOptions());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "store: seed: seed never_bypass bank: injected");
  // The tables themselves must exist by now, since Sql reports a test failure for a query on a
  // missing table. The rows of the seed are what gets undone.
  EXPECT_EQ(Sql(cfg.DBPath, "SELECT COUNT(*) FROM admin"), "0");
  EXPECT_EQ(Sql(cfg.DBPath, "SELECT COUNT(*) FROM rule_profiles"), "0");

  Sql(cfg.DBPath, "DROP TRIGGER nb_fail");
  // The same directory is used again, including whatever the first attempt left there. The check
  // below makes sure that the password file and the stored hash still belong together.
  auto s2 = store::Store::Open(cfg, FastOptions());
  ASSERT_TRUE(s2) << s2.error().Text();
  auto admin = (*s2)->GetAdmin();
  ASSERT_TRUE(admin);
  EXPECT_TRUE(common::BcryptCheck(admin->PasswordHash, PasswordFile(cfg)));
  EXPECT_EQ(Sql(cfg.DBPath, "SELECT COUNT(*) FROM rule_profiles"), "3");
  EXPECT_EQ(Sql(cfg.DBPath, "SELECT COUNT(*) FROM never_bypass"), "3");
}

TEST(StoreMigrate, OldDatabaseGainsColumns) {
  TempDir dir;
  auto cfg = MakeConfig(dir.path());
  // An older layout: rule_profiles has no catch_all column and domain_rules has no column for the
  // resource group. One row in each shows that the data survives the change.
  Sql(cfg.DBPath,
      "CREATE TABLE rule_profiles (id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '', "
      "mode TEXT NOT NULL DEFAULT 'bypass_list');"
      "CREATE TABLE domain_rules (id TEXT PRIMARY KEY, profile_id TEXT NOT NULL "
      "REFERENCES rule_profiles(id) ON DELETE CASCADE, pattern TEXT NOT NULL DEFAULT '', "
      "kind TEXT NOT NULL DEFAULT 'suffix', action TEXT NOT NULL DEFAULT 'direct', "
      "note TEXT NOT NULL DEFAULT '');"
      "INSERT INTO rule_profiles VALUES('simple-1','Old name','proxy_list');"
      "INSERT INTO domain_rules VALUES('dr-1','simple-1','example.com','suffix','direct','n');");
  for (int start = 0; start < 2; ++start) {  // the second start finds the columns present
    auto s = store::Store::Open(cfg, FastOptions());
    ASSERT_TRUE(s) << s.error().Text();
    auto p = (*s)->GetProfile("simple-1");
    ASSERT_TRUE(p);
    // Opening also renames the profile simple-1: the "Old name" inserted above becomes this text.
    EXPECT_EQ(p->Name, "Bộ luật chính");
    EXPECT_EQ(p->CatchAll, "");
    // No count was inserted with the profile. The 1 comes from the single rule dr-1.
    EXPECT_EQ(p->RuleCount, 1);
    auto rules = (*s)->ListDomainRules("simple-1");
    ASSERT_TRUE(rules);
    ASSERT_EQ(rules->size(), 1u);
    // The row predates the column, so it reads back with the column's empty default while its note
    // is untouched.
    EXPECT_EQ((*rules)[0].ResourceGroup, "");
    EXPECT_EQ((*rules)[0].Note, "n");
  }
}

// A ports table from before plans gains the column; its ports have none.
TEST(StoreMigrate, OldPortsGainPlanColumn) {
  TempDir dir;
  auto cfg = MakeConfig(dir.path());
  // The insert names just the ID and the number, so the other columns take their defaults and the
  // row looks like a plain old port.
  Sql(cfg.DBPath,
      "CREATE TABLE ports (id TEXT PRIMARY KEY, port_number INTEGER NOT NULL UNIQUE, "
      "upstream_id TEXT NOT NULL DEFAULT '', profile_id TEXT NOT NULL DEFAULT '', "
      "auth_mode TEXT NOT NULL DEFAULT 'open', username TEXT NOT NULL DEFAULT '', "
      "password TEXT NOT NULL DEFAULT '', grp TEXT NOT NULL DEFAULT '', "
      "enabled INTEGER NOT NULL DEFAULT 1, shard_id INTEGER NOT NULL DEFAULT 0, "
      "status TEXT NOT NULL DEFAULT 'idle', up_bps INTEGER NOT NULL DEFAULT 0, "
      "down_bps INTEGER NOT NULL DEFAULT 0, connections INTEGER NOT NULL DEFAULT 0, "
      "created_at TEXT NOT NULL DEFAULT '');"
      "INSERT INTO ports(id,port_number) VALUES('port-old',31000);");
  auto s = store::Store::Open(cfg, FastOptions());
  ASSERT_TRUE(s) << s.error().Text();
  auto p = (*s)->GetPort("port-old");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_FALSE(p->Plan);
  p->Plan = model::PortPlan{.MaxClients = 1};
  ASSERT_TRUE((*s)->UpsertPort(*p));
  // The plan is kept as JSON text in one column, and the fields that are not set are left out of
  // it.
  EXPECT_EQ(Sql(cfg.DBPath, "SELECT plan FROM ports WHERE id='port-old'"), R"({"maxClients":1})");
}

TEST(StoreOpen, FailuresLeaveFilesAlone) {
  TempDir dir;
  auto cfg = MakeConfig(dir.path());
  // Not a database, but a file with content, so any write by the failed open would change it.
  const std::string junk(4096, 'x');
  WriteFile(cfg.DBPath, junk);
  auto s = store::Store::Open(cfg, FastOptions());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "store: pragma \"PRAGMA journal_mode=WAL\": file is not a database");
  EXPECT_EQ(ReadFile(cfg.DBPath), junk);
  EXPECT_FALSE(fs::exists(dir.file("initial-admin-password.txt")));

  // Here the parent directory is missing, so the failure comes earlier and the message names the
  // open step.
  auto missing = MakeConfig(dir.file("no/such/dir"));
  auto s2 = store::Store::Open(missing, FastOptions());
  ASSERT_FALSE(s2);
  EXPECT_THAT(s2.error().Text(), StartsWith("store: open: "));
}

// The password file holds a credential: a link planted at its path must not
// redirect the write.
TEST(StoreSeed, PasswordFileNeverFollowsLinks) {
  TempDir dir;
  auto cfg = MakeConfig(dir.path());
  // The link target has known content, so both a write through the link and a truncation would
  // show.
  WriteFile(dir.file("victim"), "keep");
  fs::create_symlink(dir.file("victim"), dir.file("initial-admin-password.txt"));
  auto s = store::Store::Open(cfg, FastOptions());
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), StartsWith("store: seed: seed write password file: open "));
  EXPECT_EQ(ReadFile(dir.file("victim")), "keep");
  // The administrator is not kept when its password file cannot be written, since nobody could
  // then learn the password.
  EXPECT_EQ(Sql(cfg.DBPath, "SELECT COUNT(*) FROM admin"), "0");
}

TEST_F(StoreTest, Settings) {
  auto missing = st_->GetSetting("rules2-config");
  // The outer result says whether the store could be read, and the inner optional whether the key
  // exists. A missing key is a success without a value.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  ASSERT_TRUE(st_->SetSetting("inbound.mode", "edge"));
  ASSERT_TRUE(st_->SetSetting("inbound.mode", "native"));
  EXPECT_EQ(**st_->GetSetting("inbound.mode"), "native");
  // The second write replaced the first: there is one row per key.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM settings WHERE key='inbound.mode'"), "1");
  // An empty text is a stored value and must stay distinct from a missing key.
  ASSERT_TRUE(st_->SetSetting("x", ""));
  auto empty = st_->GetSetting("x");
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_EQ(**empty, "");
}

TEST_F(StoreTest, SettingValuesFallBackToDefaults) {
  using store::ReadBoolSetting;
  // The key was never set, so the reader answers false and not an error.
  EXPECT_FALSE(*ReadBoolSetting(*st_, store::kSettingSimplePortUserRandom));
  // The text must be exactly "true". Another letter case, "1" or a leading space all read as
  // false.
  for (auto [text, want] : {std::pair{"true", true}, {"True", false}, {"1", false}, {" true", false}}) {
    ASSERT_TRUE(st_->SetSetting(store::kSettingSimplePortPassRandom, text));
    EXPECT_EQ(*ReadBoolSetting(*st_, store::kSettingSimplePortPassRandom), want) << text;
  }

  model::Rules2Config on{.Enable = true};
  // The last argument is the value that comes back when the key is missing or its text cannot be
  // read as the type.
  EXPECT_FALSE(store::ReadJSONSetting(*st_, store::kSettingRules2, model::Rules2Config{})->Enable);
  ASSERT_TRUE(st_->SetSetting(store::kSettingRules2, R"({"enable":true})"));
  EXPECT_TRUE(store::ReadJSONSetting(*st_, store::kSettingRules2, model::Rules2Config{})->Enable);
  ASSERT_TRUE(st_->SetSetting(store::kSettingRules2, R"({"enable":"yes"})"));
  // A string where a boolean belongs does not parse. Reading it with both defaults shows that the
  // default comes back, and not a fixed false.
  EXPECT_TRUE(store::ReadJSONSetting(*st_, store::kSettingRules2, on)->Enable);
  EXPECT_FALSE(store::ReadJSONSetting(*st_, store::kSettingRules2, model::Rules2Config{})->Enable);
  ASSERT_TRUE(st_->SetSetting(store::kSettingRules2, "{not json"));
  EXPECT_TRUE(store::ReadJSONSetting(*st_, store::kSettingRules2, on)->Enable);
}

// What each typed reader makes of the texts a setting can hold; std::nullopt
// stands for a missing key.
TEST_F(StoreTest, SettingReadersTable) {
  struct Case {
    const char* key;
    std::optional<std::string> stored;
    std::string want;
  };
  // Chooses the reader by key and turns its answer into text, so that one table covers them all.
  // The keys are compared as std::string because comparing two C strings would compare their
  // addresses.
  auto read = [&](const char* key) -> std::string {
    if (key == std::string(store::kSettingAccessConfig)) return *store::ReadDefaultAuthMode(*st_);
    if (key == std::string(store::kSettingInboundMode)) {
      return store::ReadInboundMode(*st_)->value_or("(none)");
    }
    return *store::ReadEnableSetting(*st_, key) ? "on" : "off";
  };
  const Case cases[] = {
      {store::kSettingSniffer, std::nullopt, "off"},
      {store::kSettingSniffer, R"({"enable":true})", "on"},
      {store::kSettingSniffer, R"({"enable":"yes"})", "off"},
      {store::kSettingSniffer, "", "off"},
      {store::kSettingLocalAccess, R"({"other":1,"enable":true})", "on"},
      {store::kSettingAccessConfig, std::nullopt, "whitelist"},
      {store::kSettingAccessConfig, R"({"defaultAuthMode":"open"})", "open"},
      {store::kSettingAccessConfig, R"({"defaultAuthMode":""})", "whitelist"},
      {store::kSettingAccessConfig, "junk", "whitelist"},
      {store::kSettingInboundMode, std::nullopt, "(none)"},
      {store::kSettingInboundMode, "native", "native"},
      {store::kSettingInboundMode, "edge", "edge"},
      {store::kSettingInboundMode, "Edge", "(none)"},
      {store::kSettingInboundMode, "", "(none)"},
  };
  for (const auto& c : cases) {
    // Each case sets or deletes its key before reading, so a value left by the case before it
    // cannot affect the result.
    if (c.stored) {
      ASSERT_TRUE(st_->SetSetting(c.key, *c.stored));
    } else {
      sql(std::string("DELETE FROM settings WHERE key='") + c.key + "'");
    }
    EXPECT_EQ(read(c.key), c.want) << c.key << " = " << c.stored.value_or("(missing)");
  }

  // Only a failing store is an error, never a default.
  st_->Close();
  // The store was closed just above, so each reader has to pass the error on.
  EXPECT_FALSE(store::ReadEnableSetting(*st_, store::kSettingSniffer));
  EXPECT_FALSE(store::ReadDefaultAuthMode(*st_));
  EXPECT_FALSE(store::ReadInboundMode(*st_));
}

TEST_F(StoreTest, AdminPassword) {
  const std::string file = cfg_.DataDir + "/" + store::kInitialPasswordFile;
  ASSERT_TRUE(std::filesystem::exists(file));
  // The store takes a finished hash and keeps it as given, so a text that is no real hash will do
  // here.
  ASSERT_TRUE(st_->UpdateAdminPassword("$2b$04$hash"));
  EXPECT_EQ(st_->GetAdmin()->PasswordHash, "$2b$04$hash");
  // The initial password is gone with the change, and so is its file.
  EXPECT_FALSE(std::filesystem::exists(file));
  // The file is already gone by the second change, which must not make the change fail.
  ASSERT_TRUE(st_->UpdateAdminPassword("$2b$04$hash2"));

  // The reset returns user, password and error side by side, because an error can come with a
  // password that is already in force.
  auto r = st_->ResetAdminPassword();
  ASSERT_FALSE(r.err) << r.err->Text();
  EXPECT_EQ(r.user, "admin");
  EXPECT_THAT(r.password, MatchesRegex("[0-9a-f]{16}"));
  EXPECT_EQ(PasswordFile(cfg_), r.password);
  EXPECT_TRUE(common::BcryptCheck(st_->GetAdmin()->PasswordHash, r.password));

  sql("DELETE FROM admin");
  auto missing = st_->GetAdmin();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(core::ErrKind::kNotFound));
  auto again = st_->ResetAdminPassword();
  // With no administrator left, the reset creates one under the usual ID and name instead of
  // reporting not found.
  ASSERT_FALSE(again.err);
  EXPECT_EQ(again.user, "admin");
  EXPECT_EQ(sql("SELECT id,username FROM admin"), "admin-1|admin");
  EXPECT_TRUE(common::BcryptCheck(st_->GetAdmin()->PasswordHash, again.password));
}

TEST_F(StoreTest, ResetKeepsPasswordWhenFileCannotBeWritten) {
  fs::remove(cfg_.DataDir + "/initial-admin-password.txt");
  // A directory in place of the file makes the write fail after the new hash is stored.
  fs::create_directory(cfg_.DataDir + "/initial-admin-password.txt");
  auto r = st_->ResetAdminPassword();
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err->Text(), StartsWith("reset write password file: "));
  EXPECT_EQ(r.user, "admin");
  // The reported password is the one now in force, so a caller must still show it when err is set.
  EXPECT_TRUE(common::BcryptCheck(st_->GetAdmin()->PasswordHash, r.password));
}

TEST_F(StoreTest, DeletingProfileCascadesToRulesOnly) {
  ASSERT_TRUE(st_->UpsertDomainRule({.ProfileID = "prof-1", .Pattern = "a.com"}));
  ASSERT_TRUE(st_->UpsertDomainRule({.ProfileID = "prof-2", .Pattern = "b.com"}));
  ASSERT_TRUE(st_->UpsertPort({.PortNumber = 30001, .ProfileID = "prof-1"}));
  ASSERT_TRUE(st_->DeleteProfile("prof-1"));
  EXPECT_EQ(sql("SELECT pattern FROM domain_rules"), "b.com");
  // The port keeps naming the deleted profile: deleting a profile neither removes its ports nor is
  // blocked by them.
  EXPECT_EQ(*st_->CountPortsUsingProfile("prof-1"), 1);
  // Rules differ from ports here: the database refuses a rule whose profile does not exist.
  auto bad = st_->UpsertDomainRule({.ProfileID = "prof-1", .Pattern = "c.com"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(core::ErrKind::kConstraint)) << bad.error().Text();
}

TEST_F(StoreTest, ClosedStoreFailsCleanly) {
  // The object outlives the close, so later calls have to return an error. TearDown closes it once
  // more after the test.
  st_->Close();
  EXPECT_FALSE(st_->ListPorts());
  EXPECT_FALSE(st_->SetSetting("a", "b"));
  st_->Close();  // twice is harmless
}

}  // namespace
}  // namespace storetest
