// The universal records: everything callvane tells the CRM about telephony
// (call state changes, call detail records, listen-in sessions, presence,
// conferences and call interceptions), with the JSON form they travel in on
// the queue, the long-poll feed and in the history, and the XML form of the
// detail records served by the history routes.
//
// The records are plain data. Times are carried as their text (RFC 3339 to
// whole seconds with the zone offset of the event clock, "Z" for UTC, see
// Time::format) so a record read back from the history writes out unchanged;
// producers fill them with `time.format()`. A time that was never set is
// kZeroTime. Durations are whole seconds.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "uni/uni_phone_event.h"
#include "uni/xml.h"

namespace callvane {

// What a time that was never set looks like in a record.
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Envelope names (the queue subject is "provider.v1." + name).
namespace uni {
inline constexpr std::string_view kCalls = "calls";
inline constexpr std::string_view kSpying = "spying";
inline constexpr std::string_view kCdr = "cdr";
inline constexpr std::string_view kInterceptIncomplete = "calls.intercept.incomplete";
inline constexpr std::string_view kIntercept = "calls.intercept";
inline constexpr std::string_view kPresence = "presence";
inline constexpr std::string_view kMeetings = "meetings";

// The `event` field each payload carries.
inline constexpr std::string_view kCallsEvent = "provider.v1.calls";
inline constexpr std::string_view kSpyingEvent = "provider.v1.spying";
inline constexpr std::string_view kCdrEvent = "provider.v1.cdr";
inline constexpr std::string_view kCdrDetailEvent = "provider.v1.cdr.detail";
inline constexpr std::string_view kInterceptEvent = "provider.v1.calls.intercept";
inline constexpr std::string_view kPresenceEvent = "provider.v1.presence";
inline constexpr std::string_view kMeetingsEvent = "provider.v1.meetings";
}  // namespace uni

// One party of a call. `Extension` is the telephone's hint name (PJSIP/201),
// empty for an outside party, "@app" for a Local channel or placeholder.
struct UniversalCaller final : UniversalRecord {
  std::string Extension;
  std::string Number;

  UniversalCaller() = default;
  UniversalCaller(std::string extension, std::string number)
      : Extension(std::move(extension)), Number(std::move(number)) {}

  void writeFields(JsonWriter& out) const override;
  // The XML form: attributes `ext` and `number` on the element the caller opened.
  void writeXmlAttributes(XmlWriter& out) const;
  // Reads the keys of `object` (matched without regard to letter case).
  bool readJson(simdjson::dom::object object, std::string& error);
  // Reads the object the writer made of a caller; false when the text is in
  // any other form (see json::CompactReader), for readJson to decide.
  bool readCompact(json::CompactReader& in);

  bool operator==(const UniversalCaller& o) const { return Extension == o.Extension && Number == o.Number; }
};

// An employee responsible for a client, as the CRM names them.
struct UniversalResponsible final : UniversalRecord {
  std::string Name;
  std::string Number;

  void writeFields(JsonWriter& out) const override;
};

// A call changed state; envelope "calls".
struct UniversalCallEvent final : UniversalRecord {
  std::string Time;   // omitted when empty
  std::string Event;  // omitted when empty; uni::kCallsEvent
  std::string EntireID;
  std::string CallID;
  std::string State;  // "Calling", "Connected", "OnHold", "Finished"
  UniversalCaller From;
  UniversalCaller To;
  std::string Status;      // omitted when empty; only in "Finished"
  std::string Record;      // omitted when empty; only in "Finished"
  std::string LineNumber;  // omitted when empty
  std::string Queue;       // omitted when empty
  std::string Cause;       // omitted when empty; only in "Finished"
  StringMap UserData;      // omitted when empty; only in "Calling" and "Connected"

  void writeFields(JsonWriter& out) const override;
};

// An incoming call reached the interception point; envelope
// "calls.intercept.incomplete" from the processor, "calls.intercept" once the
// router has filled `Client` and `Responsible`.
struct UniversalCallInterceptEvent final : UniversalRecord {
  UniversalCallEvent Call;  // its keys come first; Call.Event is uni::kInterceptEvent
  std::string Client;
  std::optional<std::vector<UniversalResponsible>> Responsible;  // null until filled

  void writeFields(JsonWriter& out) const override;
};

// A supervisor's listening call changed state; envelope "spying".
struct UniversalSpyingEvent final : UniversalRecord {
  std::string Time;   // omitted when empty
  std::string Event;  // omitted when empty; uni::kSpyingEvent
  std::string EntireID;
  std::string CallID;
  UniversalCaller From;  // parties of the call being listened to
  UniversalCaller To;
  UniversalCaller Spy;
  std::string Action;  // "Joining", "Joined", "Leave", "Unknown"
  StringMap UserData;  // omitted when empty

  void writeFields(JsonWriter& out) const override;
};

// A conference started or ended; envelope "meetings".
struct UniversalMeetingEvent final : UniversalRecord {
  std::string Time;
  std::string Event;  // omitted when empty; uni::kMeetingsEvent
  std::string Room;
  std::string Action;
  UniversalCaller Organizer;

  void writeFields(JsonWriter& out) const override;
};

// Something happened to one member of a conference; envelope "meetings".
struct UniversalMeetingEventExt final : UniversalRecord {
  UniversalMeetingEvent Meeting;  // its keys come first
  UniversalCaller Member;
  std::int64_t TotalMembers = 0;  // a JSON number

  void writeFields(JsonWriter& out) const override;
};

// An extension came online or went offline; envelope "presence".
struct UniversalPresenseEvent final : UniversalRecord {
  std::string Time;
  std::string Event;       // omitted when empty; uni::kPresenceEvent
  UniversalCaller Caller;  // its keys at the top level
  bool Online = false;

  void writeFields(JsonWriter& out) const override;
};

// A record with an XML form: its attributes and child elements, written
// either into a wrapper element the caller opened and closes (the history
// wraps records in its own elements) or as one element of a given name.
struct XmlForm {
  virtual ~XmlForm() = default;
  virtual void writeXmlAttributes(XmlWriter& out) const = 0;
  virtual void writeXmlChildren(XmlWriter& out) const = 0;
  void writeXml(XmlWriter& out, std::string_view element) const;
  std::string xml(std::string_view element) const;
};

// One call inside a call detail record.
struct UniversalCdrDetail final : UniversalRecord, XmlForm {
  std::string Event;  // omitted when empty; not in XML
  std::string CallId;
  std::string Status;    // "ANSWER", "NOANSWER", "BUSY", "CANCEL"
  std::string CallFlow;  // "transfer;<call id>", a queue name, or empty
  std::string Started;
  std::string Answered;  // kZeroTime for a call never answered
  std::string Finished;
  UniversalCaller From;
  UniversalCaller To;
  std::int64_t Duration = 0;      // seconds, start to finish
  std::int64_t Conversation = 0;  // seconds connected
  std::string Record;             // key "record_file"
  std::string FinishCause;

  void writeFields(JsonWriter& out) const override;
  void writeXmlAttributes(XmlWriter& out) const override;
  void writeXmlChildren(XmlWriter& out) const override;

  // Reads the keys of `object`; unknown keys are ignored. On a field of the
  // wrong type returns false with a decoder-style text in `error`.
  bool readJson(simdjson::dom::object object, std::string& error);
  bool readCompact(json::CompactReader& in);
};

// The detail records of one finished call group; envelope "cdr".
struct UniversalCdrEvent final : UniversalRecord, XmlForm {
  std::string Event;  // omitted when empty; not in XML
  std::string EntireID;
  std::vector<UniversalCdrDetail> Details;  // in the order the calls were recorded
  std::string Line;                         // omitted when empty
  std::string LineNumber;                   // omitted when empty

  void writeFields(JsonWriter& out) const override;
  void writeXmlAttributes(XmlWriter& out) const override;
  void writeXmlChildren(XmlWriter& out) const override;

  bool readJson(simdjson::dom::object object, std::string& error);
  // `extraKey`, when given, is one more text key of the same object (the
  // history's record number), read into `extra`.
  bool readCompact(json::CompactReader& in, std::string_view extraKey = {}, std::string* extra = nullptr);
};

// Parses one JSON object text into a record of type T (UniversalCdrEvent or
// UniversalCdrDetail); nullopt with `error` set when it does not decode.
// Text in the writer's own compact form is read in one pass without
// simdjson's document; any other text goes through simdjson.
template <typename T>
std::optional<T> decodeRecord(std::string_view json, std::string* error = nullptr);

}  // namespace callvane
