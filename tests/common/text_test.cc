#include <gtest/gtest.h>

#include "common/log.h"
#include "common/text.h"

namespace {

using namespace std::chrono_literals;

TEST(Text, GoDurations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {{0ns, "0s"},       {300ms, "300ms"},   {1s, "1s"},
               {65s, "1m5s"},     {5min, "5m0s"},     {1h, "1h0m0s"},
               {1500ms, "1.5s"},  {1500us, "1.5ms"},  {999ns, "999ns"},
               {-2s, "-2s"},      {25h + 30s, "25h0m30s"}};
  for (const auto& c : cases) EXPECT_EQ(common::FormatDuration(c.d), c.want);
}

TEST(Text, GoQuote) {
  EXPECT_EQ(common::Quote("./bin/mihomo"), "\"./bin/mihomo\"");
  EXPECT_EQ(common::Quote("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  EXPECT_EQ(common::Quote(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
  EXPECT_EQ(common::Quote("bad\xff"), "\"bad\\xff\"");
  EXPECT_EQ(common::Quote("Việt"), "\"Việt\"");
  EXPECT_EQ(common::Quote("\xc2\x85"), "\"\\u0085\"");
}

TEST(Text, RFC3339) {
  using namespace std::chrono;
  sys_days day = year(2024) / 2 / 29;
  auto t = day + 13h + 4min + 5s;
  EXPECT_EQ(common::FormatRFC3339(t), "2024-02-29T13:04:05Z");
  EXPECT_EQ(common::FormatRFC3339(t + 999ms), "2024-02-29T13:04:05Z");  // truncated, not rounded
  EXPECT_EQ(common::FormatRFC3339Nano(t), "2024-02-29T13:04:05Z");
  EXPECT_EQ(common::FormatRFC3339Nano(t + 120ms), "2024-02-29T13:04:05.12Z");
  EXPECT_EQ(common::FormatRFC3339Nano(t + 1us), "2024-02-29T13:04:05.000001Z");
  auto back = common::ParseRFC3339("2024-02-29T13:04:05.12Z");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t + 120ms);
  auto off = common::ParseRFC3339("2024-02-29T20:04:05+07:00");
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, t);
  for (auto bad : {"", "2024-02-30T00:00:00Z", "2024-02-29 13:04:05Z", "2024-02-29T13:04:05",
                   "2024-02-29T13:04:05.Z"}) {
    EXPECT_FALSE(common::ParseRFC3339(bad)) << bad;
  }
}

TEST(Text, HexAndBase64) {
  EXPECT_EQ(common::HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(*common::HexDecode("00FF10"), std::string("\x00\xff\x10", 3));
  EXPECT_FALSE(common::HexDecode("abc"));
  EXPECT_FALSE(common::HexDecode("zz"));
  struct Case {
    std::string raw, std, url;
  } cases[] = {{"", "", ""},
               {"f", "Zg==", "Zg"},
               {"fo", "Zm8=", "Zm8"},
               {"foo", "Zm9v", "Zm9v"},
               {std::string("\xfb\xff\xfe", 3), "+//+", "-__-"}};
  for (const auto& c : cases) {
    EXPECT_EQ(common::Base64Encode(c.raw), c.std);
    EXPECT_EQ(common::Base64URLEncode(c.raw), c.url);
    EXPECT_EQ(*common::Base64Decode(c.std), c.raw);
  }
  for (auto bad : {"Zg=", "Z===", "Zh==", "Zm9v!", "-__-"}) EXPECT_FALSE(common::Base64Decode(bad)) << bad;
}

TEST(Text, RandomIsFreshAndSized) {
  auto a = common::RandomHex(6), b = common::RandomHex(6);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 12u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Log, LineFormat) {
  std::string got;
  common::SetLogSink([&](std::string_view l) { got = l; });
  common::Logf("data dir: {}", "/x");
  common::SetLogSink(nullptr);
  // "YYYY/MM/DD HH:MM:SS [quenlar] data dir: /x\n"
  ASSERT_EQ(got.size(), 20u + 10u + 13u);
  EXPECT_EQ(got.substr(4, 1), "/");
  EXPECT_EQ(got.substr(7, 1), "/");
  EXPECT_EQ(got.substr(10, 1), " ");
  EXPECT_EQ(got.substr(13, 1), ":");
  EXPECT_EQ(got.substr(19), " [quenlar] data dir: /x\n");
}

}  // namespace
