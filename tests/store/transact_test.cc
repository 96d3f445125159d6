// Transactions: all writes of a transaction or none, nested calls joining the
// outer one, and other threads' statements waiting until it ends.
#include <atomic>
#include <thread>

#include "fixture.h"

namespace storetest {
namespace {

using namespace std::chrono_literals;

size_t Count(store::Store& st) { return st.ListUpstreams()->size(); }

TEST_F(StoreTest, TransactKeepsAllOrNothing) {
  auto ok = st_->Transact([&]() -> core::Result<void> {
    for (int i = 0; i < 3; i++) {
      if (auto r = st_->UpsertUpstream({.Name = "u" + std::to_string(i), .Password = "pw"}); !r) {
        return core::Fail(r.error());
      }
    }
    // Reads inside see the transaction's own writes, the two-step profile
    // list included.
    EXPECT_EQ(Count(*st_), 3u);
    EXPECT_TRUE(st_->ListProfiles());
    return {};
  });
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(Count(*st_), 3u);

  auto failed = st_->Transact([&]() -> core::Result<void> {
    EXPECT_TRUE(st_->UpsertUpstream({.Name = "gone"}));
    EXPECT_TRUE(st_->SetSetting("simple-upstream-order", "[]"));
    auto nested = st_->Transact([&]() -> core::Result<void> {
      EXPECT_TRUE(st_->DeleteUpstream(st_->ListUpstreams()->front().ID));
      return {};
    });
    EXPECT_TRUE(nested);
    // A uniqueness failure in the middle: everything before it goes too.
    model::Port p{.PortNumber = 20000, .ProfileID = "prof-1"};
    EXPECT_TRUE(st_->UpsertPort(p));
    if (auto again = st_->UpsertPort(p); !again) return core::Fail(again.error());
    return {};
  });
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("UNIQUE"), std::string::npos) << failed.error().Text();
  EXPECT_EQ(Count(*st_), 3u);
  EXPECT_TRUE(st_->ListPorts()->empty());
  EXPECT_FALSE(st_->GetSetting("simple-upstream-order")->has_value());
}

TEST_F(StoreTest, OtherThreadsWaitForTheTransaction) {
  std::atomic<bool> inside{false}, other_done{false};
  std::thread other;
  auto r = st_->Transact([&]() -> core::Result<void> {
    other = std::thread([&] {
      while (!inside) std::this_thread::sleep_for(1ms);
      (void)st_->UpsertUpstream({.Name = "other"});
      other_done = true;
    });
    EXPECT_TRUE(st_->UpsertUpstream({.Name = "mine"}));
    inside = true;
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(other_done) << "another thread wrote inside the transaction";
    return core::Fail(core::Error("changed my mind"));
  });
  other.join();
  ASSERT_FALSE(r);
  auto ups = *st_->ListUpstreams();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].Name, "other") << "the other thread's write is its own, not rolled back";
}

}  // namespace
}  // namespace storetest
