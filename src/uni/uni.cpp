/*
 * Writes the universal records as JSON, and the call detail records also as XML, and reads the
 * detail records back from JSON. A record's writeFields puts out keys alone, so one record can
 * splice another's keys into its own object or nest it under a key through writeJson. Reading
 * starts in decodeRecord, which tries the strict one-pass readCompact and falls back to simdjson
 * and readJson. Key names are spelled out separately in the writer and in both readers, and the
 * readers pick members by position in their name tables, so these have to change together.
 */
#include "uni/uni.h"

#include <array>
#include <charconv>

namespace callvane {
namespace {

// The key and the object must be written back to back: a key without its value would break the
// JSON.
void writeCaller(JsonWriter& out, std::string_view key, const UniversalCaller& caller) {
  out.key(key);
  caller.writeJson(out);
}

// Durations travel as decimal text ("42"), which keeps them exact in every
// JSON reader and matches how the history has always stored them.
void writeSeconds(JsonWriter& out, std::string_view key, std::int64_t seconds) {
  out.field(key, std::to_string(seconds));
}

// Succeeds when the whole text is one integer that fits 64 bits: "42" gives 42 and "-5" gives -5,
// while "42s" stops before the end and "+42" or an empty text does not start a number. `out`
// changes only on success.
bool parseSeconds(std::string_view text, std::int64_t& out) {
  const char* end = text.data() + text.size();
  std::int64_t number = 0;
  auto [ptr, ec] = std::from_chars(text.data(), end, number);
  if (text.empty() || ec != std::errc() || ptr != end) return false;
  out = number;
  return true;
}

// A missing or null value is no error and leaves `out` as it was, so a fresh record keeps its
// default of 0.
bool readSeconds(const std::optional<simdjson::dom::element>& value, std::string_view name, std::int64_t& out,
                 std::string& error) {
  if (!value || value->is_null()) return true;
  std::int64_t number = 0;
  // simdjson's get returns an error code, so `!` means success here. A number such as 42.5 is no
  // integer, fails the text attempt below as well and ends in the type error.
  if (!value->get(number)) {  // also accept a plain JSON number
    out = number;
    return true;
  }
  std::string_view text;
  if (value->get(text)) {
    error = "json: cannot unmarshal " + std::string(name) + " into a duration";
    return false;
  }
  if (!parseSeconds(text, out)) {
    error = "json: invalid duration \"" + std::string(text) + "\" in field " + std::string(name);
    return false;
  }
  return true;
}

// Compact reads: each key at most once, every value of the type the writer
// gives it; anything else gives up (see json::CompactReader).

bool readCompactString(json::CompactReader& in, std::string& out) {
  std::string_view text;
  if (!in.string(text)) return false;
  out.assign(text);
  return true;
}

bool readCompactSeconds(json::CompactReader& in, std::int64_t& out) {
  std::string_view text;
  return in.string(text) && parseSeconds(text, out);
}


// When there is no object to read and readObject reports no error, `out` keeps its values and the
// read counts as a success.
bool readCaller(const std::optional<simdjson::dom::element>& value, std::string_view name, UniversalCaller& out,
                std::string& error) {
  std::optional<simdjson::dom::object> inner;
  if (!json::readObject(value, name, inner, error)) return false;
  return !inner || out.readJson(*inner, error);
}

}  // namespace

// Attributes belong to the start tag, so they have to go out after open and before the first
// child.
void XmlForm::writeXml(XmlWriter& out, std::string_view element) const {
  out.open(element);
  writeXmlAttributes(out);
  writeXmlChildren(out);
  out.close();
}

std::string XmlForm::xml(std::string_view element) const {
  XmlWriter w;
  writeXml(w, element);
  return w.take();
}

// UniversalCaller

void UniversalCaller::writeFields(JsonWriter& out) const {
  out.field("extension", Extension);
  out.field("number", Number);
}

void UniversalCaller::writeXmlAttributes(XmlWriter& out) const {
  out.attribute("ext", Extension);
  out.attribute("number", Number);
}

// The two reads stop at the first failure, so `error` tells of that field; an extension read
// before a bad number stays stored.
bool UniversalCaller::readJson(simdjson::dom::object object, std::string& error) {
  static constexpr std::array<std::string_view, 2> kNames = {"extension", "number"};
  std::array<std::optional<simdjson::dom::element>, 2> found;
  json::findFields(object, kNames, found);
  return json::readString(found[0], kNames[0], Extension, error) &&
         json::readString(found[1], kNames[1], Number, error);
}

bool UniversalCaller::readCompact(json::CompactReader& in) {
  static constexpr std::array<std::string_view, 2> kNames = {"extension", "number"};
  // The index passed in is the key's place in kNames: 0 is the extension, 1 the number.
  return in.fields(kNames, [&](std::size_t i) { return readCompactString(in, i == 0 ? Extension : Number); });
}

// UniversalResponsible

void UniversalResponsible::writeFields(JsonWriter& out) const {
  out.field("name", Name);
  out.field("number", Number);
}

// UniversalCallEvent

void UniversalCallEvent::writeFields(JsonWriter& out) const {
  out.optionalField("time", Time);
  out.optionalField("event", Event);
  out.field("entire_id", EntireID);
  out.field("call_id", CallID);
  out.field("state", State);
  writeCaller(out, "from", From);
  writeCaller(out, "to", To);
  out.optionalField("status", Status);
  out.optionalField("record", Record);
  out.optionalField("line_number", LineNumber);
  out.optionalField("queue", Queue);
  out.optionalField("cause", Cause);
  // The key and the map are two separate writes, so emptiness is tested before the key goes out.
  if (!UserData.empty()) out.key("user_data").stringMap(UserData);
}

// UniversalCallInterceptEvent

void UniversalCallInterceptEvent::writeFields(JsonWriter& out) const {
  // writeFields rather than writeJson: the call's keys land in this same object instead of a
  // nested one.
  Call.writeFields(out);
  out.field("client", Client);
  out.key("responsible");
  // An unset list is written as null, a set but empty one as [], so a reader can tell "not filled
  // yet" from "nobody".
  if (!Responsible) {
    out.null();
    return;
  }
  out.beginArray();
  for (const auto& r : *Responsible) r.writeJson(out);
  out.endArray();
}

// UniversalSpyingEvent

void UniversalSpyingEvent::writeFields(JsonWriter& out) const {
  out.optionalField("time", Time);
  out.optionalField("event", Event);
  out.field("entire_id", EntireID);
  out.field("call_id", CallID);
  writeCaller(out, "from", From);
  writeCaller(out, "to", To);
  writeCaller(out, "spy", Spy);
  out.field("action", Action);
  if (!UserData.empty()) out.key("user_data").stringMap(UserData);
}

// Meetings

void UniversalMeetingEvent::writeFields(JsonWriter& out) const {
  out.field("time", Time);
  out.optionalField("event", Event);
  out.field("room", Room);
  out.field("action", Action);
  writeCaller(out, "organizer", Organizer);
}

void UniversalMeetingEventExt::writeFields(JsonWriter& out) const {
  Meeting.writeFields(out);
  writeCaller(out, "member", Member);
  out.field("total_members", TotalMembers);
}

// UniversalPresenseEvent

void UniversalPresenseEvent::writeFields(JsonWriter& out) const {
  out.field("time", Time);
  out.optionalField("event", Event);
  Caller.writeFields(out);
  out.field("online", Online);
}

// UniversalCdrDetail

void UniversalCdrDetail::writeFields(JsonWriter& out) const {
  // The keys go out in the order of kNames in readJson and readCompact. A key added here alone
  // makes the compact read give up, and readJson then ignores it, so its value is lost on reading
  // back without an error.
  out.optionalField("event", Event);
  out.field("call_id", CallId);
  out.field("status", Status);
  out.field("call_flow", CallFlow);
  out.field("started", Started);
  out.field("answered", Answered);
  out.field("finished", Finished);
  writeCaller(out, "from", From);
  writeCaller(out, "to", To);
  writeSeconds(out, "duration", Duration);
  writeSeconds(out, "conversation", Conversation);
  out.field("record_file", Record);
  out.field("finish_cause", FinishCause);
}

// Holds the plain values; the two parties and the finish cause follow as child elements.
void UniversalCdrDetail::writeXmlAttributes(XmlWriter& out) const {
  out.attribute("call_id", CallId);
  out.attribute("status", Status);
  out.attribute("call_flow", CallFlow);
  out.attribute("started", Started);
  out.attribute("answered", Answered);
  out.attribute("finished", Finished);
  out.attribute("duration", std::to_string(Duration));
  out.attribute("conversation", std::to_string(Conversation));
  out.attribute("record_file", Record);
}

// The from and to elements carry attributes and no content. finish_cause is written even when its
// text is empty.
void UniversalCdrDetail::writeXmlChildren(XmlWriter& out) const {
  out.open("from");
  From.writeXmlAttributes(out);
  out.close();
  out.open("to");
  To.writeXmlAttributes(out);
  out.close();
  out.open("finish_cause").text(FinishCause).close();
}

bool UniversalCdrDetail::readJson(simdjson::dom::object object, std::string& error) {
  // One walk over the fields; then each value in the order the fields are declared.
  static constexpr std::array<std::string_view, 13> kNames = {
      "event",   "call_id", "status",   "call_flow",   "started",     "answered",    "finished",
      "from",    "to",      "duration", "conversation", "record_file", "finish_cause"};
  // Slot i holds the value of kNames[i], so a name inserted in the middle shifts the numbers used
  // below.
  std::array<std::optional<simdjson::dom::element>, 13> f;
  json::findFields(object, kNames, f);
  // The chain ends at the first bad field. A duration of "4x" gives: json: invalid duration "4x"
  // in field duration. By then the fields up to To are filled, while Conversation and those after
  // it are untouched, so a record is usable only after true.
  return json::readString(f[0], kNames[0], Event, error) && json::readString(f[1], kNames[1], CallId, error) &&
         json::readString(f[2], kNames[2], Status, error) && json::readString(f[3], kNames[3], CallFlow, error) &&
         json::readString(f[4], kNames[4], Started, error) && json::readString(f[5], kNames[5], Answered, error) &&
         json::readString(f[6], kNames[6], Finished, error) && readCaller(f[7], kNames[7], From, error) &&
         readCaller(f[8], kNames[8], To, error) && readSeconds(f[9], kNames[9], Duration, error) &&
         readSeconds(f[10], kNames[10], Conversation, error) && json::readString(f[11], kNames[11], Record, error) &&
         json::readString(f[12], kNames[12], FinishCause, error);
}

bool UniversalCdrDetail::readCompact(json::CompactReader& in) {
  static constexpr std::array<std::string_view, 13> kNames = {
      "event",   "call_id", "status",   "call_flow",   "started",     "answered",    "finished",
      "from",    "to",      "duration", "conversation", "record_file", "finish_cause"};
  // Runs parallel to kNames. The null entries, 7 to 10, are the keys that are not plain text; each
  // needs its own case in the switch, because the default branch dereferences the entry.
  std::string* const texts[13] = {&Event,    &CallId,  &Status,  &CallFlow, &Started, &Answered, &Finished,
                                  nullptr,   nullptr,  nullptr,  nullptr,   &Record,  &FinishCause};
  return in.fields(kNames, [&](std::size_t i) {
    switch (i) {
      case 7: return From.readCompact(in);
      case 8: return To.readCompact(in);
      case 9: return readCompactSeconds(in, Duration);
      case 10: return readCompactSeconds(in, Conversation);
      default: return readCompactString(in, *texts[i]);
    }
  });
}

// UniversalCdrEvent

void UniversalCdrEvent::writeFields(JsonWriter& out) const {
  out.optionalField("event", Event);
  out.field("entire_id", EntireID);
  // The list is written even when it has no details, as [].
  out.key("details").beginArray();
  for (const auto& d : Details) d.writeJson(out);
  out.endArray();
  out.optionalField("line", Line);
  out.optionalField("line_number", LineNumber);
}

void UniversalCdrEvent::writeXmlAttributes(XmlWriter& out) const {
  out.attribute("entire_id", EntireID);
  // Tested by hand so that an empty line leaves no attribute, as optionalField does in the JSON
  // form.
  if (!Line.empty()) out.attribute("line", Line);
  if (!LineNumber.empty()) out.attribute("line_number", LineNumber);
}

// The details elements repeat directly inside the record's element, with no list element around
// them.
void UniversalCdrEvent::writeXmlChildren(XmlWriter& out) const {
  for (const auto& d : Details) d.writeXml(out, "details");
}

bool UniversalCdrEvent::readJson(simdjson::dom::object object, std::string& error) {
  static constexpr std::array<std::string_view, 5> kNames = {"event", "entire_id", "line", "line_number", "details"};
  std::array<std::optional<simdjson::dom::element>, 5> f;
  json::findFields(object, kNames, f);
  if (!json::readString(f[0], kNames[0], Event, error) || !json::readString(f[1], kNames[1], EntireID, error) ||
      !json::readString(f[2], kNames[2], Line, error) || !json::readString(f[3], kNames[3], LineNumber, error)) {
    return false;
  }
  const auto& details = f[4];
  // Missing or null details mean an empty list. Clearing matters when the record already held
  // some.
  if (!details || details->is_null()) {
    Details.clear();
    return true;
  }
  simdjson::dom::array array;
  if (details->get(array)) {
    error = "json: cannot unmarshal details into a list of details";
    return false;
  }
  Details.clear();
  // simdjson caps the size it reports for very large arrays; that is enough here, since the value
  // only reserves room and push_back still grows the list.
  Details.reserve(array.size());
  for (auto item : array) {
    simdjson::dom::object inner;
    if (item.get(inner)) {
      error = "json: cannot unmarshal a detail that is not an object";
      return false;
    }
    UniversalCdrDetail detail;
    // One bad detail fails the whole record, with the details before it left in the list.
    if (!detail.readJson(inner, error)) return false;
    Details.push_back(std::move(detail));
  }
  return true;
}

bool UniversalCdrEvent::readCompact(json::CompactReader& in, std::string_view extraKey, std::string* extra) {
  // The extra key is written first; without one, an empty key stands in
  // for it and gives up like any key not known.
  const std::array<std::string_view, 6> names = {extraKey, "event", "entire_id", "details", "line", "line_number"};
  // Details are appended below, so old ones must go first; this also leaves the list empty when
  // the text has no details key.
  Details.clear();
  return in.fields(names, [&](std::size_t i) {
    switch (i) {
      // Without a place to store it, the extra key makes the read give up.
      case 0: return extra && readCompactString(in, *extra);
      case 1: return readCompactString(in, Event);
      case 2: return readCompactString(in, EntireID);
      case 4: return readCompactString(in, Line);
      case 5: return readCompactString(in, LineNumber);
      // Index 3, the details, is the one that goes on to the array code below.
      default: break;
    }
    if (!in.consume('[')) return false;
    // An empty list closes here, because the loop below expects at least one detail.
    if (in.consume(']')) return true;
    do {
      // The detail is read in place, so a failed read leaves a half-filled one at the end of the
      // list.
      if (!Details.emplace_back().readCompact(in)) return false;
    } while (in.consume(','));
    return in.consume(']');
  });
}

template <typename T>
std::optional<T> decodeRecord(std::string_view json, std::string* error) {
  {
    // This record lives in its own scope, so whatever a failed compact read left in it cannot mix
    // with the second attempt, which starts from a fresh one.
    T record;
    json::CompactReader in(json);
    // atEnd refuses text after the object, and the UTF-8 check covers the whole input. Text
    // failing any of the three is not yet an error: simdjson decides and supplies the message.
    if (record.readCompact(in) && in.atEnd() && json::validUtf8(json)) return record;
  }
  // One parser per thread, reusing its buffers. `doc` and `object` point into it and last until
  // its next parse, so the values must be copied into the record before returning, and readJson
  // must not call decodeRecord itself.
  thread_local simdjson::dom::parser parser;
  std::string message;
  simdjson::dom::element doc;
  simdjson::dom::object object;
  T record;
  // simdjson needs spare bytes after the text; this overload by default copies the input into a
  // padded buffer, so the view may end anywhere.
  if (auto err = parser.parse(json.data(), json.size()).get(doc)) {
    message = simdjson::error_message(err);
  } else if (doc.get(object)) {
    message = "json: cannot unmarshal non-object into a record";
  } else if (record.readJson(object, message)) {
    return record;
  }
  // `error` is written on failure only; after a success it still holds what the caller had in it.
  if (error) *error = std::move(message);
  return std::nullopt;
}

// The template's body is in this source file, so other files can link only the types instantiated
// here. A further record type needs its own line, as well as a readJson and a readCompact.
template std::optional<UniversalCdrEvent> decodeRecord<UniversalCdrEvent>(std::string_view, std::string*);
template std::optional<UniversalCdrDetail> decodeRecord<UniversalCdrDetail>(std::string_view, std::string*);

}  // namespace callvane
