/*
 * Exercises core's error values: the sentinels, wrapping with Wrap and Wrapf, and Result. Each
 * error is read back as composed text, as a kind, or as both, because wrapping has to preserve the
 * two together.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace {

TEST(Error, WrappingKeepsKindAndComposesText) {
  core::Error base = core::ErrNotFound();
  core::Error once = core::Wrap("get port", base);
  core::Error twice = core::Wrap("store: open", once);
  EXPECT_EQ(twice.Text(), "store: open: get port: not found");
  EXPECT_TRUE(core::Is(twice, core::ErrKind::kNotFound));
  EXPECT_FALSE(core::Is(twice, core::ErrKind::kValidation));
  // The outer wrapper has no kind of its own, yet Is finds kNotFound two levels down, so code that
  // tests a wrapped error has to ask Is and not OwnKind.
  EXPECT_EQ(twice.OwnKind(), core::ErrKind::kNone);
}

TEST(Error, WrapfEmbedsTheCauseAnywhere) {
  // The first argument supplies the kind, while its text reaches the message only through the
  // first {} of the format.
  auto e = core::Wrapf(core::ErrValidation(), "{}: port {} is reserved ({}) and cannot be used for a proxy",
                       core::ErrValidation().Text(), 22, "SSH");
  EXPECT_EQ(e.Text(), "validation error: port 22 is reserved (SSH) and cannot be used for a proxy");
  EXPECT_TRUE(e.Is(core::ErrKind::kValidation));
  auto v = core::ValidationErrorf("mật khẩu quá ngắn");
  EXPECT_EQ(v.Text(), "validation error: mật khẩu quá ngắn");
  EXPECT_TRUE(core::Wrap("handler", v).Is(core::ErrKind::kValidation));
}

TEST(Error, SentinelTexts) {
  EXPECT_EQ(core::ErrNotFound().Text(), "not found");
  EXPECT_EQ(core::ErrValidation().Text(), "validation error");
  EXPECT_EQ(core::ErrInvalidCredentials().Text(), "invalid credentials");
  EXPECT_EQ(core::ErrTooManyAttempts().Text(), "too many attempts, temporarily locked");
  EXPECT_EQ(core::ErrMihomoNotRunning().Text(), "mihomo is not running");
  EXPECT_TRUE(core::ErrMihomoNotRunning().Is(core::ErrKind::kMihomoNotRunning));
}

TEST(Error, ResultCarriesErrors) {
  auto f = [](bool ok) -> core::Result<int> {
    if (!ok) return core::Failf("bad {}", 1);
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  // This must be an ASSERT, since error() below has meaning only on a failed result.
  ASSERT_FALSE(f(false));
  EXPECT_EQ(f(false).error().Text(), "bad 1");
}

}  // namespace
