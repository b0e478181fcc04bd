// UniPhoneEvent: the envelope in which the event producers hand one outgoing
// universal record to whoever delivers it (the event router in production,
// the printer in development).
#pragma once

#include <memory>
#include <string>

#include "common/json.h"

namespace callvane {

// Base of every universal record: plain data that knows its JSON form.
struct UniversalRecord {
  virtual ~UniversalRecord() = default;
  virtual void writeJson(JsonWriter& out) const = 0;
  std::string json() const {
    JsonWriter w;
    writeJson(w);
    return w.take();
  }
};

struct UniPhoneEvent {
  std::string name;  // "calls", "cdr", "spying", "presence", "meetings", ...
  std::shared_ptr<const UniversalRecord> payload;
};

}  // namespace callvane
