// The interfaces through which the event processor meets its event source:
// the live AMI connector or the replay of a record file.
#pragma once

#include <simdjson.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// One header of a parsed event, as views into the parser's buffers.
struct EventField {
  std::string_view key;
  std::string_view value;
};

// Byte-order comparison of header names (<0, 0, >0), the order in which a
// parsed event's fields ascend. Names are short and mostly differ in their
// first bytes: a plain loop costs less than a call to memcmp.
inline int compareFieldKeys(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  std::size_t i = 0;
  // Neighbouring names often share a long start ("CallerIDName",
  // "CallerIDNum"): eight bytes at a time, read as big-endian numbers.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
      }
      return x < y ? -1 : 1;
    }
  }
  for (; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

// Where the dispatcher thread delivers events, one at a time, in order.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // An event given as JSON text in the form above (keys ascending, values
  // texts) that the source has already read: `fields` holds all its
  // headers, decoded, in the same ascending order, so that readers need
  // not parse or walk the text again. Valid for the duration of the call.
  virtual void deliverParsed(std::string_view name, std::string_view json, std::span<const EventField> fields) = 0;
  virtual void deliver(const AmiEvent& event) = 0;
};

// What a source hands to the dispatcher in one go: a batch of events, or
// material the source turns into events on the dispatcher thread (a block
// of record lines, parsed there once). Made on the source's thread; deliver
// runs once, on the dispatcher thread.
class EventBatch {
 public:
  virtual ~EventBatch() = default;
  virtual void deliver(EventSink& sink) = 0;
};

// Events the source has already made.
class EventList final : public EventBatch {
 public:
  void deliver(EventSink& sink) override {
    for (const AmiEvent& event : events) sink.deliver(event);
  }
  std::vector<AmiEvent> events;
};

// Keeps every delivered event as a header map, with the name it was
// delivered under, in order (tests and tools look at events this way). An
// event whose JSON does not decode is kept as an empty map.
class EventMapSink final : public EventSink {
 public:
  void deliverParsed(std::string_view name, std::string_view json, std::span<const EventField>) override {
    names.emplace_back(name);
    events.push_back(decodeStringMap(json).value_or(EventMap{}));
  }
  void deliver(const AmiEvent& event) override {
    if (event.json.empty()) {
      auto it = event.headers.find("Event");
      names.push_back(it == event.headers.end() ? std::string() : it->second);
      events.push_back(event.headers);
    } else {
      names.push_back(event.name);
      events.push_back(decodeStringMap(event.json).value_or(EventMap{}));
    }
  }
  std::vector<std::string> names;
  std::vector<EventMap> events;
};

// Batches travel over a hand-over channel: a source is never more than one
// batch ahead of the dispatcher, and a full batch pushes back on it.
using EventChannel = Channel<std::unique_ptr<EventBatch>>;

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

  // A source can run the processor itself, which spares a thread
  // hand-over per batch: the live connector (on the thread that read the
  // batch from the PBX, or on Listen's while that one waits) and the replay
  // (reading a block costs little next to processing it). The parser gives
  // it this function, which the source then calls with each batch, one call
  // at a time and in order, in place of a send on the channel, and which
  // returns once the batch has been processed. Waits in it must be announced
  // (wait_hook.h): the connector's reading thread reads nothing meanwhile.
  // Returns whether the source takes it; an empty function switches it back.
  using BatchDelivery = std::function<void(std::unique_ptr<EventBatch>)>;
  virtual bool SetBatchDelivery(BatchDelivery /*deliver*/) { return false; }
};

// Asks the PBX for the details of an endpoint (live only).
class HintDetailer {
 public:
  virtual ~HintDetailer() = default;
  virtual bool HintDetailRequest(const std::string& hint) = 0;
};

}  // namespace callvane
