// Listening in and recordings: spy, spyStop, recordGet, recordListen and
// callsHistory.
#include <algorithm>
#include <cctype>
#include <mutex>
#include <shared_mutex>

#include "api/api.h"
#include "api/command_support.h"
#include "api/input_rules.h"
#include "api/requests.h"
#include "presence/hint.h"
#include "tracking/pbx_names.h"

namespace callvane::api {

using support::fail;
using support::Party;
using support::partyOf;

namespace {

// ChanSpy options of each listening mode.
std::optional<std::string_view> spySuffix(std::string method) {
  // The method is taken by value so it can be lowered in place; "Whisper" and "whisper" are the
  // same. tolower() needs the unsigned char, as a negative char would be undefined behaviour.
  std::transform(method.begin(), method.end(), method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Each suffix starts with the comma that parts it from the extension: for 101 the application
  // data becomes "101,qx".
  if (method == "listen") return ",qx";
  if (method == "whisper") return ",wvq(4)x";
  if (method == "interfere") return ",qBx";
  return std::nullopt;
}

// The most entries one history request returns; a larger limit is cut to this, not refused.
constexpr int kHistoryLimit = 50;

}  // namespace

}  // namespace callvane::api

// A "," or "/" of a recording name cannot split the Variable header once escaped.
std::string callvane::api::support::pathEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Without the unsigned type, a byte above 0x7f could be negative and index outside kHex.
    const auto byte = static_cast<unsigned char>(c);
    // "%" is not in the kept set, so it is escaped too and the result can be decoded without
    // doubt.
    if (std::isalnum(byte) || std::string_view("-_.~$&+:=@").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // High half first: "," is 0x2C and becomes "%2C". Text in UTF-8 is escaped byte by byte.
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0f]);
    }
  }
  return out;
}

namespace callvane::api {

// Rings the supervisor's phone and runs ChanSpy on it against the employee's extension. Everything
// is checked before the PBX is asked, so a refused request places no call.
std::string ApplicationInterface::spy(const queue::Request& r) {
  auto request = decodeSpy(r.Data);
  if (!request) return wrapError(request.error());
  const std::string& id = request->CallID;
  auto call = m_.FindCall(id);
  if (!call) return fail(errors::errCannotSpy, errors::errCallNotFound.text, {{"id", id}});
  const auto parties = call->parties();
  const Party caller = partyOf(parties.caller);
  // The employee's side of the call.
  const Party listened = caller.provider ? partyOf(parties.callee) : caller;
  const std::string& supervisor = request->Spy.Extension;
  auto suffix = spySuffix(request->Method);
  if (!suffix) {
    log::error(errors::errUnknownSpyMethod.text, {{"method", request->Method}});
    return wrapError(errors::errUnknownSpyMethod);
  }
  if (supervisor.empty()) return support::missing(errors::errCannotSpy, "spy.extension", {{"id", id}});
  // Covers the values that go into the action's headers; the first bad one in this order is
  // reported.
  for (const Error& bad : {checkDevice("spy.extension", supervisor), checkDevice("extension", listened.extension),
                           checkDialValue("number", listened.number)}) {
    if (bad) return fail(errors::errCannotSpy, bad.text, {{"id", id}});
  }

  ActionParams params{
      {"Application", "ChanSpy"},
      {"Async", "1"},
      {"Channel", phoneChannel(supervisor)},
      {"Data", listened.extension + std::string(*suffix)},
      // Lets the processor recognise the supervisor's call as a listening
      // leg of this group's call.
      {"Variable", std::string(pbx::kVarSpyee) + "=" + call->groupId},
      {"CallerID", support::format(pbx::kSpyCallerIdFormat, listened.number)},
  };
  // Has to come before send(), which takes the params by move.
  if (request->AutoAnswer) addAutoAnswerHeader(params, supervisor);
  auto result = send("Originate", std::move(params));
  // Originate is asynchronous here, so success means that the PBX accepted the request, not that
  // the supervisor answered.
  if (!result.ok) return fail(errors::errCannotSpy, result.message, {{"id", id}});
  return wrapSuccess();
}

// The call_id must be that of the listening call, not of the conversation listened to: the
// callee's channel of whichever call is found gets hung up.
std::string ApplicationInterface::spyStop(const queue::Request& r) {
  auto request = decodeSpyStop(r.Data);
  if (!request) return wrapError(request.error());
  const std::string& id = request->CallID;
  auto call = m_.FindCall(id);
  if (!call) return fail(errors::errCannotSpyStop, errors::errCallNotFound.text, {{"id", id}});
  // The listening call's callee is the supervisor's leg.
  auto result = send("Hangup", {{"Channel", partyOf(call->parties().callee).name}});
  if (!result.ok) return fail(errors::errCannotSpyStop, result.message, {{"id", id}});
  return wrapSuccess();
}

std::string ApplicationInterface::recordGet(const queue::Request& r) {
  auto request = decodeRecord(r.Data);
  if (!request) return wrapError(request.error());
  auto path = r_.GetPath(request->Record);
  if (!path) {
    return fail(errors::errCannotGetRecord, errors::errRecordNotFound.text, {{"record", request->Record}});
  }
  JsonWriter out;
  // Encoded as an object of its own first, because wrapData() inserts its argument as it is.
  out.beginObject().field("path", recordLink(localAddress_, *path)).endObject();
  return wrapData(out.str());
}

// Calls the listener's phone and plays the recording there. The listener must be in the hints,
// since the number found there goes into the caller ID.
std::string ApplicationInterface::recordListen(const queue::Request& r) {
  auto request = decodeListenRecord(r.Data);
  if (!request) return wrapError(request.error());
  const std::string& listener = request->Listener.Extension;
  const std::string& record = request->Record;
  std::optional<std::string> number;
  {
    // The lock covers only the lookup. The number is copied out, so nothing refers to the hint
    // once the lock is released, and the PBX is not awaited while holding it.
    std::shared_lock lock(m_.mu);
    if (auto it = m_.hints.find(listener); it != m_.hints.end()) number = it->second->number;
  }
  if (!number) return wrapError(errors::errHintNotFound);
  if (record.empty()) return support::missing(errors::errCannotListenRecord, "record", {{"record", record}});
  for (const Error& bad : {checkDevice("listener.extension", listener), checkRecordName("record", record),
                           checkDialValue("number", *number)}) {
    if (bad) return fail(errors::errCannotListenRecord, bad.text, {{"record", record}});
  }

  std::string application = "MP3Player";
  std::string file = record;
  if (!mp3playback_) {
    application = "Playback";
    // Playback adds the format's extension itself.
    const std::size_t dot = record.rfind('.');
    // Cuts only an ending of up to four characters after the last dot: "rec.flac" has its dot at 3
    // and size 8, so 8 >= 8 gives "rec", while "rec.12345" gives 8 >= 9 and stays whole.
    if (dot != std::string::npos && dot + 5 >= record.size()) file = record.substr(0, dot);
  }
  // The name is escaped inside Variable, where a comma would start another variable, but goes
  // unescaped into Data.
  ActionParams params{
      {"Async", "1"},
      {"Channel", phoneChannel(listener)},
      {"CallerID", std::string(pbx::kRecordPlaybackCallerIdPrefix) + *number + ">"},
      {"Variable", std::string(pbx::kVarFrom1c) + "=true," + std::string(pbx::kVarNoCdr) + "=1," +
                       std::string(pbx::kVarRecFile) + "=" + support::pathEscape(file)},
      {"Application", application},
      {"Data", file},
  };
  if (request->AutoAnswer) addAutoAnswerHeader(params, listener);
  auto result = send("Originate", std::move(params));
  if (!result.ok) return fail(errors::errCannotListenRecord, result.message, {{"record", record}});
  return wrapSuccess();
}

// Sends each entry through sink as a numbered piece, then returns a plain success as the last
// reply. A number without entries gets only that.
std::string ApplicationInterface::callsHistory(const queue::Request& r, const PieceSink& sink) {
  auto request = decodeHistory(r.Data);
  if (!request) return wrapError(request.error());
  // A negative limit asks for nothing.
  const int count = static_cast<int>(std::clamp<std::int64_t>(request->Limit, 0, kHistoryLimit));
  // Comes before the history check, so a zero limit succeeds even when there is no history.
  if (count == 0) return wrapSuccess();
  if (h_ == nullptr) return wrapError("history is not available");
  auto details = h_->GetReverse("users/user_" + request->Number, count);
  if (!details) return wrapError(details.error());
  const auto total = static_cast<std::int64_t>(details->size());
  std::int64_t no = 0;
  // Numbering starts at 1, as wrapPiece() would leave out a zero. The total counts the entries
  // found, not those asked for: three found for a limit of 10 go out as 1 to 3 of 3.
  for (const auto& detail : *details) sink(wrapPiece(++no, total, detail.json()));
  return wrapSuccess();
}

}  // namespace callvane::api
