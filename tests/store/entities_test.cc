// Entity operations: list orders, upsert semantics, Seq, RuleCount, not-found cases.
#include "fixture.h"

namespace storetest {
namespace {

using namespace std::chrono_literals;

// Turns a list result into its IDs in row order, so one comparison checks both which rows came
// back and their order. A failed result records a test failure and gives an empty vector instead
// of being dereferenced.
template <class T>
std::vector<std::string> IDs(const core::Result<std::vector<T>>& rows) {
  std::vector<std::string> out;
  if (!rows) {
    ADD_FAILURE() << rows.error().Text();
    return out;
  }
  for (const auto& r : *rows) out.push_back(r.ID);
  return out;
}

using Strings = std::vector<std::string>;

// The clock does not advance between a and b, so they share a creation time and their insertion
// order decides. c is written five seconds later.
TEST_F(StoreTest, UpstreamSeqAndOrder) {
  auto a = st_->UpsertUpstream({.Name = "a", .Type = "http", .Seq = 99});
  auto b = st_->UpsertUpstream({.Name = "b", .Type = "socks5"});
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->ID, b->ID);
  // rfind with position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(a->ID.rfind("up-", 0), 0u);
  EXPECT_GT(b->Seq, a->Seq);
  EXPECT_NE(a->Seq, 99) << "the Seq a caller sends is ignored";

  clock_.Advance(5s);
  auto c = st_->UpsertUpstream({.Name = "c"});
  ASSERT_TRUE(c);
  // Same second: newest insertion first; a later second comes before both.
  EXPECT_EQ(IDs(st_->ListUpstreams()), (Strings{c->ID, b->ID, a->ID}));

  // Updating keeps Seq, place and created_at, and replaces the other columns.
  clock_.Advance(5s);
  // Starting from the returned row carries the ID over, and an ID that is already stored makes the
  // upsert update instead of insert.
  model::Upstream upd = *a;
  upd.Name = "renamed";
  upd.LatencyMs = 42;
  upd.Status = "online";
  auto a2 = st_->UpsertUpstream(upd);
  ASSERT_TRUE(a2);
  EXPECT_EQ(a2->Seq, a->Seq);
  // The update ran ten seconds after a was created. Had it rewritten the creation time, a would
  // now lead the list.
  EXPECT_EQ(IDs(st_->ListUpstreams()), (Strings{c->ID, b->ID, a->ID}));
  auto got = st_->GetUpstream(a->ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "renamed");
  EXPECT_EQ(got->LatencyMs, 42);
  EXPECT_EQ(got->Seq, a->Seq);
  // b was inserted without a latency, which must read back as no value and not as 0.
  EXPECT_FALSE(st_->GetUpstream(b->ID)->LatencyMs.has_value());
  // Clearing a value must reach the database too: the 42 written above may not survive an update
  // that carries none.
  upd.LatencyMs.reset();
  ASSERT_TRUE(st_->UpsertUpstream(upd));
  EXPECT_FALSE(st_->GetUpstream(a->ID)->LatencyMs.has_value());

  EXPECT_TRUE(st_->DeleteUpstream(a->ID));
  auto gone = st_->GetUpstream(a->ID);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(core::ErrKind::kNotFound));
  auto del = st_->DeleteUpstream(a->ID);
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().Is(core::ErrKind::kNotFound));
}

// The higher number, 30002, goes in first, so insertion order and port order differ and the list
// can match only one of them.
TEST_F(StoreTest, PortsRoundTripInPortOrder) {
  model::Port p{.PortNumber = 30002, .UpstreamID = "up-x", .ProfileID = "prof-1",
                .AuthMode = "userpass", .Username = "u", .Password = "pw", .Group = "g",
                .Enabled = false, .ShardID = 3, .Status = "idle"};
  auto a = st_->UpsertPort(p);
  // p still has no ID, so the second upsert inserts another row. The number has to change as well,
  // because port numbers are unique.
  p.PortNumber = 30001;
  p.Enabled = true;
  auto b = st_->UpsertPort(p);
  ASSERT_TRUE(a && b);
  auto list = st_->ListPorts();
  ASSERT_EQ(IDs(list), (Strings{b->ID, a->ID}));
  // Index 1 is port 30002, the row written with Enabled false. Checking both rows shows the flag
  // is stored per port.
  const model::Port& got = (*list)[1];
  EXPECT_EQ(got.PortNumber, 30002);
  EXPECT_FALSE(got.Enabled);
  EXPECT_TRUE((*list)[0].Enabled);
  EXPECT_EQ(got.Password, "pw");
  EXPECT_EQ(got.Group, "g");
  EXPECT_EQ(got.ShardID, 3);
  EXPECT_EQ(got.AuthMode, "userpass");
  // The same order, the IDs and numbers alone.
  auto refs = st_->ListPortRefs();
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->size(), 2u);
  EXPECT_EQ((*refs)[0].ID, b->ID);
  EXPECT_EQ((*refs)[0].PortNumber, 30001);
  EXPECT_EQ((*refs)[1].ID, a->ID);
  EXPECT_EQ((*refs)[1].PortNumber, 30002);

  // Another port's number is refused and nothing changes.
  model::Port clash = *a;
  // 30001 belongs to b. The user name changes in the same call, so a partly applied update would
  // show up as "changed" in the read after the refusal.
  clash.PortNumber = 30001;
  clash.Username = "changed";
  auto r = st_->UpsertPort(clash);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::ErrKind::kConstraint)) << r.error().Text();
  EXPECT_EQ(st_->GetPort(a->ID)->Username, "u");
  EXPECT_TRUE(st_->DeletePort(a->ID));
  EXPECT_TRUE(st_->GetPort(a->ID).error().Is(core::ErrKind::kNotFound));
}

// A port's plan and its used figure outlive the process; the figure goes
// with its port, and a figure for a port deleted meanwhile is not saved.
TEST_F(StoreTest, PlanAndUsageSurviveReopen) {
  // One port gets a plan and the other none, so the reads after reopening can tell a missing plan
  // from a plan full of zeros.
  model::Port p{.PortNumber = 30010, .AuthMode = "open"};
  p.Plan = model::PortPlan{.QuotaBytes = 5 << 20, .Period = "monthly", .ResetDay = 31,
                           .MaxConnections = 2};
  auto a = st_->UpsertPort(p);
  auto b = st_->UpsertPort(model::Port{.PortNumber = 30011, .AuthMode = "open"});
  ASSERT_TRUE(a && b);
  // The map mixes a figure for a stored port with one for an ID that has no port. The save must
  // succeed as a whole and drop just the second.
  std::map<std::string, model::PlanUsage> usage{
      {a->ID, {.UsedBytes = 4 << 20, .PeriodStartMs = 10, .PeriodEndMs = 20,
               .PeriodKey = "monthly:31", .WarnedPercent = 80, .ResetAtMs = 5}},
      {"port-gone", {.UsedBytes = 1}}};
  ASSERT_TRUE(st_->SavePlanUsage(usage));
  // The figure becomes 4194304 + 1 = 4194305. The single entry listed after reopening shows that
  // the second save made no second row.
  usage[a->ID].UsedBytes += 1;  // a second save updates in place
  ASSERT_TRUE(st_->SavePlanUsage(usage));
  // Closing and opening again makes the reads below come from the file and not from anything the
  // first store held in memory.
  Reopen();
  auto got = st_->GetPort(a->ID);
  ASSERT_TRUE(got && got->Plan);
  EXPECT_EQ(got->Plan->QuotaBytes, 5 << 20);
  EXPECT_EQ(got->Plan->ResetDay, 31);
  EXPECT_EQ(got->Plan->MaxConnections, 2);
  EXPECT_FALSE(st_->GetPort(b->ID)->Plan);
  auto listed = st_->ListPlanUsage();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  const model::PlanUsage& u = listed->at(a->ID);
  EXPECT_EQ(u.UsedBytes, (4 << 20) + 1);
  EXPECT_EQ(u.PeriodKey, "monthly:31");
  EXPECT_EQ(u.WarnedPercent, 80);
  EXPECT_EQ(u.PeriodEndMs, 20);

  // The plan keeper's listing: planned ports only, in number order.
  auto later = *got;
  // Without an ID the copy is inserted as a new port. Its number, 30009, sorts before 30010
  // although it is added last, so number order is told apart from insertion order.
  later.ID.clear();
  later.PortNumber = 30009;
  later.Plan = model::PortPlan{.ExpiresAt = "2030-01-01T00:00:00Z"};
  auto c = st_->UpsertPort(later);
  ASSERT_TRUE(c);
  auto plans = st_->ListPortPlans();
  ASSERT_TRUE(plans);
  // Three ports exist here, and the one on 30011 has no plan, so two are listed.
  ASSERT_EQ(plans->size(), 2u);
  EXPECT_EQ((*plans)[0].ID, c->ID);
  EXPECT_EQ((*plans)[0].Plan.ExpiresAt, "2030-01-01T00:00:00Z");
  EXPECT_EQ((*plans)[1].PortNumber, 30010);
  EXPECT_EQ((*plans)[1].Plan.QuotaBytes, 5 << 20);
  ASSERT_TRUE(st_->DeletePort(c->ID));

  // Taking the plan off keeps the port; deleting the port drops its figure.
  got->Plan.reset();
  // An upsert replaces the whole row, so an empty Plan clears the stored one.
  ASSERT_TRUE(st_->UpsertPort(*got));
  EXPECT_FALSE(st_->GetPort(a->ID)->Plan);
  ASSERT_TRUE(st_->DeletePort(a->ID));
  // a's figure was the single one listed earlier, so an empty map shows that it went with its
  // port.
  EXPECT_TRUE(st_->ListPlanUsage()->empty());
}

// A batch is one transaction: a clash in the middle saves none of it, and the
// same batch without the clash then saves all of it.
TEST_F(StoreTest, UpsertPortsIsAllOrNothing) {
  // 40003 is taken before the batch of 40001 to 40005 runs, so the clash is at the third entry,
  // with two entries ahead of it that must be undone.
  ASSERT_TRUE(st_->UpsertPort({.PortNumber = 40003}));
  std::vector<model::Port> batch;
  for (int64_t n = 40001; n <= 40005; ++n) batch.push_back({.PortNumber = n, .Password = "pw"});
  auto r = st_->UpsertPorts(batch);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::ErrKind::kConstraint)) << r.error().Text();
  // The one port left is 40003. A count of 3 would mean that 40001 and 40002 had stayed.
  EXPECT_EQ(st_->ListPorts()->size(), 1u);
  // Index 2 holds 40003, since the batch starts at 40001. Four entries remain, none of them taken.
  batch.erase(batch.begin() + 2);
  auto ok = st_->UpsertPorts(batch);
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_EQ(ok->size(), 4u);
  EXPECT_TRUE((*ok)[0].ID.starts_with("port-"));
  auto list = st_->ListPorts();
  // The earlier port plus the four new ones. Index 4 is 40005, which came from the batch and so
  // carries its password.
  ASSERT_EQ(list->size(), 5u);
  EXPECT_EQ((*list)[4].Password, "pw");
}

TEST_F(StoreTest, ProfilesOrderAndRuleCount) {
  // Removing two of the seeded profiles leaves prof-1, which keeps the expected list short.
  ASSERT_TRUE(st_->DeleteProfile("prof-2"));
  ASSERT_TRUE(st_->DeleteProfile("prof-3"));
  ASSERT_TRUE(st_->UpsertProfile({.ID = "prof-abc", .Name = "x"}));
  // The ID is not stored yet, so the profile is inserted under the ID given. RuleCount 77 has no
  // effect: the count comes from the rules, and there are none.
  auto simple = st_->UpsertProfile({.ID = "simple-1", .Name = "s", .Mode = "proxy_list",
                                    .CatchAll = "direct", .RuleCount = 77});
  ASSERT_TRUE(simple);
  EXPECT_EQ(simple->RuleCount, 0);
  // simple-1 leads although it was added last and "prof-" sorts before "simple-" in byte order.
  EXPECT_EQ(IDs(st_->ListProfiles()), (Strings{"simple-1", "prof-1", "prof-abc"}));

  for (const char* pat : {"a.com", "b.com", "c.com"}) {
    ASSERT_TRUE(st_->UpsertDomainRule({.ProfileID = "simple-1", .Pattern = pat}));
  }
  // The caller sends 0 but gets 3 back, one for each rule added in the loop, so saving a profile
  // neither loses nor resets its count.
  auto again = st_->UpsertProfile({.ID = "simple-1", .Name = "s2", .RuleCount = 0});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->RuleCount, 3);
  EXPECT_EQ(again->Name, "s2");
  // The first write set "direct". A field left out of a later upsert is stored with its default
  // and does not keep the old value.
  EXPECT_EQ(again->CatchAll, "");
  EXPECT_EQ(st_->GetProfile("simple-1")->RuleCount, 3);
  auto list = st_->ListProfiles();
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].RuleCount, 3);
  EXPECT_EQ((*list)[1].RuleCount, 0);

  auto fresh = st_->UpsertProfile({.Name = "new"});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->ID.rfind("prof-", 0), 0u);
  EXPECT_TRUE(st_->GetProfile("nope").error().Is(core::ErrKind::kNotFound));
}

TEST_F(StoreTest, DomainRules) {
  // prof-1 and prof-2 come from the seed. A rule can only be added to a profile that exists.
  ASSERT_TRUE(st_->UpsertDomainRule({.ID = "dr-b", .ProfileID = "prof-1", .Pattern = "b"}));
  ASSERT_TRUE(st_->UpsertDomainRule({.ID = "dr-a", .ProfileID = "prof-2", .Pattern = "a"}));
  ASSERT_TRUE(st_->UpsertDomainRule({.ID = "dr-c", .ProfileID = "prof-1", .Pattern = "c"}));
  EXPECT_EQ(IDs(st_->ListDomainRules("prof-1")), (Strings{"dr-b", "dr-c"}));
  // In the order they were added, not by id.
  EXPECT_EQ(IDs(st_->ListAllDomainRules()), (Strings{"dr-b", "dr-a", "dr-c"}));
  // An update may move a rule to another profile and replaces every column.
  ASSERT_TRUE(st_->UpsertDomainRule({.ID = "dr-b", .ProfileID = "prof-2", .Pattern = "bb",
                                     .Kind = "keyword", .Action = "resource", .Note = "n",
                                     .ResourceGroup = "grp"}));
  // Reading the raw row with SELECT * pins the column order as well as the values, so a column
  // added to domain_rules changes this string.
  EXPECT_EQ(sql("SELECT * FROM domain_rules WHERE id='dr-b'"),
            "dr-b|prof-2|bb|keyword|resource|n|grp");
  EXPECT_TRUE(st_->DeleteDomainRule("dr-b"));
  EXPECT_TRUE(st_->DeleteDomainRule("dr-b").error().Is(core::ErrKind::kNotFound));
}

TEST_F(StoreTest, NewestFirstListsBreakTiesByInsertion) {
  // Three entries within one second, then one a second later.
  std::vector<std::string> wl, ab, rp;
  for (int i = 0; i < 4; ++i) {
    // Entries 0 to 2 share a second and entry 3 comes a second later. Newest first with ties
    // broken by insertion gives 3, 2, 1, 0, the exact reverse of the order they were added.
    if (i == 3) clock_.Advance(1s);
    wl.push_back(st_->UpsertWhitelist({.CIDR = "203.0.113." + std::to_string(i)})->ID);
    ab.push_back(st_->UpsertAutoBypassed({.Host = "h" + std::to_string(i)})->ID);
    rp.push_back(st_->UpsertResourceProxy({.Name = "r" + std::to_string(i)})->ID);
  }
  const Strings rev_wl(wl.rbegin(), wl.rend()), rev_ab(ab.rbegin(), ab.rend()),
      rev_rp(rp.rbegin(), rp.rend());
  EXPECT_EQ(IDs(st_->ListWhitelist()), rev_wl);
  EXPECT_EQ(IDs(st_->ListAutoBypassed()), rev_ab);
  EXPECT_EQ(IDs(st_->ListResourceProxies()), rev_rp);

  // A given AddedAt is kept; the list follows it.
  auto old = st_->UpsertWhitelist({.CIDR = "198.51.100.0/24", .AddedAt = "2001-01-01T00:00:00Z"});
  ASSERT_TRUE(old);
  // This entry is inserted last but dated 2001, so it goes to the end: insertion order decides
  // between equal times only.
  EXPECT_EQ(IDs(st_->ListWhitelist()).back(), old->ID);
  EXPECT_EQ(old->ID.rfind("ip-", 0), 0u);
}

TEST_F(StoreTest, WhitelistAndAutoBypassedUpdates) {
  auto w = st_->UpsertWhitelist({.CIDR = "203.0.113.9", .Note = "a"});
  ASSERT_TRUE(w);
  // The fixture's clock starts at 1800000000 seconds after the Unix epoch, which is this time in
  // UTC.
  EXPECT_EQ(w->AddedAt, "2027-01-15T08:00:00Z");
  model::WhitelistIP upd = *w;
  upd.Note = "b";
  ASSERT_TRUE(st_->UpsertWhitelist(upd));
  // The query has no WHERE, so an update that inserted a second row would add a line to the
  // result.
  EXPECT_EQ(sql("SELECT id,cidr,note FROM whitelist_ips"), w->ID + "|203.0.113.9|b");
  EXPECT_TRUE(st_->DeleteWhitelist("ip-000000000000").error().Is(core::ErrKind::kNotFound));

  auto d = st_->UpsertAutoBypassed({.Host = "cdn.example", .Scope = "global", .PeakMbps = 12.5,
                                    .ExpiresAt = "2027-01-16T08:00:00Z"});
  ASSERT_TRUE(d);
  // Pinning has a call of its own that takes the ID and the flag. The checks below show that it
  // leaves the other columns as they were.
  ASSERT_TRUE(st_->SetAutoBypassedPinned(d->ID, true));
  auto list = st_->ListAutoBypassed();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE((*list)[0].Pinned);
  EXPECT_DOUBLE_EQ((*list)[0].PeakMbps, 12.5);
  EXPECT_EQ((*list)[0].ExpiresAt, "2027-01-16T08:00:00Z");
  EXPECT_TRUE(st_->SetAutoBypassedPinned("ab-missing", true).error().Is(core::ErrKind::kNotFound));
  EXPECT_TRUE(st_->DeleteAutoBypassed(d->ID));
  EXPECT_TRUE(st_->DeleteAutoBypassed(d->ID).error().Is(core::ErrKind::kNotFound));
}

TEST_F(StoreTest, AutoBypassConfigAndNeverBypass) {
  // Each value differs from the seeded configuration, so a save that did nothing cannot pass.
  model::AutoBypassConfig c{.Enabled = false, .ThresholdMbps = 9, .WindowSec = 30,
                            .IncludeRootWildcard = true, .PinTtlHours = 48};
  ASSERT_TRUE(st_->SaveAutoBypassConfig(c));
  auto got = st_->GetAutoBypassConfig();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->Enabled);
  EXPECT_EQ(got->ThresholdMbps, 9);
  EXPECT_TRUE(got->IncludeRootWildcard);
  EXPECT_EQ(got->PinTtlHours, 48);
  // With the row gone the getter reports not found and does not make up defaults.
  sql("DELETE FROM auto_bypass_config");
  EXPECT_TRUE(st_->GetAutoBypassConfig().error().Is(core::ErrKind::kNotFound));
  ASSERT_TRUE(st_->SaveAutoBypassConfig(c));  // recreates row 1
  EXPECT_EQ(sql("SELECT id FROM auto_bypass_config"), "1");

  // Byte order of identifiers: upper case sorts before lower case.
  ASSERT_TRUE(st_->UpsertNeverBypass({.ID = "nb-Z", .Pattern = "z"}));
  auto fresh = st_->UpsertNeverBypass({.Pattern = "x.com", .Kind = "suffix"});
  ASSERT_TRUE(fresh);
  // One ID is generated, so its place is unknown beforehand. The list is compared with its own
  // sorted copy instead of a fixed one.
  auto ids = IDs(st_->ListNeverBypass());
  Strings sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(ids, sorted);
  // An absent ID gives ids.size(), so the comparison below fails if nb-Z is missing from the list.
  auto pos = [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
  EXPECT_LT(pos("nb-Z"), pos("nb-seed1"));
  ASSERT_TRUE(st_->UpsertNeverBypass({.ID = "nb-Z", .Pattern = "zz", .Kind = "keyword", .Note = "n"}));
  EXPECT_EQ(sql("SELECT * FROM never_bypass WHERE id='nb-Z'"), "nb-Z|zz|keyword|n");
  EXPECT_TRUE(st_->DeleteNeverBypass("nb-Z"));
  EXPECT_TRUE(st_->DeleteNeverBypass("nb-Z").error().Is(core::ErrKind::kNotFound));
}

TEST_F(StoreTest, ResourceProxyUpdateKeepsCreation) {
  // a is created ten seconds before b and updated after it. a staying second shows that the update
  // kept its creation time.
  auto a = st_->UpsertResourceProxy({.Name = "a", .Type = "socks5", .Host = "h", .Port = 1080,
                                     .Username = "u", .Password = "p", .Group = "g",
                                     .Status = "unknown", .LatencyMs = 7});
  clock_.Advance(10s);
  auto b = st_->UpsertResourceProxy({.Name = "b"});
  ASSERT_TRUE(a && b);
  // upd is a copy of the stored entry, so the fields left alone here, such as Port and Password,
  // must come back as first given.
  model::ResourceProxy upd = *a;
  upd.Name = "a2";
  upd.LatencyMs.reset();
  ASSERT_TRUE(st_->UpsertResourceProxy(upd));
  auto list = st_->ListResourceProxies();
  ASSERT_EQ(IDs(list), (Strings{b->ID, a->ID}));
  EXPECT_EQ((*list)[1].Name, "a2");
  EXPECT_EQ((*list)[1].Port, 1080);
  EXPECT_FALSE((*list)[1].LatencyMs.has_value());
  EXPECT_EQ((*list)[1].Password, "p");
  EXPECT_TRUE(st_->DeleteResourceProxy(a->ID));
  EXPECT_TRUE(st_->DeleteResourceProxy(a->ID).error().Is(core::ErrKind::kNotFound));
}

}  // namespace
}  // namespace storetest
