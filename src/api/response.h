// The reply envelope of every command and the errors whose texts the CRM
// reads after "Error: ".
//
// {"result":"Success"}, {"result":"Success","data":...}, a piece of a
// streamed reply {"result":"Success","no":n,"total":t,"data":...}, or a
// failure {"result":"Error: <text>"}, which never carries no, total or data.
// Replies are compact JSON without a trailing newline. Plain functions: any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace callvane::api {

// What a command failed to do (its log message) and what a caller is told.
namespace errors {
inline const Error errCallNotFound{ErrorKind::NotFound, "call not found"};
inline const Error errCallNotParked{ErrorKind::NotFound, "call not parked"};
inline const Error errCannotRegister{ErrorKind::Other, "cannot register RPC"};
inline const Error errCannotDial{ErrorKind::Other, "cannot dial"};
inline const Error errCannotHangup{ErrorKind::Other, "cannot hangup call"};
inline const Error errCannotRedirect{ErrorKind::Other, "cannot redirect call"};
inline const Error errCannotAbortRedirect{ErrorKind::Other, "cannot abort redirection"};
inline const Error errCannotHold{ErrorKind::Other, "cannot hold call"};
inline const Error errCannotUnhold{ErrorKind::Other, "cannot return call from holding"};
inline const Error errCannotDTMF{ErrorKind::Other, "cannot play dtmf"};
inline const Error errCannotSpy{ErrorKind::Other, "cannot spy on a call"};
inline const Error errCannotSpyStop{ErrorKind::Other, "cannot stop spy on a call"};
inline const Error errCannotGetRecord{ErrorKind::Other, "cannot get call record path"};
inline const Error errCannotListenRecord{ErrorKind::Other, "cannot listen call record"};
inline const Error errCannotConference{ErrorKind::Other, "cannot create conference call"};
inline const Error errCannotTransform{ErrorKind::Other, "cannot transform call to conference"};
inline const Error errCannotInvite{ErrorKind::Other, "cannot invite to conference"};
inline const Error errCannotKick{ErrorKind::Other, "cannot kick from conference"};
inline const Error errCannotMute{ErrorKind::Other, "cannot mute conference member"};
inline const Error errUnknownRedirectMethod{ErrorKind::Invalid, "unknown redirect method"};
inline const Error errUnknownHolder{ErrorKind::NotFound, "unknown parked call holder"};
inline const Error errUnknownSpyMethod{ErrorKind::Invalid, "unknown spy method"};
inline const Error errHintNotFound{ErrorKind::NotFound, "extension not found"};
inline const Error errRecordNotFound{ErrorKind::NotFound, "call record not found"};
inline const Error errRoomNotFound{ErrorKind::NotFound, "conference room not found"};
inline const Error errMemberNotFound{ErrorKind::NotFound, "conference member not found"};
inline const Error errCommandNotFound{ErrorKind::NotFound, "command not found"};
// The AMI link is down; no action is sent until it is back.
inline const Error errLinkDown{ErrorKind::Closed, "PBX link is down"};
// A room whose organizer the PBX has not reported yet cannot be named.
inline const Error errOrganizerUnknown{ErrorKind::NotFound, "conference organizer not known yet"};
}  // namespace errors

// {"result":"Success"}
std::string wrapSuccess();
// {"result":"Success","data":<data>}; `data` is encoded JSON.
std::string wrapData(std::string_view data);
// {"result":"Error: <text>"}
std::string wrapError(std::string_view text);
inline std::string wrapError(const Error& error) { return wrapError(error.text); }
// {"result":"Success","no":no,"total":total,"data":<data>}
std::string wrapPiece(std::int64_t no, std::int64_t total, std::string_view data);

}  // namespace callvane::api
