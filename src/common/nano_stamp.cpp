#include "common/nano_stamp.h"

namespace callvane {

void NanoStamp::format(std::int64_t unixNanos, std::string& out) {
  std::int64_t second = unixNanos / 1'000'000'000;
  std::int64_t frac = unixNanos % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --second;
  }
  if (!known_ || second != second_) {
    const int offset = localOffsetSeconds(second);
    // The instant's own text, cut into the head (up to the fraction's dot,
    // which no date holds), the fraction and the zone.
    const std::string whole = Time::fromUnixNanos(unixNanos, offset).formatNano();
    const std::size_t zoneSize = offset == 0 ? 1 : 6;
    head_.assign(whole, 0, frac != 0 ? whole.find('.') : whole.size() - zoneSize);
    zone_.assign(whole, whole.size() - zoneSize);
    second_ = second;
    known_ = true;
  }
  out.assign(head_);
  if (frac != 0) {
    char digits[10];
    digits[0] = '.';
    for (int i = 9; i >= 1; --i) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    std::size_t length = 10;
    while (digits[length - 1] == '0') --length;
    out.append(digits, length);
  }
  out.append(zone_);
}

}  // namespace callvane
