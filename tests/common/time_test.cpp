#include "common/nano_stamp.h"
#include "common/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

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

// parse takes a quick way for the form every AMI event's "Time" has, which
// remembers the minute and the zone of the last text it read; whatever it
// reads must read as the general parser reads it, whatever came before.
TEST(Time, QuickParseAgreesWithTheGeneralParser) {
  auto same = [](std::string_view text) {
    const auto quick = Time::parse(text);
    const auto general = Time::parseGeneral(text);
    ASSERT_EQ(quick.has_value(), general.has_value()) << text;
    if (!quick) return;
    EXPECT_EQ(quick->set, general->set) << text;
    EXPECT_EQ(quick->unixNanos, general->unixNanos) << text;
    EXPECT_EQ(quick->offsetSeconds, general->offsetSeconds) << text;
  };
  // In this order: each text after one that shares its minute or its zone.
  const std::vector<std::string> texts = {
      "2024-03-01T00:00:00.000000+03:00",
      "2024-03-01T00:00:00.002000+03:00",
      "2024-03-01T00:00:59.999999+03:00",
      "2024-03-01T00:00:60.000000+03:00",
      "2024-03-01T00:00:5x.000000+03:00",
      "2024-03-01T00:00:00.000000-03:00",
      "2024-03-01T00:00:00.000000+03:60",
      "2024-03-01T00:00:00.000000+24:00",
      "2024-03-01T00:00:00.000000+03-00",
      "2024-03-01T00:00:00.000000Z",
      "2024-03-01T00:00:00Z",
      "2024-03-01T00:00:00z",
      "2024-03-01T00:00:00ZZ",
      "2024-03-01T00:00:00.1Z",
      "2024-03-01T00:00:00.12345678Z",
      "2024-03-01T00:00:00.123456789Z",
      "2024-03-01T00:00:00.1234567891Z",
      "2024-03-01T00:00:00.123456789+03:00",
      "2024-03-01T00:00:00.12345678+03:00",
      "2024-03-01T00:00:00.+03:00",
      "2024-03-01T00:00:00,5+03:00",
      "2024-03-01T00:00:00.5+03:00",
      "2024-03-01T00:00:00.5",
      "2024-03-01T00:00:00",
      "2024-03-01t00:00:00Z",
      "2024-02-29T23:59:59.5+03:00",
      "2023-02-29T23:59:59.5+03:00",
      "2100-02-29T00:00:00Z",
      "2000-02-29T00:00:00Z",
      "2024-04-31T00:00:00Z",
      "2024-04-30T24:00:00Z",
      "2024-04-30T23:60:00Z",
      "2024-00-10T00:00:00Z",
      "2024-13-10T00:00:00Z",
      "2024-01-00T00:00:00Z",
      "1699-12-31T23:59:59Z",
      "1700-01-01T00:00:00Z",
      "1677-09-21T00:12:44Z",
      "2200-12-31T23:59:59Z",
      "2262-04-11T23:47:16Z",
      "0001-01-01T00:00:00Z",
      "0001-01-01T00:00:00.000000001Z",
      "2024-03-01T00:00:00.000000\xff03:00",
      std::string("2024-03-01T00:00:00.00\0"
                  "000+03:00",
                  32),
      std::string(32, '\0'),
      std::string(20, '0'),
      "",
  };
  for (const auto& text : texts) same(text);
  // Every byte of two usual texts replaced, and every length cut, each
  // right after the whole text (its minute and zone remembered) and again
  // after a text of another minute and zone.
  const char replacements[] = {'0', '5', '9', '/', ':', '-', '+', '.', 'T', 'Z', 'a', ' ', '\0', '\x80', '\xb9'};
  for (const std::string base : {"2024-02-29T23:59:59.123456+03:00", "1999-12-31T23:59:59.123456789-09:30"}) {
    for (const bool warm : {true, false}) {
      for (std::size_t i = 0; i < base.size(); ++i) {
        for (const char c : replacements) {
          std::string text = base;
          text[i] = c;
          same(warm ? base : "2030-06-15T12:00:00Z");
          same(text);
        }
      }
      for (std::size_t n = 0; n < base.size(); ++n) {
        same(warm ? base : "2030-06-15T12:00:00Z");
        same(base.substr(0, n));
      }
    }
  }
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

// The reader stamps every read with a NanoStamp; it must write what
// Time::now().formatNano() would, also where the zone's offset changes
// between two stamps and when instants come out of order.
TEST(NanoStamp, WritesWhatFormatNanoWrites) {
  const char* saved = std::getenv("TZ");
  const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  constexpr std::int64_t kSecond = 1'000'000'000;
  // 2021-03-28T00:59:59Z: one second before central Europe moves to summer time.
  constexpr std::int64_t kSwitch = 1616893199;
  const std::int64_t instants[] = {
      1620123330 * kSecond + 123400000,  // 2021-05-04T10:15:30Z
      1620123330 * kSecond + 123400001,
      1620123330 * kSecond,  // a whole second: no fraction
      1620123330 * kSecond + 999999999,
      1620123331 * kSecond + 1,
      1620123329 * kSecond + 500000000,  // earlier than the one before
      kSwitch * kSecond + 999999000,
      (kSwitch + 1) * kSecond + 10,  // the offset changes here
      kSwitch * kSecond + 5,         // and back
      -kSecond / 2,                  // before the epoch
      0,
      std::numeric_limits<std::int64_t>::min(),  // the ends of the range
      std::numeric_limits<std::int64_t>::max(),
  };
  for (const char* zone : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "<-0330>3:30", "<+0545>-5:45"}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    NanoStamp stamp;
    std::string text = "left over";
    for (std::int64_t nanos : instants) {
      std::int64_t second = nanos / kSecond;
      if (nanos % kSecond < 0) --second;
      stamp.format(nanos, text);
      EXPECT_EQ(text, Time::fromUnixNanos(nanos, localOffsetSeconds(second)).formatNano()) << zone << " " << nanos;
    }
  }
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  NanoStamp stamp;
  std::string text;
  stamp.format(1620123330 * kSecond + 123400000, text);
  EXPECT_EQ(text, "2021-05-04T10:15:30.1234Z");
  stamp.format(1620123330 * kSecond, text);
  EXPECT_EQ(text, "2021-05-04T10:15:30Z");
  if (before) {
    ::setenv("TZ", before->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace callvane
