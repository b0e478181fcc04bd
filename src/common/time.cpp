#include "common/time.h"

#include <cstring>
#include <ctime>

namespace callvane {
namespace {

// Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
constexpr std::int64_t kYearOneToEpoch = 62135596800LL;

// Days since the epoch for a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
}

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Writes v (0-99) as two digits.
char* put2(char* at, int v) {
  at[0] = static_cast<char>('0' + v / 10);
  at[1] = static_cast<char>('0' + v % 10);
  return at + 2;
}

std::string formatWith(const Time& t, bool nanos) {
  std::int64_t secs = 0;
  std::int64_t frac = 0;
  int offset = 0;
  if (t.set) {
    secs = t.unixNanos / 1'000'000'000;
    frac = t.unixNanos % 1'000'000'000;
    if (frac < 0) {
      frac += 1'000'000'000;
      --secs;
    }
    offset = t.offsetSeconds;
  } else {
    secs = -kYearOneToEpoch;
  }
  const std::int64_t local = secs + offset;
  std::int64_t days = local / 86400;
  std::int64_t rem = local % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  // Every time is written once per universal record: into a buffer on the
  // stack, then into the text in one go.
  char buffer[64];
  char* at = buffer;
  if (y >= 0 && y <= 9999) {
    at = put2(at, static_cast<int>(y / 100));
    at = put2(at, static_cast<int>(y % 100));
  } else {
    const std::string year = std::to_string(y);
    for (std::size_t pad = year.size(); pad < 4; ++pad) *at++ = '0';
    for (const char c : year) *at++ = c;
  }
  *at++ = '-';
  at = put2(at, static_cast<int>(m));
  *at++ = '-';
  at = put2(at, static_cast<int>(d));
  *at++ = 'T';
  at = put2(at, static_cast<int>(rem / 3600));
  *at++ = ':';
  at = put2(at, static_cast<int>(rem / 60 % 60));
  *at++ = ':';
  at = put2(at, static_cast<int>(rem % 60));
  if (nanos && frac != 0) {
    char digits[10];
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
    int length = 9;
    while (length > 0 && digits[length - 1] == '0') --length;
    *at++ = '.';
    for (int i = 0; i < length; ++i) *at++ = digits[i];
  }
  if (offset == 0) {
    *at++ = 'Z';
  } else {
    int o = offset;
    *at++ = o < 0 ? '-' : '+';
    if (o < 0) o = -o;
    at = put2(at, o / 3600);
    *at++ = ':';
    at = put2(at, o / 60 % 60);
  }
  return std::string(buffer, static_cast<std::size_t>(at - buffer));
}

}  // namespace

Time Time::fromUnixNanos(std::int64_t nanos, int offsetSeconds) {
  Time t;
  t.unixNanos = nanos;
  t.offsetSeconds = offsetSeconds;
  t.set = true;
  return t;
}

int localOffsetSeconds(std::int64_t unixSeconds) {
  std::time_t tt = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return static_cast<int>(tm.tm_gmtoff);
}

Time Time::now() {
  const auto nanos =
      std::chrono::duration_cast<Nanos>(Clock::now().time_since_epoch()).count();
  return fromUnixNanos(nanos, localOffsetSeconds(nanos / 1'000'000'000));
}

namespace {

// Two decimal digits at `at`; false when either is not a digit.
bool twoDigits(const char* at, int& out) {
  const unsigned tens = static_cast<unsigned char>(at[0]) - unsigned{'0'};
  const unsigned ones = static_cast<unsigned char>(at[1]) - unsigned{'0'};
  if (tens > 9 || ones > 9) return false;
  out = static_cast<int>(tens * 10 + ones);
  return true;
}

std::uint64_t load8(const char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// How many of the eight bytes of `word` (in memory order, little-endian)
// are decimal digits before the first that is not, and their value.
unsigned leadingDigits(std::uint64_t word, std::uint64_t& value) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t low = word & ~kHigh;
  // Per byte, no carry between bytes: above 0x7f, below '0', above '9'.
  const std::uint64_t other =
      (word & kHigh) | (~(low + 0x5050505050505050ULL) & kHigh) | ((low + 0x4646464646464646ULL) & kHigh);
  const unsigned n = other == 0 ? 8 : static_cast<unsigned>(__builtin_ctzll(other)) / 8;
  if (n == 0) return 0;
  // The digits moved to the end, behind zeros, read as one eight-digit number.
  std::uint64_t v = word << (8 * (8 - n));
  v = (v & 0x0F0F0F0F0F0F0F0FULL) * 2561 >> 8;
  v = (v & 0x00FF00FF00FF00FFULL) * 6553601 >> 16;
  value = (v & 0x0000FFFF0000FFFFULL) * 42949672960001ULL >> 32;
  return n;
}

// The form formatNano writes, which every AMI event's "Time" has:
// "2024-03-01T00:00:00.123456+03:00", with from no to nine fraction digits,
// the offset or "Z". Whatever else, and whatever of this form the general
// parser refuses or treats specially (years out of range, the zero time),
// is left to the general parser: nullopt. Events come in time order, so the
// date, hour and minute, and the zone, are mostly those of the last time
// read on this thread and are not read again.
std::optional<Time> parseUsual(std::string_view s) {
  // The shortest is "2024-03-01T00:00:00Z"; the longest has nine fraction digits and an offset.
  if (s.size() < 20 || s.size() > 35) return std::nullopt;
  const char* const p = s.data();
  struct Recent {
    std::uint64_t head[2] = {0, 0};  // "2024-03-01T00:00"
    std::int64_t headSeconds = 0;    // of that minute, as if it were UTC
    std::uint64_t zone = 0;          // "+03:00" or "Z", in the low bytes
    int offset = 0;
    bool headRead = false;
    bool zoneRead = false;
  };
  thread_local Recent recent;
  const std::uint64_t head0 = load8(p);
  const std::uint64_t head1 = load8(p + 8);
  if (!recent.headRead || head0 != recent.head[0] || head1 != recent.head[1]) {
    int century, yy, month, day, hour, minute;
    if (!twoDigits(p, century) || !twoDigits(p + 2, yy) || p[4] != '-' || !twoDigits(p + 5, month) || p[7] != '-' ||
        !twoDigits(p + 8, day) || p[10] != 'T' || !twoDigits(p + 11, hour) || p[13] != ':' ||
        !twoDigits(p + 14, minute)) {
      return std::nullopt;
    }
    const int year = century * 100 + yy;
    // Other years may not fit or may be the zero time: the general parser decides.
    if (year < 1700 || year > 2200) return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59) return std::nullopt;
    static constexpr int kDaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > kDaysIn[month - 1] || (month == 2 && day == 29 && !leap)) return std::nullopt;
    recent.headSeconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                         hour * 3600 + minute * 60;
    recent.head[0] = head0;
    recent.head[1] = head1;
    recent.headRead = true;
  }
  int second;
  if (p[16] != ':' || !twoDigits(p + 17, second) || second > 59) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t frac = 0;
  if (p[pos] == '.') {
    ++pos;
    static constexpr std::int64_t kScale[] = {1, 100000000, 10000000, 1000000, 100000, 10000, 1000, 100, 10, 1};
    unsigned n = 0;
    if (s.size() >= pos + 8) {
      std::uint64_t value = 0;
      n = leadingDigits(load8(p + pos), value);
      frac = static_cast<std::int64_t>(value);
      pos += n;
      if (n == 8 && pos < s.size() && static_cast<unsigned char>(p[pos]) - unsigned{'0'} <= 9) {
        frac = frac * 10 + (p[pos] - '0');
        ++pos;
        ++n;
      }
    } else {
      while (pos < s.size() && static_cast<unsigned char>(p[pos]) - unsigned{'0'} <= 9) {
        frac = frac * 10 + (p[pos] - '0');
        ++pos;
        ++n;
      }
    }
    if (n == 0 || n > 9 || (pos < s.size() && static_cast<unsigned char>(p[pos]) - unsigned{'0'} <= 9)) {
      return std::nullopt;
    }
    frac *= kScale[n];
  }
  // The zone: "Z" or "+hh:mm" up to the end.
  const std::size_t zoneSize = s.size() - pos;
  if (zoneSize != 1 && zoneSize != 6) return std::nullopt;
  std::uint64_t zone = 0;
  std::memcpy(&zone, p + pos, zoneSize);
  if (!recent.zoneRead || zone != recent.zone) {
    int offset = 0;
    if (zoneSize == 1) {
      if (p[pos] != 'Z') return std::nullopt;
    } else {
      int oh, om;
      if ((p[pos] != '+' && p[pos] != '-') || !twoDigits(p + pos + 1, oh) || p[pos + 3] != ':' ||
          !twoDigits(p + pos + 4, om) || oh > 23 || om > 59) {
        return std::nullopt;
      }
      offset = (oh * 3600 + om * 60) * (p[pos] == '-' ? -1 : 1);
    }
    recent.zone = zone;
    recent.offset = offset;
    recent.zoneRead = true;
  }
  const std::int64_t secs = recent.headSeconds + second - recent.offset;
  return Time::fromUnixNanos(secs * 1'000'000'000 + frac, recent.offset);
}

}  // namespace

std::optional<Time> Time::parse(std::string_view s) {
  if (auto usual = parseUsual(s)) return usual;
  return parseGeneral(s);
}

std::optional<Time> Time::parseGeneral(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  static constexpr int kDaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDaysIn[month - 1] || (month == 2 && day == 29 && !leap)) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t frac = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    std::size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 9) frac = frac * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    for (std::size_t k = n; k < 9; ++k) frac *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else {
    int oh, om;
    if (pos + 6 != s.size() || (s[pos] != '+' && s[pos] != '-') || !digits(s, pos + 1, 2, oh) ||
        s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  }
  if (pos != s.size()) return std::nullopt;
  const std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  // The text of the zero time reads back as the zero time.
  if (secs == -kYearOneToEpoch && frac == 0) return Time::zero();
  // Instants are nanoseconds in 64 bits: years 1678 to 2261 fit, others do not parse.
  constexpr std::int64_t kMaxSeconds = INT64_MAX / 1'000'000'000 - 1;
  if (secs < -kMaxSeconds || secs > kMaxSeconds) return std::nullopt;
  return fromUnixNanos(secs * 1'000'000'000 + frac, offset);
}

Time Time::plus(Nanos d) const {
  if (!set) return *this;
  std::int64_t sum = 0;
  if (__builtin_add_overflow(unixNanos, d.count(), &sum)) sum = d.count() > 0 ? INT64_MAX : INT64_MIN;
  return fromUnixNanos(sum, offsetSeconds);
}

std::string Time::format() const { return formatWith(*this, false); }
std::string Time::formatNano() const { return formatWith(*this, true); }

Time::Nanos Time::since(const Time& other) const {
  // The zero time sits at year 1; the difference saturates like a Go Duration.
  const long double a = set ? static_cast<long double>(unixNanos) : -kYearOneToEpoch * 1e9L;
  const long double b = other.set ? static_cast<long double>(other.unixNanos) : -kYearOneToEpoch * 1e9L;
  const long double d = a - b;
  constexpr long double kMax = 9223372036854775807.0L;
  if (d >= kMax) return Nanos(INT64_MAX);
  if (d <= -kMax) return Nanos(INT64_MIN);
  return Nanos(static_cast<std::int64_t>(d));
}

std::int64_t Time::unixSeconds() const {
  if (!set) return -kYearOneToEpoch;
  std::int64_t s = unixNanos / 1'000'000'000;
  if (unixNanos % 1'000'000'000 < 0) --s;
  return s;
}

}  // namespace callvane
