// UniPhoneEvent: the envelope in which the event producers hand one outgoing
// universal record to whoever delivers it (the event router in production,
// the printer in development).
//
// A producer builds a fresh record, wraps it and hands the envelope over; the
// envelope owns its record from then on and nobody changes it again, so the
// payload may be shared by several consumers on different threads.
#pragma once

#include <memory>
#include <string>

#include "common/json.h"

namespace callvane {

// Base of every universal record: plain data that knows its JSON form.
struct UniversalRecord {
  virtual ~UniversalRecord() = default;

  // Writes the record's keys, without braces, into the object the writer is
  // in; records embedded in another record contribute their keys this way.
  virtual void writeFields(JsonWriter& out) const = 0;

  // Writes the record as one JSON object.
  virtual void writeJson(JsonWriter& out) const {
    out.beginObject();
    writeFields(out);
    out.endObject();
  }

  std::string json() const {
    JsonWriter w;
    writeJson(w);
    return w.take();
  }
};

struct UniPhoneEvent {
  // "calls", "spying", "cdr", "calls.intercept.incomplete", "calls.intercept",
  // "presence" or "meetings"; published under "provider.v1." + name.
  std::string name;
  std::shared_ptr<const UniversalRecord> payload;

  // The payload as a concrete record type, or null when it is another type.
  template <typename T>
  std::shared_ptr<const T> as() const {
    return std::dynamic_pointer_cast<const T>(payload);
  }

  // Appends the development printer's line for the event: "name: json\n".
  void appendPrintedLine(std::string& out) const {
    out += name;
    out += ": ";
    if (payload) {
      // The printer writes every event of a replay: one writer per thread,
      // cleared for each record, keeps its room.
      thread_local JsonWriter writer;
      writer.clear();
      payload->writeJson(writer);
      out += writer.str();
    } else {
      out += "null";
    }
    out += '\n';
  }
};

}  // namespace callvane
