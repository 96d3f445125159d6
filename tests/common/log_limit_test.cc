// Repeated log lines: said once per change, or within a budget per window
// with the rest counted; and the level switch.
#include "common/log_limit.h"

#include <gtest/gtest.h>

#include "common/log.h"

namespace {

using Clock = common::LogLimiter::Clock;

// Changed compares the text with the last one noted under the same key. The keys are independent,
// so port-8081 may say what port-8080 has already said.
TEST(LogLimit, ChangeNotesSayEachConditionOncePerChange) {
  common::ChangeNotes notes;
  EXPECT_TRUE(notes.Changed("port-8080", "upstream up-1 does not exist"));
  EXPECT_FALSE(notes.Changed("port-8080", "upstream up-1 does not exist"));
  EXPECT_TRUE(notes.Changed("port-8081", "upstream up-1 does not exist"));
  EXPECT_TRUE(notes.Changed("port-8080", "profile p does not exist"));
  // Gone and back: said again.
  notes.Retain({"port-8081"});
  // Retain dropped the note for port-8080, so the same text counts as new, while port-8081 was
  // retained and stays quiet below.
  EXPECT_TRUE(notes.Changed("port-8080", "profile p does not exist"));
  EXPECT_FALSE(notes.Changed("port-8081", "upstream up-1 does not exist"));
}

TEST(LogLimit, BurstThenCountedSilenceUntilTheNextWindow) {
  Clock::time_point t{};
  // The limiter reads time through this lambda, which captures t by reference, so adding to t
  // moves its clock without sleeping.
  common::LogLimiter lim(3, std::chrono::seconds(60), [&] { return t; });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lim.Admit(), std::optional<int64_t>(0)) << i;
  for (int i = 0; i < 7; ++i) EXPECT_EQ(lim.Admit(), std::nullopt) << i;
  t += std::chrono::seconds(59);
  EXPECT_EQ(lim.Admit(), std::nullopt);
  // The first line of the next window carries the count of those left out.
  t += std::chrono::seconds(1);
  // Seven refusals in the loop and one at 59 s make 8. Reporting the count clears it, so the next
  // admitted line gets 0.
  EXPECT_EQ(lim.Admit(), std::optional<int64_t>(8));
  EXPECT_EQ(lim.Admit(), std::optional<int64_t>(0));
  EXPECT_EQ(common::SuppressedTail(8), " (8 similar lines suppressed)");
  EXPECT_EQ(common::SuppressedTail(1), " (1 similar line suppressed)");
  EXPECT_EQ(common::SuppressedTail(0), "");
}

TEST(LogLimit, LevelNames) {
  struct Case {
    const char* text;
    std::optional<common::LogLevel> want;
  };
  for (const auto& c : std::vector<Case>{{"info", common::LogLevel::kInfo},
                                         {" WARN ", common::LogLevel::kWarn},
                                         {"warning", common::LogLevel::kWarn},
                                         {"debug", std::nullopt},
                                         {"", std::nullopt}}) {
    // Case and surrounding spaces are ignored, and an unknown or empty name gives nullopt rather
    // than a default level.
    EXPECT_EQ(common::ParseLogLevel(c.text), c.want) << c.text;
  }
  std::vector<std::string> lines;
  // The sink captures lines by reference, so it has to be removed before lines goes out of scope.
  // That happens ahead of the ASSERT below, which may leave the test early.
  common::SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  common::SetLogLevel(common::LogLevel::kWarn);
  common::Infof("quiet {}", 1);
  common::Logf("loud {}", 2);
  common::SetLogLevel(common::LogLevel::kInfo);
  common::Infof("heard {}", 3);
  common::SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[quenlar] loud 2\n"), std::string::npos);
  EXPECT_NE(lines[1].find("[quenlar] heard 3\n"), std::string::npos);
}

}  // namespace
