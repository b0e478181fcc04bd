// LongPoll: the service's handle on the long-poll feed ("/events"). The
// HTTP module implements it; the event router and the subscription
// watchers publish into it from their own threads.
#pragma once

#include <string_view>

#include "common/error.h"

namespace callvane::delivery {

class LongPoll {
 public:
  virtual ~LongPoll() = default;

  // Stamps `jsonValue` (one JSON object, sent to clients as "data") with
  // the current time in milliseconds and hands it to waiting requests, or
  // keeps it for the next one. The category must be 1 to 1024 characters.
  virtual Error Publish(std::string_view category, std::string_view jsonValue) = 0;
  // Answers the waiting requests and stops taking events.
  virtual void Shutdown() = 0;
};

}  // namespace callvane::delivery
