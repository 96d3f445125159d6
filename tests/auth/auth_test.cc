#include "auth/auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/bcrypt.h"
#include "core/fake_clock.h"
#include "fakes/fake_store.h"

namespace {

using namespace std::chrono_literals;

class AuthTest : public ::testing::Test {
 protected:
  AuthTest() {
    model::Admin a;
    a.ID = "1";
    a.Username = "admin";
    a.PasswordHash = *common::BcryptHash("correct-horse", 4);
    store_.SetAdmin(a);
  }


  std::string err(const core::Result<std::string>& r) { return r ? "ok" : r.error().Text(); }
  std::string err(const core::Result<void>& r) { return r ? "ok" : r.error().Text(); }

  fakes::FakeStore store_;
  core::FakeClock clock_;
  auth::Auth auth_{store_, config::Config{}, {.bcrypt_cost = 4}, clock_};
};

TEST_F(AuthTest, FifthFailureLocksAddressForFifteenMinutes) {
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(err(auth_.Login("admin", "wrong", "1.1.1.1")), "invalid credentials") << i;
    clock_.Advance(1min);
  }
  auto fifth = auth_.Login("admin", "wrong", "1.1.1.1");
  ASSERT_FALSE(fifth);
  EXPECT_TRUE(fifth.error().Is(core::ErrKind::kTooManyAttempts));
  EXPECT_EQ(fifth.error().Text(), "too many attempts, temporarily locked");
  const auto locked_at = clock_.Now();

  // The right password is refused while locked, and other addresses still log in.
  clock_.SetWall(locked_at + 14min + 59s);
  EXPECT_EQ(err(auth_.Login("admin", "correct-horse", "1.1.1.1")),
            "too many attempts, temporarily locked");
  EXPECT_EQ(err(auth_.Login("admin", "correct-horse", "2.2.2.2")), "ok");

  // Exactly 15 minutes after the locking failure the slate is clean again:
  // one more failure is failure one, not six.
  clock_.SetWall(locked_at + 15min);
  EXPECT_EQ(err(auth_.Login("admin", "wrong", "1.1.1.1")), "invalid credentials");
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(err(auth_.Login("admin", "wrong", "1.1.1.1")), "invalid credentials");
  }
  EXPECT_EQ(err(auth_.Login("admin", "correct-horse", "1.1.1.1")), "ok");
}

TEST_F(AuthTest, FailureCountingRules) {
  // Failures older than the window drop out.
  for (int i = 0; i < 4; i++) ASSERT_FALSE(auth_.Login("admin", "wrong", "a"));
  clock_.Advance(15min + 1s);
  EXPECT_EQ(err(auth_.Login("admin", "wrong", "a")), "invalid credentials");

  // A success empties the list.
  for (int i = 0; i < 3; i++) ASSERT_FALSE(auth_.Login("admin", "wrong", "b"));
  ASSERT_TRUE(auth_.Login("admin", "correct-horse", "b"));
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(err(auth_.Login("admin", "wrong", "b")), "invalid credentials");
  }

  // A user name differing only in case fails even with the right password, and counts.
  for (int i = 0; i < 4; i++) ASSERT_FALSE(auth_.Login("admin", "wrong", "c"));
  EXPECT_EQ(err(auth_.Login("Admin", "correct-horse", "c")),
            "too many attempts, temporarily locked");
}

TEST_F(AuthTest, TokensAndSessionLifetimes) {
  auto t1 = auth_.Login("admin", "correct-horse", "a");
  auto t2 = auth_.Login("admin", "correct-horse", "a");
  ASSERT_TRUE(t1 && t2);
  EXPECT_NE(*t1, *t2);
  for (const auto& t : {*t1, *t2}) {
    EXPECT_EQ(t.size(), 43u);
    EXPECT_EQ(t.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  EXPECT_EQ(auth_.Validate(*t1).value_or(""), "admin");
  EXPECT_EQ(auth_.Validate(*t2).value_or(""), "admin");

  // t1 used every 11 hours dies at 24 h; t2 idle for exactly 12 h lives, then
  // 12 h and a second kills it.
  clock_.Advance(11h);
  EXPECT_TRUE(auth_.Validate(*t1));
  clock_.Advance(1h);
  EXPECT_TRUE(auth_.Validate(*t2));  // idle exactly 12 h
  clock_.Advance(11h);
  EXPECT_TRUE(auth_.Validate(*t1));  // 23 h old
  clock_.Advance(1h + 1s);
  EXPECT_FALSE(auth_.Validate(*t1));  // 24 h 1 s old
  EXPECT_FALSE(auth_.Validate(*t2));  // idle 12 h 1 s
  EXPECT_EQ(auth_.SessionCount(), 0u);  // expired sessions are removed
}

TEST_F(AuthTest, LogoutAndPurge) {
  auto t = auth_.Login("admin", "correct-horse", "a");
  ASSERT_TRUE(t);
  auth_.Logout("");
  auth_.Logout("unknown");
  EXPECT_TRUE(auth_.Validate(*t));
  auth_.Logout(*t);
  EXPECT_FALSE(auth_.Validate(*t));

  // A later login purges idle sessions and clean address records.
  auto old = auth_.Login("admin", "correct-horse", "b");
  ASSERT_FALSE(auth_.Login("admin", "wrong", "c"));
  clock_.Advance(13h);
  ASSERT_TRUE(auth_.Login("admin", "correct-horse", "d"));
  EXPECT_EQ(auth_.SessionCount(), 1u);
  EXPECT_EQ(auth_.AddressRecordCount(), 1u);  // only "d" remains
  (void)old;
}

TEST_F(AuthTest, ChangePassword) {
  auto t = auth_.Login("admin", "correct-horse", "a");
  ASSERT_TRUE(t);

  // Short new password: validation error, nothing counted.
  for (int i = 0; i < 6; i++) {
    auto r = auth_.ChangePassword("admin", "correct-horse", "1234567", "a");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(core::ErrKind::kValidation));
    EXPECT_EQ(r.error().Text(), "validation error: password must be at least 8 characters");
  }
  // Over 72 bytes: the hasher refuses and the old password stays valid.
  auto long_pw = auth_.ChangePassword("admin", "correct-horse", std::string(73, 'x'), "a");
  ASSERT_FALSE(long_pw);
  EXPECT_TRUE(long_pw.error().Text().starts_with("hash password: ")) << long_pw.error().Text();
  EXPECT_TRUE(auth_.Validate(*t));

  // A store failure keeps the old password and sessions.
  store_.FailOn("UpdateAdminPassword", core::Errorf("disk full"), 1);
  EXPECT_EQ(err(auth_.ChangePassword("admin", "correct-horse", "12345678", "a")),
            "update password: disk full");
  EXPECT_TRUE(auth_.Validate(*t));

  EXPECT_EQ(err(auth_.ChangePassword("ignored", "correct-horse", "12345678", "a")), "ok");
  EXPECT_FALSE(auth_.Validate(*t));
  EXPECT_EQ(auth_.SessionCount(), 0u);
  EXPECT_FALSE(auth_.Login("admin", "correct-horse", "a"));
  EXPECT_TRUE(auth_.Login("admin", "12345678", "a"));
}

TEST_F(AuthTest, WrongCurrentPasswordCountsWithLogins) {
  for (int i = 0; i < 3; i++) ASSERT_FALSE(auth_.Login("admin", "wrong", "a"));
  EXPECT_EQ(err(auth_.ChangePassword("admin", "wrong", "12345678", "a")), "invalid credentials");
  EXPECT_EQ(err(auth_.ChangePassword("admin", "wrong", "12345678", "a")),
            "too many attempts, temporarily locked");
  EXPECT_EQ(err(auth_.Login("admin", "correct-horse", "a")),
            "too many attempts, temporarily locked");
  EXPECT_EQ(err(auth_.ChangePassword("admin", "correct-horse", "12345678", "a")),
            "too many attempts, temporarily locked");
}

TEST_F(AuthTest, StoreErrorsAreWrappedAndNotCounted) {
  store_.RemoveAdmin();
  for (int i = 0; i < 6; i++) {
    auto r = auth_.Login("admin", "x", "a");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "get admin: not found");
    EXPECT_TRUE(r.error().Is(core::ErrKind::kNotFound));
  }
  EXPECT_EQ(auth_.SessionCount(), 0u);
}

// Session checks must not queue behind a login's bcrypt comparison.
// The addresses the login lane lets go first: the most recent ones that
// logged in, for a bounded time.
TEST_F(AuthTest, RemembersRecentGoodAddressesBounded) {
  EXPECT_FALSE(auth_.KnownGoodAddress("10.0.0.1"));
  for (size_t i = 0; i <= auth::kGoodAddresses; ++i) {
    auth_.NoteGoodAddress("10.0.0." + std::to_string(i + 1));
    clock_.Advance(1s);
  }
  // One more than fits: the one noted longest ago made room.
  EXPECT_FALSE(auth_.KnownGoodAddress("10.0.0.1"));
  EXPECT_TRUE(auth_.KnownGoodAddress("10.0.0.2"));
  EXPECT_TRUE(auth_.KnownGoodAddress("10.0.0." + std::to_string(auth::kGoodAddresses + 1)));
  // Noting again refreshes an address.
  clock_.Advance(auth::kGoodAddressMemory - 10s);
  auth_.NoteGoodAddress("10.0.0.2");
  clock_.Advance(10s);
  EXPECT_TRUE(auth_.KnownGoodAddress("10.0.0.2"));
  EXPECT_FALSE(auth_.KnownGoodAddress("10.0.0.3"));
}

TEST(AuthConcurrency, ValidateDoesNotWaitForLogin) {
  fakes::FakeStore store;
  model::Admin a;
  a.Username = "admin";
  a.PasswordHash = *common::BcryptHash("pw-pw-pw-pw", 12);  // a slow hash on purpose
  store.SetAdmin(a);
  auth::Auth au(store, config::Config{});
  auto token = au.Login("admin", "pw-pw-pw-pw", "x");
  ASSERT_TRUE(token);

  std::atomic<bool> login_done{false};
  std::thread login([&] {
    (void)au.Login("admin", "wrong", "y");
    login_done = true;
  });
  // Validations complete while the login is still hashing: count how many
  // finish before the login does. Behind a shared lock at most one or two would.
  std::this_thread::sleep_for(20ms);  // let the login reach its hash
  int before = 0;
  while (!login_done) {
    if (au.Validate(*token) && !login_done) before++;
  }
  login.join();
  EXPECT_GT(before, 100);
}

}  // namespace
