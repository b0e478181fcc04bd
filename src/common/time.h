// Points in time as the PBX and the wire formats carry them: an instant
// plus the zone offset it was written in, so a replay prints the recorded
// zone. The zero value is the "time that was never set" and prints as
// 0001-01-01T00:00:00Z.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace callvane {

struct Time {
  using Clock = std::chrono::system_clock;
  using Nanos = std::chrono::nanoseconds;

  // Nanoseconds since the Unix epoch; meaningful only when !isZero().
  std::int64_t unixNanos = 0;
  int offsetSeconds = 0;  // zone offset east of UTC
  bool set = false;

  bool isZero() const { return !set; }
  static Time zero() { return {}; }
  static Time now();  // local time with the machine's zone offset
  static Time fromUnixNanos(std::int64_t nanos, int offsetSeconds = 0);

  // Parses RFC 3339 ("2021-05-04T10:15:30.123456789+03:00", "...Z").
  static std::optional<Time> parse(std::string_view text);
  // The same without the quick way for the form formatNano writes (the
  // "Time" of every AMI event): what parse must agree with, for tests.
  static std::optional<Time> parseGeneral(std::string_view text);

  // RFC 3339 to whole seconds, "Z" for UTC: the universal-record form.
  std::string format() const;
  // RFC 3339 with the fraction's trailing zeros dropped (up to nanoseconds).
  std::string formatNano() const;

  // Saturates at the ends of the representable range.
  Time plus(Nanos d) const;
  // this - other; the zero time counts as the year 1 instant.
  Nanos since(const Time& other) const;
  bool before(const Time& other) const { return since(other).count() < 0; }
  bool after(const Time& other) const { return since(other).count() > 0; }
  // Whole seconds since the epoch for set times.
  std::int64_t unixSeconds() const;
};

// The zone offset of the machine at the given instant, in seconds.
int localOffsetSeconds(std::int64_t unixSeconds);

}  // namespace callvane
