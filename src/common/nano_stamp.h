// NanoStamp: the "Time" the AMI reader gives every message, written per
// socket read without redoing the date and the zone each time.
#pragma once

#include <cstdint>
#include <string>

#include "common/time.h"

namespace callvane {

// Writes instants as Time::fromUnixNanos(nanos, localOffsetSeconds(...))
// .formatNano() does, for a thread that stamps every socket read: the date,
// the zone offset (a look-up in the zone rules) and their text are redone
// only when the second changes. Not thread-safe: one per reading thread.
class NanoStamp {
 public:
  void format(std::int64_t unixNanos, std::string& out);
  void now(std::string& out) {
    format(std::chrono::duration_cast<Time::Nanos>(Time::Clock::now().time_since_epoch()).count(), out);
  }

 private:
  std::int64_t second_ = 0;
  bool known_ = false;
  std::string head_;  // "2024-03-01T00:00:00"
  std::string zone_;  // "+03:00" or "Z"
};

}  // namespace callvane
