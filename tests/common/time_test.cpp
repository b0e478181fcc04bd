#include "common/time.h"

#include <gtest/gtest.h>

namespace callvane {
namespace {

TEST(Time, ParsesAndFormatsRfc3339) {
  struct Case {
    const char* in;
    const char* seconds;
    const char* nanos;
  };
  const Case cases[] = {
      {"2021-05-04T10:15:30.123456789+03:00", "2021-05-04T10:15:30+03:00", "2021-05-04T10:15:30.123456789+03:00"},
      {"2021-05-04T10:15:30Z", "2021-05-04T10:15:30Z", "2021-05-04T10:15:30Z"},
      {"2021-05-04T10:15:30.5-04:30", "2021-05-04T10:15:30-04:30", "2021-05-04T10:15:30.5-04:30"},
      {"2020-02-29T23:59:59.000001+00:00", "2020-02-29T23:59:59Z", "2020-02-29T23:59:59.000001Z"},
  };
  for (const auto& c : cases) {
    auto t = Time::parse(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->format(), c.seconds);
    EXPECT_EQ(t->formatNano(), c.nanos);
  }
  EXPECT_EQ(Time::parse("2021-05-04T10:15:30+03:00")->unixSeconds(), 1620112530);
}

TEST(Time, RefusesMalformedText) {
  for (const char* bad : {"", "2021-05-04", "2021-05-04 10:15:30Z", "2021-13-04T10:15:30Z", "2021-02-29T10:15:30Z",
                          "2021-05-04T10:15:30", "2021-05-04T10:15:30+0300", "2021-05-04T10:15:30.Z",
                          "2021-05-04T10:15:30Zjunk"}) {
    EXPECT_FALSE(Time::parse(bad)) << bad;
  }
}

TEST(Time, InstantsOutsideTheNanosecondRangeDoNotParseAndSumsSaturate) {
  for (const char* far : {"9999-12-31T23:59:59Z", "1000-01-01T00:00:00Z", "2262-04-12T00:00:00Z"}) {
    EXPECT_FALSE(Time::parse(far)) << far;
  }
  auto zero = Time::parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->isZero()) << "the printed zero time reads back as the zero time";
  auto late = Time::parse("2262-04-11T23:00:00Z");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->plus(std::chrono::hours(4)).unixNanos, INT64_MAX);
  EXPECT_TRUE(late->before(late->plus(std::chrono::hours(4))));
}

TEST(Time, ZeroTimePrintsAsYearOneAndOrdersFirst) {
  const Time zero;
  EXPECT_EQ(zero.format(), "0001-01-01T00:00:00Z");
  const Time t = *Time::parse("2021-05-04T10:15:30Z");
  EXPECT_TRUE(zero.before(t));
  EXPECT_GT(t.since(zero).count(), 0);
  EXPECT_EQ(zero.plus(std::chrono::hours(4)).isZero(), true);
  EXPECT_EQ(t.plus(std::chrono::seconds(90)).format(), "2021-05-04T10:17:00Z");
}

}  // namespace
}  // namespace callvane
