// The interfaces through which the event processor meets its event source:
// the live AMI connector or the replay of a record file.
#pragma once

#include <string>
#include <utility>

#include "common/channel.h"
#include "common/json.h"

namespace callvane {

// One AMI event: header name to text, plus "#" and "Time" added on receipt.
using EventMap = StringMap;

// An event on its way from the source to the processor. A source that
// already holds the event as JSON (keys in ascending byte order, values all
// texts) passes that text along with the event name, which spares the
// processor a decode and re-encode per event; otherwise it passes the map.
struct AmiEvent {
  AmiEvent() = default;
  AmiEvent(EventMap h) : headers(std::move(h)) {}  // NOLINT: a map is an event
  static AmiEvent encoded(std::string name, std::string json) {
    AmiEvent e;
    e.name = std::move(name);
    e.json = std::move(json);
    return e;
  }

  EventMap headers;  // used when json is empty
  std::string name;  // the "Event" header, with json
  std::string json;
};

using EventChannel = Channel<AmiEvent>;

// Asks the PBX (or the record file) for a channel variable.
class VarGetter {
 public:
  virtual ~VarGetter() = default;
  // Returns the value and whether it was found.
  virtual std::pair<std::string, bool> GetChannelVar(const std::string& channel, const std::string& variable) = 0;
};

class EventReader : public VarGetter {
 public:
  // Delivers events on the channel set by SetEventHandler until the source
  // ends, then returns. Called once, on the parser's calling thread.
  virtual void Listen() = 0;
  // Where Listen delivers; the channel outlives Listen.
  virtual void SetEventHandler(EventChannel* channel) = 0;
};

// Asks the PBX for the details of an endpoint (live only).
class HintDetailer {
 public:
  virtual ~HintDetailer() = default;
  virtual bool HintDetailRequest(const std::string& hint) = 0;
};

}  // namespace callvane
