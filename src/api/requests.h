// The request records of the commands, decoded from the JSON payload. Keys
// are matched without regard to letter case, unknown keys are ignored and
// missing ones (or null) leave their field empty; a body of null reads as {}.
// A body that is not a JSON object, or a field of the wrong type, fails with
// "invalid request: " and the reason in plain words, naming the field by its
// path ("from.extension must be a string, not a number").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "uni/uni.h"

namespace callvane::api {

struct RequestDial {
  UniversalCaller Caller;  // "from"
  std::string ToNumber;
  bool AutoAnswer = false;
  std::string CallerID;  // accepted, not used
  StringMap UserData;
};

struct RequestHangup {
  std::string CallID;
  UniversalCaller Whom;
};

struct RequestRedirect {
  std::string CallID;
  std::string Method;
  std::string ToNumber;
  UniversalCaller Whom;
};

// redirectAbort, hold and unhold.
struct RequestCall {
  std::string CallID;
};

struct RequestDtmf {
  std::string CallID;
  std::string Digit;
};

struct RequestSpy {
  std::string CallID;
  std::string Method;
  UniversalCaller Spy;
  bool AutoAnswer = false;
};

struct RequestSpyStop {
  std::string CallID;
  UniversalCaller Spy;  // accepted, not used
};

struct RequestRecord {
  std::string Record;
};

struct RequestListenRecord {
  std::string Record;
  UniversalCaller Listener;
  bool AutoAnswer = false;
};

struct RequestHistory {
  std::string Number;
  std::int64_t Limit = 0;
};

struct RequestDetail {
  std::string Number;
};

struct RequestMeetingCreate {
  UniversalCaller Organizer;
  bool AutoAnswer = false;
  std::vector<UniversalCaller> Members;  // accepted, not used
};

struct RequestMeetingTransform {
  std::string CallID;
  UniversalCaller Organizer;
};

struct RequestMeetingInvite {
  std::string Room;
  std::vector<UniversalCaller> Members;
  bool AutoAnswer = false;
};

struct RequestMeetingMember {  // kick and mute
  std::string Room;
  UniversalCaller Member;
  bool Status = false;  // mute: true mutes
};

struct RequestMeetingDetails {
  std::string Room;
};

Expected<RequestDial> decodeDial(std::string_view payload);
Expected<RequestHangup> decodeHangup(std::string_view payload);
Expected<RequestRedirect> decodeRedirect(std::string_view payload);
Expected<RequestCall> decodeCall(std::string_view payload);
Expected<RequestDtmf> decodeDtmf(std::string_view payload);
Expected<RequestSpy> decodeSpy(std::string_view payload);
Expected<RequestSpyStop> decodeSpyStop(std::string_view payload);
Expected<RequestRecord> decodeRecord(std::string_view payload);
Expected<RequestListenRecord> decodeListenRecord(std::string_view payload);
Expected<RequestHistory> decodeHistory(std::string_view payload);
Expected<RequestDetail> decodeDetail(std::string_view payload);
Expected<RequestMeetingCreate> decodeMeetingCreate(std::string_view payload);
Expected<RequestMeetingTransform> decodeMeetingTransform(std::string_view payload);
Expected<RequestMeetingInvite> decodeMeetingInvite(std::string_view payload);
Expected<RequestMeetingMember> decodeMeetingMember(std::string_view payload);
Expected<RequestMeetingDetails> decodeMeetingDetails(std::string_view payload);

}  // namespace callvane::api
