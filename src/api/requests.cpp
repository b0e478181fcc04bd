#include "api/requests.h"

#include <functional>
#include <optional>

namespace callvane::api {

namespace {

const char* typeName(simdjson::dom::element_type type) {
  switch (type) {
    case simdjson::dom::element_type::STRING:
      return "string";
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
    case simdjson::dom::element_type::DOUBLE:
      return "number";
    case simdjson::dom::element_type::BOOL:
      return "bool";
    case simdjson::dom::element_type::ARRAY:
      return "array";
    case simdjson::dom::element_type::OBJECT:
      return "object";
    case simdjson::dom::element_type::NULL_VALUE:
      return "null";
  }
  return "value";
}

// Reads the fields of one record from a JSON object; the first failure wins.
class Reader {
 public:
  explicit Reader(simdjson::dom::object object) : object_(object) {}

  Reader& text(std::string_view key, std::string& out) {
    if (error_.empty()) json::readString(object_, key, out, error_);
    return *this;
  }
  Reader& integer(std::string_view key, std::int64_t& out) {
    if (error_.empty()) json::readInt(object_, key, out, error_);
    return *this;
  }
  Reader& flag(std::string_view key, bool& out) {
    if (error_.empty()) json::readBool(object_, key, out, error_);
    return *this;
  }
  Reader& caller(std::string_view key, UniversalCaller& out) {
    if (!error_.empty()) return *this;
    std::optional<simdjson::dom::object> inner;
    if (json::readObject(object_, key, inner, error_) && inner) out.readJson(*inner, error_);
    return *this;
  }
  Reader& callers(std::string_view key, std::vector<UniversalCaller>& out) {
    if (!error_.empty()) return *this;
    auto value = json::findField(object_, key);
    if (!value || value->is_null()) return *this;
    simdjson::dom::array list;
    if (value->get(list)) return fail(key, "[]UniversalCaller", value->type());
    for (auto item : list) {
      simdjson::dom::object inner;
      if (item.get(inner)) return fail(key, "UniversalCaller", item.type());
      UniversalCaller caller;
      if (!caller.readJson(inner, error_)) return *this;
      out.push_back(std::move(caller));
    }
    return *this;
  }
  Reader& strings(std::string_view key, StringMap& out) {
    if (!error_.empty()) return *this;
    auto value = json::findField(object_, key);
    if (!value || value->is_null()) return *this;
    simdjson::dom::object inner;
    if (value->get(inner)) return fail(key, "map[string]string", value->type());
    for (auto field : inner) {
      std::string_view text;
      if (field.value.get(text)) return fail(key, "string", field.value.type());
      out.insert_or_assign(std::string(field.key), std::string(text));
    }
    return *this;
  }

  const std::string& error() const { return error_; }

 private:
  Reader& fail(std::string_view key, const char* want, simdjson::dom::element_type got) {
    error_ =
        std::string("json: cannot unmarshal ") + typeName(got) + " into field " + std::string(key) + " of type " + want;
    return *this;
  }

  simdjson::dom::object object_;
  std::string error_;
};

template <typename R>
Expected<R> decode(std::string_view payload, const char* recordName, const std::function<void(Reader&, R&)>& read) {
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (auto err = parser.parse(payload.data(), payload.size()).get(doc)) {
    return Error(ErrorKind::Invalid, simdjson::error_message(err));
  }
  simdjson::dom::object object;
  if (doc.get(object)) {
    return Error(ErrorKind::Invalid,
                 std::string("json: cannot unmarshal ") + typeName(doc.type()) + " into value of type " + recordName);
  }
  R record{};
  Reader reader(object);
  read(reader, record);
  if (!reader.error().empty()) return Error(ErrorKind::Invalid, reader.error());
  return record;
}

}  // namespace

Expected<RequestDial> decodeDial(std::string_view payload) {
  return decode<RequestDial>(payload, "RequestDial", [](Reader& in, RequestDial& r) {
    in.caller("from", r.Caller)
        .text("to_number", r.ToNumber)
        .flag("auto_answer", r.AutoAnswer)
        .text("caller_id", r.CallerID)
        .strings("user_data", r.UserData);
  });
}

Expected<RequestHangup> decodeHangup(std::string_view payload) {
  return decode<RequestHangup>(payload, "RequestHangup", [](Reader& in, RequestHangup& r) {
    in.text("call_id", r.CallID).caller("whom", r.Whom);
  });
}

Expected<RequestRedirect> decodeRedirect(std::string_view payload) {
  return decode<RequestRedirect>(payload, "RequestRedirect", [](Reader& in, RequestRedirect& r) {
    in.text("call_id", r.CallID).text("method", r.Method).text("to_number", r.ToNumber).caller("whom", r.Whom);
  });
}

Expected<RequestCall> decodeCall(std::string_view payload) {
  return decode<RequestCall>(payload, "RequestHold", [](Reader& in, RequestCall& r) { in.text("call_id", r.CallID); });
}

Expected<RequestDtmf> decodeDtmf(std::string_view payload) {
  return decode<RequestDtmf>(payload, "RequestDtmf",
                             [](Reader& in, RequestDtmf& r) { in.text("call_id", r.CallID).text("digit", r.Digit); });
}

Expected<RequestSpy> decodeSpy(std::string_view payload) {
  return decode<RequestSpy>(payload, "RequestSpy", [](Reader& in, RequestSpy& r) {
    in.text("call_id", r.CallID).text("method", r.Method).caller("spy", r.Spy).flag("auto_answer", r.AutoAnswer);
  });
}

Expected<RequestSpyStop> decodeSpyStop(std::string_view payload) {
  return decode<RequestSpyStop>(payload, "RequestSpyStop", [](Reader& in, RequestSpyStop& r) {
    in.text("call_id", r.CallID).caller("spy", r.Spy);
  });
}

Expected<RequestRecord> decodeRecord(std::string_view payload) {
  return decode<RequestRecord>(payload, "RequestRecord",
                               [](Reader& in, RequestRecord& r) { in.text("record", r.Record); });
}

Expected<RequestListenRecord> decodeListenRecord(std::string_view payload) {
  return decode<RequestListenRecord>(payload, "RequestListenRecord", [](Reader& in, RequestListenRecord& r) {
    in.text("record", r.Record).caller("listener", r.Listener).flag("auto_answer", r.AutoAnswer);
  });
}

Expected<RequestHistory> decodeHistory(std::string_view payload) {
  return decode<RequestHistory>(payload, "RequestHistory", [](Reader& in, RequestHistory& r) {
    in.text("number", r.Number).integer("limit", r.Limit);
  });
}

Expected<RequestDetail> decodeDetail(std::string_view payload) {
  return decode<RequestDetail>(payload, "RequestDetail",
                               [](Reader& in, RequestDetail& r) { in.text("number", r.Number); });
}

Expected<RequestMeetingCreate> decodeMeetingCreate(std::string_view payload) {
  return decode<RequestMeetingCreate>(payload, "RequestMeetingCreate", [](Reader& in, RequestMeetingCreate& r) {
    in.caller("organizer", r.Organizer).flag("auto_answer", r.AutoAnswer).callers("members", r.Members);
  });
}

Expected<RequestMeetingTransform> decodeMeetingTransform(std::string_view payload) {
  return decode<RequestMeetingTransform>(
      payload, "RequestMeetingTransform",
      [](Reader& in, RequestMeetingTransform& r) { in.text("call_id", r.CallID).caller("organizer", r.Organizer); });
}

Expected<RequestMeetingInvite> decodeMeetingInvite(std::string_view payload) {
  return decode<RequestMeetingInvite>(payload, "RequestMeetingInvite", [](Reader& in, RequestMeetingInvite& r) {
    in.text("room", r.Room).callers("members", r.Members).flag("auto_answer", r.AutoAnswer);
  });
}

Expected<RequestMeetingMember> decodeMeetingMember(std::string_view payload) {
  return decode<RequestMeetingMember>(payload, "RequestMeetingKick", [](Reader& in, RequestMeetingMember& r) {
    in.text("room", r.Room).caller("member", r.Member).flag("status", r.Status);
  });
}

Expected<RequestMeetingDetails> decodeMeetingDetails(std::string_view payload) {
  return decode<RequestMeetingDetails>(payload, "RequestMeetingDetials",
                                       [](Reader& in, RequestMeetingDetails& r) { in.text("room", r.Room); });
}

}  // namespace callvane::api
