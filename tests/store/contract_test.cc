// The store contract, run against the SQLite store and against the in-memory
// fake that every other package's tests use: list orders, upsert and delete
// semantics, constraint failures, statistics, the audit log and transactions
// must come out the same from both, so the fake cannot drift from the store.
#include <fmt/format.h>

#include <functional>
#include <memory>
#include <tuple>

#include "common/json.h"
#include "fakes/fake_store.h"
#include "fixture.h"
#include "store/seed.h"

namespace storetest {
namespace {

using testing::ElementsAre;
using testing::MatchesRegex;

// One implementation brought to the same start: the seeded profiles and
// never-bypass rules, the simple setup's profile and an administrator.
struct Impl {
  const char* name;
  // The factory gets the fixture's directory so the SQLite store can put its files there; the fake
  // ignores it. A null return means the setup failed, and SetUp stops the test on it.
  std::function<std::unique_ptr<contracts::Store>(const TempDir&)> make;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Impl. Without it, failure messages would show the struct's raw bytes instead of its name.
void PrintTo(const Impl& impl, std::ostream* os) { *os << impl.name; }

// The name becomes the suffix of each generated test name, so it must be unique and hold only
// letters, digits and underscores.
const Impl kImpls[] = {
    {"sqlite",
     [](const TempDir& dir) -> std::unique_ptr<contracts::Store> {
       auto s = store::Store::Open(MakeConfig(dir.path()), FastOptions());
       if (!s) {
         // ADD_FAILURE is used because ASSERT macros return without a value and would not compile
         // in a lambda that returns a pointer.
         ADD_FAILURE() << s.error().Text();
         return nullptr;
       }
       // StartsFromTheSeed expects this profile from both implementations, so the SQLite side
       // saves it here after opening. The streamed error text is evaluated only when the
       // expectation fails, so error() is not called on a success.
       auto simple = (*s)->UpsertProfile(
           {store::kSimpleProfileID, store::kSimpleProfileName, "bypass_list", "", 0});
       EXPECT_TRUE(simple) << simple.error().Text();
       return std::move(*s);
     }},
    {"fake",
     [](const TempDir&) -> std::unique_ptr<contracts::Store> {
       auto f = std::make_unique<fakes::FakeStore>();
       f->SeedDefaults();
       // The SQLite factory has no matching step: its administrator comes out of opening the
       // store. Both must report the same user name, which StartsFromTheSeed checks.
       f->SetAdmin({"admin-1", "admin", "hash", ""});
       return f;
     }},
};

// The outcome of a call without its value.
template <class T>
core::Result<void> Void(const core::Result<T>& r) {
  // Rewrapping the error keeps its kind, so callers can still test it with Is() once the value
  // type is gone.
  if (!r) return core::Fail(r.error());
  return {};
}

// GoogleTest builds a new fixture for each test and implementation, so every case gets its own
// directory and store. That is why the tests can reuse fixed IDs such as "a" or "p" without
// clashing.
class StoreContract : public testing::TestWithParam<Impl> {
 protected:
  void SetUp() override {
    st_ = GetParam().make(dir_);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the bodies may use st_
    // without a null check.
    ASSERT_NE(st_, nullptr);
  }

  // Reduces a list to its IDs in the order returned, so a single ElementsAre checks content, order
  // and length. A failed call is recorded as a test failure and gives an empty vector.
  template <class T>
  static std::vector<std::string> IDs(const core::Result<std::vector<T>>& rows) {
    EXPECT_TRUE(rows) << rows.error().Text();
    std::vector<std::string> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.ID);
    }
    return out;
  }

  // Members are destroyed in reverse order, so declaring the directory first keeps it in place
  // until the store has been destroyed.
  TempDir dir_;
  std::unique_ptr<contracts::Store> st_;
};

// The generator replaces the default numeric suffix, giving names such as
// Both/StoreContract.Settings/sqlite that can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Both, StoreContract, testing::ValuesIn(kImpls),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(StoreContract, StartsFromTheSeed) {
  auto profiles = st_->ListProfiles();
  ASSERT_TRUE(profiles);
  std::vector<std::string> got;
  for (const auto& p : *profiles) got.push_back(p.ID + "|" + p.Name + "|" + p.Mode);
  // The simple profile leads although its ID sorts after "prof-": its place is a rule of its own,
  // and the remaining profiles follow by ID.
  EXPECT_THAT(got, ElementsAre("simple-1|Bộ luật chính|bypass_list", "prof-1|Domain Rules|bypass_list",
                               "prof-2|Domain Rules 2|proxy_list",
                               "prof-3|Chỉ ngân hàng|proxy_list"));
  auto never = st_->ListNeverBypass();
  ASSERT_TRUE(never);
  got.clear();
  for (const auto& n : *never) got.push_back(n.ID + "|" + n.Pattern + "|" + n.Kind);
  EXPECT_THAT(got, ElementsAre("nb-seed1|accounts.google.com|suffix", "nb-seed2|paypal.com|suffix",
                               "nb-seed3|bank|keyword"));
  auto ab = st_->GetAutoBypassConfig();
  ASSERT_TRUE(ab);
  // Comparing the JSON text checks all serialised fields at once and names the differing values on
  // failure.
  EXPECT_EQ(common::ToJSON(*ab), common::ToJSON(store::DefaultAutoBypassConfig()));
  EXPECT_TRUE(st_->ListUpstreams()->empty());
  EXPECT_TRUE(st_->ListPorts()->empty());
  EXPECT_TRUE(st_->ListWhitelist()->empty());
  EXPECT_TRUE(st_->ListAllDomainRules()->empty());
  EXPECT_TRUE(st_->ListAutoBypassed()->empty());
  EXPECT_TRUE(st_->ListResourceProxies()->empty());
  EXPECT_EQ(st_->GetAdmin()->Username, "admin");
}

TEST_P(StoreContract, MissingRecordsAreNotFound) {
  const std::string id = "nope";
  // Void brings the getters, which return different record types, to the same signature as the
  // deletes, so one table can hold them all. The lambdas capture id by reference, which is fine
  // while the table stays in this function.
  const std::pair<const char*, std::function<core::Result<void>()>> cases[] = {
      {"GetUpstream", [&] { return Void(st_->GetUpstream(id)); }},
      {"GetPort", [&] { return Void(st_->GetPort(id)); }},
      {"GetProfile", [&] { return Void(st_->GetProfile(id)); }},
      {"GetDomainRule", [&] { return Void(st_->GetDomainRule(id)); }},
      {"GetNeverBypass", [&] { return Void(st_->GetNeverBypass(id)); }},
      {"DeleteUpstream", [&] { return st_->DeleteUpstream(id); }},
      {"DeletePort", [&] { return st_->DeletePort(id); }},
      {"DeleteProfile", [&] { return st_->DeleteProfile(id); }},
      {"DeleteDomainRule", [&] { return st_->DeleteDomainRule(id); }},
      {"DeleteWhitelist", [&] { return st_->DeleteWhitelist(id); }},
      {"DeleteAutoBypassed", [&] { return st_->DeleteAutoBypassed(id); }},
      {"DeleteNeverBypass", [&] { return st_->DeleteNeverBypass(id); }},
      {"DeleteResourceProxy", [&] { return st_->DeleteResourceProxy(id); }},
      {"SetAutoBypassedPinned", [&] { return st_->SetAutoBypassedPinned(id, true); }},
  };
  for (const auto& [name, call] : cases) {
    auto r = call();
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().Is(core::ErrKind::kNotFound)) << name << ": " << r.error().Text();
  }
}

// Each record is saved without an ID, so the store must make one. The domain rule still names a
// seeded profile, since a rule for an unknown profile is refused, as ConstraintsAndCascades shows.
TEST_P(StoreContract, NewRecordsGetPrefixedIDs) {
  const std::pair<const char*, std::function<std::string()>> cases[] = {
      {"up-", [&] { return st_->UpsertUpstream({.Name = "u"})->ID; }},
      {"port-", [&] { return st_->UpsertPort({.PortNumber = 1080})->ID; }},
      {"prof-", [&] { return st_->UpsertProfile({.Name = "p"})->ID; }},
      {"dr-", [&] { return st_->UpsertDomainRule({.ProfileID = "prof-1"})->ID; }},
      {"ip-", [&] { return st_->UpsertWhitelist({.CIDR = "10.0.0.1"})->ID; }},
      {"ab-", [&] { return st_->UpsertAutoBypassed({.Host = "h"})->ID; }},
      {"nb-", [&] { return st_->UpsertNeverBypass({.Pattern = "p"})->ID; }},
      {"rp-", [&] { return st_->UpsertResourceProxy({.Name = "r"})->ID; }},
  };
  for (const auto& [prefix, make] : cases) {
    // MatchesRegex has to match the whole string, so a longer or shorter ID fails as well as a
    // wrong prefix.
    EXPECT_THAT(make(), MatchesRegex(std::string(prefix) + "[0-9a-f]{12}"));
  }
}

// The look-ups a port save makes instead of reading the list.
TEST_P(StoreContract, PortNumberAndEnabledLookups) {
  EXPECT_EQ(*st_->CountEnabledPorts(), 0);
  // The call itself succeeds; the optional inside it is empty when no port lies in the range.
  EXPECT_FALSE(*st_->FirstPortInRange(1, 65535));
  // Port 3000 is saved first, so a look-up that returned the first match by insertion would give
  // the wrong port for 1500..3000. Port 1000 is disabled to show that the range look-up ignores
  // that flag while the count does not.
  for (auto [n, on] : {std::pair{3000, true}, {1000, false}, {2000, true}, {2001, true}}) {
    ASSERT_TRUE(st_->UpsertPort({.ID = "p" + std::to_string(n), .PortNumber = n, .Enabled = on}));
  }
  EXPECT_EQ(*st_->CountEnabledPorts(), 3);
  // Both ends are inclusive, as 1000..1000 and 2001..2001 show. The lowest number wins: 1500..3000
  // covers 2000, 2001 and 3000 and yields p2000.
  const std::tuple<int, int, std::string> cases[] = {
      {1000, 1000, "p1000"}, {1001, 1999, ""},     {1500, 3000, "p2000"},
      {2001, 2001, "p2001"}, {3001, 65535, ""},    {1, 65535, "p1000"},
  };
  for (const auto& [first, last, id] : cases) {
    auto got = st_->FirstPortInRange(first, last);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got ? (*got)->ID : "", id) << first << ".." << last;
  }
  // Of the three enabled ports, one is switched off by an update and one deleted, so only p2001
  // still counts.
  ASSERT_TRUE(st_->UpsertPort({.ID = "p2000", .PortNumber = 2000, .Enabled = false}));
  ASSERT_TRUE(st_->DeletePort("p3000"));
  EXPECT_EQ(*st_->CountEnabledPorts(), 1);
}

TEST_P(StoreContract, ListOrders) {
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(st_->UpsertUpstream({.ID = name}));
  ASSERT_TRUE(st_->UpsertUpstream({.ID = "a", .Name = "renamed"}));  // keeps its place
  // Upstreams come newest first by first insertion. Saving "a" again changes its name but does not
  // move it to the front.
  EXPECT_THAT(IDs(st_->ListUpstreams()), ElementsAre("c", "b", "a"));

  for (int n : {3000, 1000, 2000}) {
    ASSERT_TRUE(st_->UpsertPort({.ID = "p" + std::to_string(n), .PortNumber = n}));
  }
  EXPECT_THAT(IDs(st_->ListPorts()), ElementsAre("p1000", "p2000", "p3000"));

  // By the stored time stamp, later insertions first among equal ones.
  const char* const kDays[][2] = {{"w1", "2026-01-02T00:00:00Z"},
                                  {"w2", "2026-01-01T00:00:00Z"},
                                  {"w3", "2026-01-03T00:00:00Z"},
                                  {"w4", "2026-01-02T00:00:00Z"}};
  for (const auto& [id, at] : kDays) {
    ASSERT_TRUE(st_->UpsertWhitelist({.ID = id, .CIDR = "10.0.0.1", .AddedAt = at}));
    ASSERT_TRUE(st_->UpsertAutoBypassed({.ID = id, .Host = "h", .AddedAt = at}));
  }
  // w4 and w1 share a time stamp, and w4 was added later, so it comes first. Sorting by ID or by
  // insertion alone would not give w3, w4, w1, w2.
  EXPECT_THAT(IDs(st_->ListWhitelist()), ElementsAre("w3", "w4", "w1", "w2"));
  EXPECT_THAT(IDs(st_->ListAutoBypassed()), ElementsAre("w3", "w4", "w1", "w2"));

  for (const char* id : {"r2", "r1", "r3"}) ASSERT_TRUE(st_->UpsertResourceProxy({.ID = id}));
  // Inserted as r2, r1, r3 and listed in reverse, which neither ascending nor descending IDs would
  // produce.
  EXPECT_THAT(IDs(st_->ListResourceProxies()), ElementsAre("r3", "r1", "r2"));

  ASSERT_TRUE(st_->UpsertProfile({.ID = "a-prof"}));
  EXPECT_THAT(IDs(st_->ListProfiles()),
              ElementsAre("simple-1", "a-prof", "prof-1", "prof-2", "prof-3"));

  for (const char* id : {"dr-b", "dr-c", "dr-a"}) {
    // The character after "dr-" picks the profile: dr-c goes to prof-2, the other two to prof-1.
    // The filtered list below must therefore skip the middle rule and keep the order of the rest.
    ASSERT_TRUE(st_->UpsertDomainRule({.ID = id, .ProfileID = id[3] == 'c' ? "prof-2" : "prof-1"}));
  }
  // Domain rules in the order they were added; an update keeps the place.
  ASSERT_TRUE(st_->UpsertDomainRule({.ID = "dr-b", .ProfileID = "prof-1", .Pattern = "changed"}));
  EXPECT_THAT(IDs(st_->ListAllDomainRules()), ElementsAre("dr-b", "dr-c", "dr-a"));
  EXPECT_THAT(IDs(st_->ListDomainRules("prof-1")), ElementsAre("dr-b", "dr-a"));

  ASSERT_TRUE(st_->UpsertNeverBypass({.ID = "nb-a"}));
  // nb-a is added last yet leads the seeded entries, which fits ascending ID order rather than
  // order of insertion.
  EXPECT_THAT(IDs(st_->ListNeverBypass()), ElementsAre("nb-a", "nb-seed1", "nb-seed2", "nb-seed3"));
}

TEST_P(StoreContract, UpsertsReplaceAndReadBack) {
  auto a = st_->UpsertUpstream({.ID = "a", .Password = "pw-a"});
  auto b = st_->UpsertUpstream({.ID = "b"});
  ASSERT_TRUE(a && b);
  // New upstreams take consecutive sequence numbers. The update below passes 99, which must be
  // ignored, or a caller could move a record within the list.
  EXPECT_EQ(b->Seq, a->Seq + 1);
  auto again = st_->UpsertUpstream({.ID = "a", .Host = "h", .Seq = 99});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Seq, a->Seq) << "the sequence is the store's, not the caller's";
  EXPECT_EQ(st_->GetUpstream("a")->Host, "h");
  EXPECT_EQ(st_->GetUpstream("a")->Password, "") << "an update replaces every field";

  ASSERT_TRUE(st_->UpsertPort({.ID = "p", .PortNumber = 1080, .Password = "pw-p"}));
  EXPECT_EQ(st_->GetPort("p")->Password, "pw-p");
  ASSERT_TRUE(st_->UpsertResourceProxy({.ID = "r", .Password = "pw-r"}));
  EXPECT_EQ(st_->ListResourceProxies()->front().Password, "pw-r");

  ASSERT_TRUE(st_->UpsertDomainRule({.ID = "dr-1", .ProfileID = "prof-1", .Pattern = "x.com"}));
  // The passed count of 99 must give way to the one rule saved above. That rule must also survive:
  // deleting a profile removes its rules, so an upsert done as delete plus insert would lose dr-1.
  auto prof = st_->UpsertProfile({.ID = "prof-1", .Name = "n", .RuleCount = 99});
  ASSERT_TRUE(prof);
  EXPECT_EQ(prof->RuleCount, 1) << "the count is the stored one";
  EXPECT_EQ(st_->GetProfile("prof-1")->RuleCount, 1);
  EXPECT_EQ(st_->GetDomainRule("dr-1")->Pattern, "x.com");

  ASSERT_TRUE(st_->UpsertNeverBypass({.ID = "nb-seed1", .Pattern = "y.com", .Kind = "domain"}));
  EXPECT_EQ(st_->GetNeverBypass("nb-seed1")->Pattern, "y.com");

  auto wl = st_->UpsertWhitelist({.CIDR = "10.0.0.1"});
  ASSERT_TRUE(wl);
  // The caller gave no time, so the store fills it in and returns it with the saved record.
  EXPECT_FALSE(wl->AddedAt.empty());
  auto ab = st_->UpsertAutoBypassed({.Host = "h"});
  ASSERT_TRUE(ab);
  EXPECT_FALSE(ab->AddedAt.empty());
  ASSERT_TRUE(st_->SetAutoBypassedPinned(ab->ID, true));
  EXPECT_TRUE(st_->ListAutoBypassed()->front().Pinned);

  model::AutoBypassConfig c{.Enabled = false, .ThresholdMbps = 7, .WindowSec = 9};
  ASSERT_TRUE(st_->SaveAutoBypassConfig(c));
  EXPECT_EQ(common::ToJSON(*st_->GetAutoBypassConfig()), common::ToJSON(c));

  ASSERT_TRUE(st_->UpdateAdminPassword("new-hash"));
  EXPECT_EQ(st_->GetAdmin()->PasswordHash, "new-hash");
}

// A health check's outcome changes the three health fields and nothing an
// operator set; a record that went away meanwhile is no error. A port's
// backup list reads back in order.
TEST_P(StoreContract, HealthOutcomesAndBackupLists) {
  ASSERT_TRUE(st_->UpsertUpstream({.ID = "u", .Name = "n", .Host = "h", .Port = 1, .Password = "pw"}));
  ASSERT_TRUE(st_->UpsertResourceProxy({.ID = "r", .Name = "rn", .Password = "rpw", .Group = "g"}));
  ASSERT_TRUE(st_->RecordProxyHealth("upstream", "u", "online", 12, "2030-01-01T00:00:00Z"));
  // A check without a measured latency passes nullopt, and the field must then read back as empty
  // rather than as zero.
  ASSERT_TRUE(st_->RecordProxyHealth("resource", "r", "offline", std::nullopt, "2030-01-01T00:00:00Z"));
  auto u = st_->GetUpstream("u");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Status, "online");
  EXPECT_EQ(u->LatencyMs, 12);
  EXPECT_EQ(u->LastCheckAt, "2030-01-01T00:00:00Z");
  EXPECT_EQ(u->Name, "n");
  EXPECT_EQ(u->Password, "pw");
  auto r = st_->ListResourceProxies()->front();
  EXPECT_EQ(r.Status, "offline");
  EXPECT_FALSE(r.LatencyMs);
  EXPECT_EQ(r.Password, "rpw");
  EXPECT_EQ(r.Group, "g");
  EXPECT_TRUE(st_->RecordProxyHealth("upstream", "gone", "online", 1, ""));
  EXPECT_TRUE(st_->RecordProxyHealth("resource", "gone", "online", 1, ""));

  // The backup IDs are deliberately unsorted, so a store that returned them in alphabetical order
  // would fail. Only "u" exists as an upstream, so backup IDs need not name a stored record.
  ASSERT_TRUE(st_->UpsertPort({.ID = "p", .PortNumber = 1080, .UpstreamID = "u",
                               .BackupUpstreamIDs = {"z", "a", "m"}}));
  EXPECT_EQ(st_->GetPort("p")->BackupUpstreamIDs, (std::vector<std::string>{"z", "a", "m"}));
  // The batch save must store the backup list too, not just the port's own fields.
  ASSERT_TRUE(st_->UpsertPorts({{.ID = "q", .PortNumber = 1081, .BackupUpstreamIDs = {"u"}}}));
  EXPECT_EQ(st_->GetPort("q")->BackupUpstreamIDs, std::vector<std::string>{"u"});
  // An update that leaves the list out clears it, as with any other replaced field.
  ASSERT_TRUE(st_->UpsertPort({.ID = "p", .PortNumber = 1080}));
  EXPECT_TRUE(st_->GetPort("p")->BackupUpstreamIDs.empty());
}

TEST_P(StoreContract, ConstraintsAndCascades) {
  ASSERT_TRUE(st_->UpsertPort({.ID = "p1", .PortNumber = 1080, .ProfileID = "prof-1"}));
  // The ID differs from p1's, so this is an insert that collides on the port number and not an
  // update of p1.
  auto dup = st_->UpsertPort({.ID = "p2", .PortNumber = 1080});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(core::ErrKind::kConstraint)) << dup.error().Text();

  // A batch is all or nothing.
  auto batch = st_->UpsertPorts({{.ID = "p3", .PortNumber = 3000}, {.ID = "p4", .PortNumber = 1080}});
  ASSERT_FALSE(batch);
  EXPECT_TRUE(batch.error().Is(core::ErrKind::kConstraint)) << batch.error().Text();
  // p3 is valid and precedes the colliding p4, so its absence shows that the rows already written
  // were taken back.
  EXPECT_THAT(IDs(st_->ListPorts()), ElementsAre("p1"));
  auto saved = st_->UpsertPorts({{.PortNumber = 3000}, {.PortNumber = 4000}});
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 2u);
  EXPECT_THAT((*saved)[0].ID, MatchesRegex("port-[0-9a-f]{12}"));
  // p1 plus the two ports of the second batch make three; nothing of the refused batch counts.
  EXPECT_EQ(st_->ListPorts()->size(), 3u);

  auto orphan = st_->UpsertDomainRule({.ProfileID = "no-such-profile"});
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().Is(core::ErrKind::kConstraint)) << orphan.error().Text();

  ASSERT_TRUE(st_->UpsertDomainRule({.ID = "dr-1", .ProfileID = "prof-1"}));
  ASSERT_TRUE(st_->UpsertDomainRule({.ID = "dr-2", .ProfileID = "prof-2"}));
  EXPECT_EQ(*st_->CountPortsUsingProfile("prof-1"), 1);
  ASSERT_TRUE(st_->DeleteProfile("prof-1"));
  EXPECT_THAT(IDs(st_->ListAllDomainRules()), ElementsAre("dr-2")) << "its rules go with it";
  EXPECT_EQ(st_->GetPort("p1")->ProfileID, "prof-1") << "ports keep pointing at it";
}

TEST_P(StoreContract, Settings) {
  // An unknown key is a successful call with an empty optional, unlike the record getters, which
  // fail with kNotFound.
  EXPECT_FALSE(st_->GetSetting("k")->has_value());
  ASSERT_TRUE(st_->SetSetting("k", ""));
  EXPECT_EQ(st_->GetSetting("k")->value_or("missing"), "");
  ASSERT_TRUE(st_->SetSetting("k", "v2"));
  EXPECT_EQ(st_->GetSetting("k")->value_or("missing"), "v2");
}

TEST_P(StoreContract, RouteStatistics) {
  ASSERT_TRUE(st_->InsertRouteBandwidth({{.TSBucket = 120'000, .Route = "upstream", .UpBytes = 1},
                                         {.TSBucket = 60'000, .Route = "upstream", .UpBytes = 2},
                                         {.TSBucket = 60'000, .Route = "direct", .DownBytes = 3}}));
  // A second sample of the same minute and route adds to it.
  ASSERT_TRUE(st_->InsertRouteBandwidth({{.TSBucket = 60'000, .Route = "upstream", .UpBytes = 10}}));
  auto series = st_->QueryRouteSeries(60'000);
  ASSERT_TRUE(series);
  std::vector<std::string> got;
  for (const auto& p : *series) {
    got.push_back(fmt::format("{} {} {} {}", p.TS, p.Route, p.Up, p.Down));
  }
  // The samples go in out of order but come back by minute, then by route name. The 60000 upstream
  // row shows 12, from 2 plus the later 10.
  EXPECT_THAT(got, ElementsAre("60000 direct 0 3", "60000 upstream 12 0", "120000 upstream 1 0"));
  // The start of the range is inclusive: from 120000 the sample at exactly 120000 is still
  // returned.
  EXPECT_EQ(st_->QueryRouteSeries(120'000)->size(), 1u);
  auto sum = st_->QueryRouteSummary(0);
  ASSERT_TRUE(sum);
  EXPECT_EQ(common::ToJSON(*sum), common::ToJSON([] {
              model::RouteTotals t;
              // Upstream adds up over both minutes, 1 + 2 + 10 = 13, while direct only has its 3
              // bytes down.
              t.Of("upstream").Up = 13;
              t.Of("direct").Down = 3;
              return t;
            }()));
  // Pruning removes buckets strictly before the given time, so the one at 120000 stays and the two
  // rows at 60000 go.
  ASSERT_TRUE(st_->PruneRouteBandwidth(120'000));
  EXPECT_EQ(st_->QueryRouteSeries(0)->size(), 1u);
}

TEST_P(StoreContract, AuditNewestFirstWithDefaultLimit) {
  for (const char* ts : {"2026-01-02T00:00:00Z", "2026-01-03T00:00:00Z", "2026-01-02T00:00:00Z"}) {
    ASSERT_TRUE(st_->AppendAudit({.TS = ts, .Action = ts}));
  }
  auto all = st_->ListAudit(0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].TS, "2026-01-03T00:00:00Z");
  EXPECT_THAT((*all)[1].ID, MatchesRegex("au-[0-9a-f]{12}"));
  // These two entries have the same time stamp and action, so only the generated ID tells them
  // apart.
  EXPECT_NE((*all)[1].ID, (*all)[2].ID);
  EXPECT_EQ(st_->ListAudit(2)->size(), 2u);
  // This entry comes first only if the clock is past the fixed time stamps above.
  ASSERT_TRUE(st_->AppendAudit({.Action = "now"}));
  auto latest = st_->ListAudit(1);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->front().Action, "now") << "an entry without a time stamp gets the current time";
  for (int i = 0; i < 205; ++i) ASSERT_TRUE(st_->AppendAudit({.Action = "x"}));
  // The log now holds 3 + 1 + 205 = 209 entries. A limit that is not positive means the default of
  // 200, so nine are cut off.
  EXPECT_EQ(st_->ListAudit(-1)->size(), 200u);
}

TEST_P(StoreContract, TransactionsKeepAllOrNothing) {
  // The body writes an upstream, a setting, an audit entry and a statistics sample, so rollback is
  // checked for each of these kinds of data. EXPECT is used inside because ASSERT cannot return
  // from a lambda that yields a result.
  auto failed = st_->Transact([&]() -> core::Result<void> {
    EXPECT_TRUE(st_->UpsertUpstream({.ID = "gone"}));
    EXPECT_TRUE(st_->SetSetting("k", "v"));
    EXPECT_TRUE(st_->AppendAudit({.Action = "gone"}));
    EXPECT_TRUE(st_->InsertRouteBandwidth({{.TSBucket = 60'000, .Route = "upstream", .UpBytes = 1}}));
    // Returning a failed result is what triggers the rollback, and the same error must reach the
    // caller of Transact unchanged.
    return core::Fail(core::Error("changed my mind"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "changed my mind");
  EXPECT_TRUE(st_->ListUpstreams()->empty());
  EXPECT_FALSE(st_->GetSetting("k")->has_value());
  EXPECT_TRUE(st_->ListAudit(0)->empty());
  EXPECT_TRUE(st_->QueryRouteSeries(0)->empty());

  // A nested call joins the outer one: its failure, when the outer one goes
  // on, undoes nothing by itself.
  auto kept = st_->Transact([&]() -> core::Result<void> {
    auto inner = st_->Transact([&]() -> core::Result<void> {
      EXPECT_TRUE(st_->UpsertUpstream({.ID = "inner"}));
      return core::Fail(core::Error("inner gives up"));
    });
    EXPECT_FALSE(inner);
    // The outer body ignores the inner failure and succeeds, so both upstreams are committed. Void
    // drops the saved record to fit the result type Transact expects.
    return Void(st_->UpsertUpstream({.ID = "outer"}));
  });
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_THAT(IDs(st_->ListUpstreams()), ElementsAre("outer", "inner"));
}

}  // namespace
}  // namespace storetest
