/*
 * Turns the JSON body of a command into its typed request record, or into an Invalid error with a
 * plain reason. Each decode function hands decode() a lambda listing the keys of its record;
 * decode() parses the body, settles null and non-object bodies, and runs the lambda over a Reader.
 * The Reader's calls are chained and share error_: once it is set, the rest of the chain does
 * nothing, so the order of keys in a lambda decides which of several failures is reported. Only
 * JSON types are checked here; empty values and ranges are left to the code that uses the record.
 */
#include "api/requests.h"

#include <functional>
#include <optional>

namespace callvane::api {

namespace {

// What a JSON value is, as a CRM developer would say it.
const char* kindOf(simdjson::dom::element_type type) {
  switch (type) {
    case simdjson::dom::element_type::STRING:
      return "a string";
    case simdjson::dom::element_type::INT64:
    // The parser has three number types, but the sender wrote just a number, so all three read the
    // same in a message.
    case simdjson::dom::element_type::UINT64:
    case simdjson::dom::element_type::DOUBLE:
      return "a number";
    case simdjson::dom::element_type::BOOL:
      return "true or false";
    case simdjson::dom::element_type::ARRAY:
      return "a list";
    case simdjson::dom::element_type::OBJECT:
      return "an object";
    case simdjson::dom::element_type::NULL_VALUE:
      return "null";
  }
  return "another value";
}

// Why a body is not JSON, without the parser's own vocabulary.
std::string notJson(simdjson::error_code code) {
  switch (code) {
    case simdjson::EMPTY:
      return "the body is empty, a JSON object is expected";
    case simdjson::UTF8_ERROR:
      return "the body is not valid UTF-8";
    case simdjson::DEPTH_ERROR:
      return "the body is nested too deeply";
    case simdjson::CAPACITY:
      return "the body is too large";
    case simdjson::UNCLOSED_STRING:
      return "the body is not valid JSON: a string is not closed";
    default:
      return "the body is not valid JSON";
  }
}

// Reads the fields of one record from a JSON object; the first failure wins.
// Keys match without regard to letter case; a missing key or null leaves
// the field as it is. Failures name the field by its path in the request
// ("from.extension", "members[1].number").
class Reader {
 public:
  explicit Reader(simdjson::dom::object object, std::string prefix = "")
      : object_(object), prefix_(std::move(prefix)) {}

  // The view points into the parser's own storage, so the text is copied into the record, which
  // outlives the parse.
  Reader& text(std::string_view key, std::string& out) {
    auto value = find(key);
    if (!value) return *this;
    std::string_view got;
    if (value->get(got)) return wrongType(key, "a string", *value);
    out.assign(got);
    return *this;
  }
  Reader& integer(std::string_view key, std::int64_t& out) {
    auto value = find(key);
    if (!value) return *this;
    // get() returns an error code, so zero means that the number fitted and is already in out.
    if (!value->get(out)) return *this;
    // The notation counts, not the value: 50.0 is parsed as DOUBLE and refused just like 2.5.
    if (value->type() == simdjson::dom::element_type::DOUBLE) {
      error_ = path(key) + " must be a whole number, not a fraction";
    } else if (value->type() == simdjson::dom::element_type::UINT64) {
      // The parser uses UINT64 only for values above the signed 64-bit range, so
      // 9223372036854775808 is the first to end here.
      error_ = path(key) + " is too large";
    } else {
      wrongType(key, "a whole number", *value);
    }
    return *this;
  }
  // Only the JSON literals count: 1 or "true" in quotes is refused as a wrong type.
  Reader& flag(std::string_view key, bool& out) {
    auto value = find(key);
    if (!value) return *this;
    if (value->get(out)) return wrongType(key, "true or false", *value);
    return *this;
  }
  Reader& caller(std::string_view key, UniversalCaller& out) {
    auto value = find(key);
    if (!value) return *this;
    simdjson::dom::object inner;
    if (value->get(inner)) return wrongType(key, "an object", *value);
    return readCaller(inner, path(key), out);
  }
  Reader& callers(std::string_view key, std::vector<UniversalCaller>& out) {
    auto value = find(key);
    if (!value) return *this;
    simdjson::dom::array list;
    if (value->get(list)) return wrongType(key, "a list of objects", *value);
    for (auto item : list) {
      // The size of out serves as the index, which holds because the vector starts empty and grows
      // by one per item: the second item is checked while size is 1 and is named "members[1]".
      const std::string itemPath = path(key) + "[" + std::to_string(out.size()) + "]";
      simdjson::dom::object inner;
      if (item.get(inner)) {
        // Set directly, not through wrongType(), because itemPath already carries the prefix that
        // path() would add again.
        error_ = itemPath + " must be an object, not " + kindOf(item.type());
        return *this;
      }
      // The reference from emplace_back() is used only until the next item is appended, which may
      // move the vector's storage. A failed item stays in the list, but decode() then drops the
      // whole record.
      if (readCaller(inner, itemPath, out.emplace_back()).failed()) return *this;
    }
    return *this;
  }
  Reader& strings(std::string_view key, StringMap& out) {
    auto value = find(key);
    if (!value) return *this;
    simdjson::dom::object inner;
    if (value->get(inner)) return wrongType(key, "an object of strings", *value);
    for (auto field : inner) {
      std::string_view got;
      // Unlike a null field, a null inside the map is not skipped: it fails as "user_data.x must
      // be a string, not null".
      if (field.value.get(got)) {
        error_ = path(key) + "." + std::string(field.key) + " must be a string, not " + kindOf(field.value.type());
        return *this;
      }
      // If the object repeats a key, the last value is kept.
      out.insert_or_assign(std::string(field.key), std::string(got));
    }
    return *this;
  }

  // The text itself is the failure mark, so every message put into error_ must be non-empty.
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  // The value of `key`, unless absent, null or an earlier field failed.
  std::optional<simdjson::dom::element> find(std::string_view key) const {
    // This check turns the rest of a chain into no-ops after a failure. It also guarantees that
    // error_ is empty whenever a method gets past find().
    if (failed()) return std::nullopt;
    auto value = json::findField(object_, key);
    if (!value || value->is_null()) return std::nullopt;
    return value;
  }
  // Uses the key as the lambda spells it, so a body with "FROM" is still reported as "from".
  std::string path(std::string_view key) const { return prefix_ + std::string(key); }
  Reader& wrongType(std::string_view key, const char* want, simdjson::dom::element got) {
    error_ = path(key) + " must be " + want + ", not " + kindOf(got.type());
    return *this;
  }
  // Reads the nested object with a second Reader whose prefix is the path so far plus a dot: at
  // "from", the key "extension" is reported as "from.extension".
  Reader& readCaller(simdjson::dom::object object, const std::string& at, UniversalCaller& out) {
    Reader inner(object, at + ".");
    inner.text("extension", out.Extension).text("number", out.Number);
    // On success this assigns an empty string. No earlier failure can be lost, because callers get
    // here only while error_ is empty.
    error_ = inner.error();
    return *this;
  }

  // A light handle into the parser's document, not a copy, so a Reader must not be used after the
  // next parse on the same thread.
  simdjson::dom::object object_;
  std::string prefix_;
  std::string error_;
};

Error invalid(std::string_view why) { return Error(ErrorKind::Invalid, "invalid request: " + std::string(why)); }

// A body of `null` is read as an empty object: every field left empty.
template <typename R>
Expected<R> decode(std::string_view payload, const std::function<void(Reader&, R&)>& read) {
  // Kept per thread so that its buffers are reused from one request to the next. Each parse
  // overwrites the previous document, so read must copy what it keeps and must not call decode()
  // itself.
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element doc;
  // By default parse() copies the input when it needs padding after it, so the payload can be any
  // view.
  if (auto err = parser.parse(payload.data(), payload.size()).get(doc)) return invalid(notJson(err));
  R record{};
  if (doc.is_null()) return record;
  simdjson::dom::object object;
  if (doc.get(object)) return invalid(std::string("the body must be a JSON object, not ") + kindOf(doc.type()));
  Reader reader(object);
  read(reader, record);
  // The fields read before the failure are discarded with the record; a caller gets a full record
  // or an error.
  if (reader.failed()) return invalid(reader.error());
  return record;
}

}  // namespace

// With {"from":{"extension":101},"to_number":5} only "from.extension must be a string, not a
// number" is reported, since "from" is read first.
Expected<RequestDial> decodeDial(std::string_view payload) {
  return decode<RequestDial>(payload, [](Reader& in, RequestDial& r) {
    in.caller("from", r.Caller)
        .text("to_number", r.ToNumber)
        .flag("auto_answer", r.AutoAnswer)
        .text("caller_id", r.CallerID)
        .strings("user_data", r.UserData);
  });
}

Expected<RequestHangup> decodeHangup(std::string_view payload) {
  return decode<RequestHangup>(
      payload, [](Reader& in, RequestHangup& r) { in.text("call_id", r.CallID).caller("whom", r.Whom); });
}

Expected<RequestRedirect> decodeRedirect(std::string_view payload) {
  return decode<RequestRedirect>(payload, [](Reader& in, RequestRedirect& r) {
    in.text("call_id", r.CallID).text("method", r.Method).text("to_number", r.ToNumber).caller("whom", r.Whom);
  });
}

Expected<RequestCall> decodeCall(std::string_view payload) {
  return decode<RequestCall>(payload, [](Reader& in, RequestCall& r) { in.text("call_id", r.CallID); });
}

// The digit must be quoted: "5" is accepted, while a bare 5 fails as a number.
Expected<RequestDtmf> decodeDtmf(std::string_view payload) {
  return decode<RequestDtmf>(payload,
                             [](Reader& in, RequestDtmf& r) { in.text("call_id", r.CallID).text("digit", r.Digit); });
}

Expected<RequestSpy> decodeSpy(std::string_view payload) {
  return decode<RequestSpy>(payload, [](Reader& in, RequestSpy& r) {
    in.text("call_id", r.CallID).text("method", r.Method).caller("spy", r.Spy).flag("auto_answer", r.AutoAnswer);
  });
}

// Although spy is not used afterwards, it is still type-checked, so a wrongly typed one fails the
// request.
Expected<RequestSpyStop> decodeSpyStop(std::string_view payload) {
  return decode<RequestSpyStop>(
      payload, [](Reader& in, RequestSpyStop& r) { in.text("call_id", r.CallID).caller("spy", r.Spy); });
}

Expected<RequestRecord> decodeRecord(std::string_view payload) {
  return decode<RequestRecord>(payload, [](Reader& in, RequestRecord& r) { in.text("record", r.Record); });
}

Expected<RequestListenRecord> decodeListenRecord(std::string_view payload) {
  return decode<RequestListenRecord>(payload, [](Reader& in, RequestListenRecord& r) {
    in.text("record", r.Record).caller("listener", r.Listener).flag("auto_answer", r.AutoAnswer);
  });
}

// The limit is not bounded here; an absent one stays 0, and callsHistory() clamps it.
Expected<RequestHistory> decodeHistory(std::string_view payload) {
  return decode<RequestHistory>(
      payload, [](Reader& in, RequestHistory& r) { in.text("number", r.Number).integer("limit", r.Limit); });
}

Expected<RequestDetail> decodeDetail(std::string_view payload) {
  return decode<RequestDetail>(payload, [](Reader& in, RequestDetail& r) { in.text("number", r.Number); });
}

Expected<RequestMeetingCreate> decodeMeetingCreate(std::string_view payload) {
  return decode<RequestMeetingCreate>(payload, [](Reader& in, RequestMeetingCreate& r) {
    in.caller("organizer", r.Organizer).flag("auto_answer", r.AutoAnswer).callers("members", r.Members);
  });
}

Expected<RequestMeetingTransform> decodeMeetingTransform(std::string_view payload) {
  return decode<RequestMeetingTransform>(payload, [](Reader& in, RequestMeetingTransform& r) {
    in.text("call_id", r.CallID).caller("organizer", r.Organizer);
  });
}

Expected<RequestMeetingInvite> decodeMeetingInvite(std::string_view payload) {
  return decode<RequestMeetingInvite>(payload, [](Reader& in, RequestMeetingInvite& r) {
    in.text("room", r.Room).callers("members", r.Members).flag("auto_answer", r.AutoAnswer);
  });
}

// An absent status cannot be told from false once decoded.
Expected<RequestMeetingMember> decodeMeetingMember(std::string_view payload) {
  return decode<RequestMeetingMember>(payload, [](Reader& in, RequestMeetingMember& r) {
    in.text("room", r.Room).caller("member", r.Member).flag("status", r.Status);
  });
}

Expected<RequestMeetingDetails> decodeMeetingDetails(std::string_view payload) {
  return decode<RequestMeetingDetails>(payload, [](Reader& in, RequestMeetingDetails& r) { in.text("room", r.Room); });
}

}  // namespace callvane::api
