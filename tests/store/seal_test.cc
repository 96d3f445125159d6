// Sealed passwords and identifiers, alone and through the store's tables.
#include "common/seal.h"
#include "common/text.h"
#include "fixture.h"
#include "store/ids.h"

namespace storetest {
namespace {

using ::testing::MatchesRegex;
using ::testing::StartsWith;

TEST(Seal, RoundTripAndLayout) {
  const std::string key = RandomKey();
  // The inputs cover one byte, multi-byte UTF-8 characters and a text far longer than the nonce
  // and tag.
  for (std::string plain : {std::string("p"), std::string("pässwörd"), std::string(1000, 'z')}) {
    auto a = common::Seal(key, plain);
    auto b = common::Seal(key, plain);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b) << "a fresh nonce for every sealing";
    auto raw = common::Base64Decode(*a);
    ASSERT_TRUE(raw);
    // The 28 added bytes are a 12-byte nonce and a 16-byte tag, so "p" decodes to 29 bytes and the
    // long text to 1028. The size counts bytes, not characters.
    EXPECT_EQ(raw->size(), 28 + plain.size());
    EXPECT_EQ(*common::Unseal(key, *a), plain);
    EXPECT_EQ(*common::Unseal(key, *b), plain);
  }
  // Empty text is the exception to the 28-byte rule: it stays empty, with neither nonce nor tag.
  EXPECT_EQ(*common::Seal(key, ""), "");
  // An empty stored value never reaches the cipher, whatever the key.
  EXPECT_EQ(*common::Unseal("short key", ""), "");
}

TEST(Seal, OpeningFailures) {
  const std::string key = RandomKey();
  const std::string sealed = *common::Seal(key, "secret");
  std::string tampered = *common::Base64Decode(sealed);
  // The decoded value has 28 + 6 = 34 bytes, so index 14 exists. Flipping one bit keeps the length
  // and the base64 valid, which leaves only the tag check to refuse it.
  tampered[14] ^= 1;
  // The error prefix shows which step refused the value: base64 decoding, then the length check,
  // then opening. Twelve bytes pass the length check and fail on opening, while eleven stop before
  // it.
  struct Case {
    std::string name, key, stored, error_prefix;
  } cases[] = {
      {"other key", RandomKey(), sealed, "decrypt open: "},
      {"altered", key, common::Base64Encode(tampered), "decrypt open: "},
      {"12 bytes, no tag", key, common::Base64Encode(std::string(12, 'n')), "decrypt open: "},
      {"11 bytes", key, common::Base64Encode(std::string(11, 'n')), "decrypt: data too short"},
      {"not base64", key, "!!!notbase64", "decrypt base64: "},
  };
  for (const auto& c : cases) {
    auto r = common::Unseal(c.key, c.stored);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().Text(), StartsWith(c.error_prefix)) << c.name;
  }
}

TEST(Seal, Identifiers) {
  for (const char* prefix : {"up-", "port-", "prof-", "dr-", "au-"}) {
    auto a = store::newID(prefix);
    auto b = store::newID(prefix);
    ASSERT_TRUE(a && b);
    EXPECT_THAT(*a, MatchesRegex(std::string(prefix) + "[0-9a-f]{12}"));
    // Both IDs share the prefix, so the difference must lie in the hex digits.
    EXPECT_NE(*a, *b);
  }
}

TEST_F(StoreTest, PasswordsAreSealedAtRest) {
  auto up = st_->UpsertUpstream({.Name = "u", .Password = "up-secret"});
  auto port = st_->UpsertPort({.PortNumber = 30001, .Password = "port-secret"});
  auto rp = st_->UpsertResourceProxy({.Name = "r", .Password = "rp-secret"});
  auto open = st_->UpsertPort({.PortNumber = 30002});
  ASSERT_TRUE(up && port && rp && open);
  EXPECT_EQ(up->Password, "up-secret");  // the caller gets the plain text back

  for (const char* table : {"upstreams", "ports", "resource_proxies"}) {
    // Reads the column directly, without the store's unsealing. group_concat joins the rows, so
    // one search covers both ports, and each password set above contains "secret".
    const std::string stored = sql(std::string("SELECT group_concat(password,',') FROM ") + table);
    EXPECT_EQ(stored.find("secret"), std::string::npos) << table;
  }
  EXPECT_EQ(sql("SELECT password FROM ports WHERE port_number=30002"), "");

  // Saving an unchanged password seals it afresh.
  const std::string before = sql("SELECT password FROM upstreams");
  // The record returned by the first upsert carries its ID, so this rewrites the same row and the
  // query below still yields a single value.
  ASSERT_TRUE(st_->UpsertUpstream(*up));
  EXPECT_NE(sql("SELECT password FROM upstreams"), before);

  EXPECT_EQ(st_->GetUpstream(up->ID)->Password, "up-secret");
  EXPECT_EQ(st_->GetPort(port->ID)->Password, "port-secret");
  EXPECT_EQ((*st_->ListResourceProxies())[0].Password, "rp-secret");
}

// A value that cannot be opened no longer takes every list down: the record
// stays listed with an empty password, a port as disabled, and the other
// records keep theirs.
TEST_F(StoreTest, UnreadableSealedValueLeavesTheRestReadable) {
  ASSERT_TRUE(st_->UpsertUpstream({.Name = "u", .Password = "a"}));
  ASSERT_TRUE(st_->UpsertPort({.PortNumber = 30001, .Password = "b", .Enabled = true}));
  ASSERT_TRUE(st_->UpsertResourceProxy({.Name = "r", .Password = "c"}));
  // Taken while the table holds one upstream, so index 0 can only be the record sealed under the
  // first key.
  auto up_id = (*st_->ListUpstreams())[0].ID;
  // The key must change before Reopen() so that the reopened store uses it. The rows written above
  // stay sealed under the old key.
  cfg_.AESKey = RandomKey();
  Reopen();
  // Sealed under the new key: readable.
  ASSERT_TRUE(st_->UpsertUpstream({.Name = "good", .Password = "g"}));
  ASSERT_TRUE(st_->UpsertPort({.PortNumber = 30002, .Password = "p", .Enabled = true}));
  auto ups = st_->ListUpstreams();
  auto ports = st_->ListPorts();
  auto rps = st_->ListResourceProxies();
  auto one = st_->GetUpstream(up_id);
  ASSERT_TRUE(ups && ports && rps && one);
  ASSERT_EQ(ups->size(), 2u);
  // Matches by name, so this check doesn't depend on list order. The port checks below do: they
  // expect 30001 before 30002.
  for (const auto& u : *ups) EXPECT_EQ(u.Password, u.Name == "good" ? "g" : "") << u.Name;
  ASSERT_EQ(ports->size(), 2u);
  EXPECT_EQ((*ports)[0].Password, "");
  // The port was saved with Enabled set to true, so the false seen here comes from the failed
  // opening.
  EXPECT_FALSE((*ports)[0].Enabled) << "a port without its credentials must not serve";
  EXPECT_EQ((*ports)[1].Password, "p");
  EXPECT_TRUE((*ports)[1].Enabled);
  EXPECT_EQ((*rps)[0].Password, "");
  EXPECT_EQ(one->Password, "");
  // A record rewritten with a new password is readable again.
  ASSERT_TRUE(st_->UpsertUpstream({.ID = up_id, .Password = "fresh"}));
  EXPECT_EQ(st_->GetUpstream(up_id)->Password, "fresh");
}

}  // namespace
}  // namespace storetest
