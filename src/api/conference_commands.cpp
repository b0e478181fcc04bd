// Conferences: meetingCreate, meetingTransform, meetingInvite, meetingKick,
// meetingMute and meetingDetails. Telephones are sent to the dial plan's
// MeetMe entry with the conference named in channel variables; the rooms
// the processor tracks from the resulting events are what the later
// commands look up.
#include <mutex>
#include <shared_mutex>

#include "api/api.h"
#include "api/command_support.h"
#include "api/input_rules.h"
#include "api/requests.h"
#include "conference/meetme.h"
#include "presence/hint.h"
#include "tracking/pbx_names.h"

namespace callvane::api {

using support::fail;
using support::Party;
using support::partyOf;

namespace {

// A room goes by the first four characters of a UID. meetingCreate and meetingTransform return
// this name, and the later commands look it up as the key in the model's rooms.
constexpr std::size_t kRoomNameLength = 4;

// "vexaconfcid=<number>,vexaidconf=<room>;<organizer>,vexaparamconf=qdMT"
std::string conferenceVariables(std::string_view number, std::string_view room, std::string_view organizer) {
  // A comma starts the next assignment, so a number such as "201,x=1" would set a variable of its
  // own. The commands run request numbers through checkDialValue before they get here. The
  // semicolon is part of the value: room and organizer together name one conference.
  std::string out(pbx::kVarConfCid);
  out.append("=").append(number).append(",");
  out.append(pbx::kVarConfId).append("=").append(room).append(";").append(organizer).append(",");
  out.append(pbx::kVarConfParam).append("=").append(pbx::kMeetmeOptions);
  return out;
}

// The PBX calls the channel first and puts it into the conference entry once it answers. With
// Async it replies as soon as it has taken the action, so a good result from send means the call
// was accepted, not that anyone picked up.
ActionParams conferenceOriginate(std::string channel, std::string_view callerNumber, std::string variables) {
  return {
      {"Context", std::string(pbx::kConferenceContext)},
      {"Exten", std::string(pbx::kConferenceExtension)},
      {"Priority", "1"},
      {"Async", "1"},
      {"Channel", std::move(channel)},
      {"CallerID", support::format(pbx::kConferenceCallerIdFormat, callerNumber)},
      {"Variable", std::move(variables)},
  };
}

void writeCaller(JsonWriter& out, std::string_view extension, std::string_view number) {
  out.beginObject().field("extension", extension).field("number", number).endObject();
}

// What a command needs of a room, copied under the model's read lock.
struct RoomView {
  // When this is false the other fields keep their defaults and mean nothing.
  bool found = false;
  // A room can be found before its organizer is known; both organizer strings are then empty.
  bool organizerKnown = false;
  std::string organizerExtension;
  std::string organizerNumber;
  // The member found by number: its channel and MeetMe user number.
  bool memberFound = false;
  std::string memberChannel;
  std::string memberUser;
};

}  // namespace

// Calls the organizer's telephone into a newly named room. The reply gives the room name without
// waiting for an answer, so a command that follows at once may still get "room not found" until
// events have put the room into the model.
std::string ApplicationInterface::meetingCreate(const queue::Request& r) {
  auto request = decodeMeetingCreate(r.Data);
  if (!request) return wrapError(request.error());
  const std::string& extension = request->Organizer.Extension;
  if (extension.empty()) return support::missing(errors::errCannotConference, "organizer.extension", {});
  const std::string room = u_->UID().substr(0, kRoomNameLength);
  std::string number = request->Organizer.Number;
  if (number.empty()) {
    // The lock ends with this block, so it is not held while the PBX is asked to place the call.
    // Without a hint the number stays empty, which the checks below accept.
    std::shared_lock lock(m_.mu);
    if (auto it = m_.hints.find(extension); it != m_.hints.end()) number = it->second->number;
  }
  const std::string channel = phoneChannel(extension);
  // Device first, then number: the first bad one is reported and nothing has been sent yet. A
  // number filled in from a hint is checked like one from the request.
  for (const Error& bad : {checkDevice("organizer.extension", extension), checkDialValue("organizer.number", number)}) {
    if (bad) return fail(errors::errCannotConference, bad.text, {{"channel", channel}});
  }
  ActionParams params = conferenceOriginate(channel, number, conferenceVariables(number, room, extension));
  if (request->AutoAnswer) addAutoAnswerHeader(params, extension);
  auto result = send("Originate", std::move(params));
  if (!result.ok) return fail(errors::errCannotConference, result.message, {{"channel", channel}});
  JsonWriter out;
  out.beginObject().field("room", room).endObject();
  return wrapData(out.str());
}

// Turns a two-party call into a conference by treating the parties differently: the organizer's
// telephone is called afresh, while the other party's live channel is redirected into the same
// room.
std::string ApplicationInterface::meetingTransform(const queue::Request& r) {
  auto request = decodeMeetingTransform(r.Data);
  if (!request) return wrapError(request.error());
  const std::string& id = request->CallID;
  auto call = m_.FindCall(id);
  if (!call) return fail(errors::errCannotTransform, errors::errCallNotFound.text, {{"id", id}});
  const std::string room = u_->UID().substr(0, kRoomNameLength);

  const auto parties = call->parties();
  tracking::ChannelRef organizerRef = parties.caller;
  tracking::ChannelRef memberRef = parties.callee;
  // By default the caller organizes, unless that leg is the provider's. For an outside caller
  // talking to extension 201 the two are swapped, so 201 becomes the organizer and the outside leg
  // the member.
  if (partyOf(parties.caller).provider) std::swap(organizerRef, memberRef);
  const auto& named = request->Organizer;
  // An organizer named in the request overrides that choice, and the member is whichever leg
  // remains. If the search yields an empty reference, the presence check below refuses the
  // command.
  if (!named.Extension.empty() || !named.Number.empty()) {
    organizerRef = findCallChannel(parties, named.Extension, named.Number);
    memberRef = organizerRef == parties.caller ? parties.callee : parties.caller;
  }
  // Both parties are copied once and only the copies are used from here on, so the values checked
  // are the values sent even if an event changes the channel meanwhile.
  const Party organizer = partyOf(organizerRef);
  const Party member = partyOf(memberRef);
  if (!organizer.present || !member.present) {
    return fail(errors::errCannotTransform, errors::errCallNotFound.text, {{"id", id}});
  }
  for (const Error& bad :
       {checkDevice("organizer", organizer.extension), checkDialValue("organizer number", organizer.number)}) {
    if (bad) return fail(errors::errCannotTransform, bad.text, {{"id", id}});
  }

  ActionParams params = conferenceOriginate(phoneChannel(organizer.extension), organizer.number,
                                            conferenceVariables(organizer.number, room, organizer.extension));
  // Added without asking the request, unlike meetingCreate and meetingInvite, where AutoAnswer
  // decides.
  addAutoAnswerHeader(params, organizer.extension);
  auto result = send("Originate", std::move(params));
  if (!result.ok) return fail(errors::errCannotTransform, result.message, {{"id", id}});

  // The member follows once the organizer's telephone is being called.
  // A failure here leaves the organizer's call standing (nothing the PBX
  // accepted is undone) but redirects no one into a room it cannot find.
  if (auto set = setConferenceVariables(member.name, member.number, room + ";" + organizer.extension); !set.ok) {
    return fail(errors::errCannotTransform, set.message, {{"id", id}});
  }
  // Redirect moves an existing channel and has no Variable header, so the room had to be set on
  // the channel beforehand.
  result = send("Redirect", {{"Exten", std::string(pbx::kConferenceExtension)},
                             {"Context", std::string(pbx::kConferenceContext)},
                             {"Priority", "1"},
                             {"Channel", member.name}});
  if (!result.ok) return fail(errors::errCannotTransform, result.message, {{"id", id}});
  JsonWriter out;
  out.beginObject().field("room", room).endObject();
  return wrapData(out.str());
}

namespace {

// Copies what the commands need so that they can talk to the PBX after the lock is gone. A null
// memberNumber skips the member search, as meetingInvite does.
RoomView viewRoom(tracking::Model& model, const std::string& room, const std::string* memberNumber) {
  RoomView view;
  std::shared_lock lock(model.mu);
  auto it = model.confs.find(room);
  if (it == model.confs.end()) return view;
  const Meetme& conf = *it->second;
  view.found = true;
  if (conf.organizer) {
    view.organizerKnown = true;
    view.organizerExtension = conf.organizer->extension;
    view.organizerNumber = conf.organizer->number;
  }
  if (memberNumber == nullptr) return view;
  // Members come before invites, so a number present in both lists resolves to the channel in
  // members. The first match ends the search.
  for (const auto* list : {&conf.members, &conf.invites}) {
    for (const auto& [name, member] : *list) {
      if (member.number != *memberNumber) continue;
      view.memberFound = true;
      view.memberChannel = name;
      // A matching channel may have no user number yet; memberFound is still set and memberUser
      // stays empty.
      if (auto user = conf.users.find(name); user != conf.users.end()) view.memberUser = user->second;
      return view;
    }
  }
  return view;
}

}  // namespace

// Invited telephones see the organizer's number as caller id, while the variables carry their own.
// If organizer 201 invites 305 to room ab12, the variables begin
// "vexaconfcid=305,vexaidconf=ab12;201". An empty member list succeeds without a call.
std::string ApplicationInterface::meetingInvite(const queue::Request& r) {
  auto request = decodeMeetingInvite(r.Data);
  if (!request) return wrapError(request.error());
  const std::string& room = request->Room;
  const RoomView view = viewRoom(m_, room, nullptr);
  if (!view.found) return fail(errors::errCannotInvite, errors::errRoomNotFound.text, {{"room", room}});
  if (!view.organizerKnown) return fail(errors::errCannotInvite, errors::errOrganizerUnknown.text, {{"room", room}});
  // Every member is checked before the first is called, so a bad entry
  // leaves nothing half done.
  for (std::size_t i = 0; i < request->Members.size(); ++i) {
    // The index counts from zero, so an empty third entry is reported as "missing
    // members[2].extension".
    if (request->Members[i].Extension.empty()) {
      return support::missing(errors::errCannotInvite, "members[" + std::to_string(i) + "].extension",
                              {{"room", room}});
    }
  }
  for (const auto& member : request->Members) {
    for (const Error& bad :
         {checkDevice("members.extension", member.Extension), checkDialValue("members.number", member.Number)}) {
      if (bad) return fail(errors::errCannotInvite, bad.text, {{"room", room}});
    }
    // The device and the number are both tested, since either could name a barred destination:
    // with "8" denied, "PJSIP/8100" is refused through its part after the slash. When an allow
    // list is set, an empty number matches no prefix and is refused.
    for (std::string_view dialled : {dialledNumber(member.Extension), std::string_view(member.Number)}) {
      if (Error denied = checkDestination(o_, dialled)) {
        return fail(errors::errCannotInvite, denied.text, {{"room", room}, {"number", std::string(dialled)}});
      }
    }
  }
  for (const auto& member : request->Members) {
    ActionParams params = conferenceOriginate(phoneChannel(member.Extension), view.organizerNumber,
                                              conferenceVariables(member.Number, room, view.organizerExtension));
    if (request->AutoAnswer) addAutoAnswerHeader(params, member.Extension);
    auto result = send("Originate", std::move(params));
    // The first failure ends the loop. With three members and a failure on the second, the first
    // is still being called and the third never is.
    if (!result.ok) return fail(errors::errCannotInvite, result.message, {{"room", room}});
  }
  return wrapSuccess();
}

// Hangs up the channel found by number, whether it is among the members or the invites. The model
// is not touched here.
std::string ApplicationInterface::meetingKick(const queue::Request& r) {
  auto request = decodeMeetingMember(r.Data);
  if (!request) return wrapError(request.error());
  const std::string& room = request->Room;
  const RoomView view = viewRoom(m_, room, &request->Member.Number);
  if (!view.found) return fail(errors::errCannotKick, errors::errRoomNotFound.text, {{"room", room}});
  // An empty number would match a member without one (a Local leg).
  if (request->Member.Number.empty()) return support::missing(errors::errCannotKick, "member.number", {{"room", room}});
  if (!view.memberFound) {
    return fail(errors::errCannotKick, errors::errMemberNotFound.text, {{"member", request->Member.Number}});
  }
  auto result = send("Hangup", {{"Channel", view.memberChannel}});
  if (!result.ok) return fail(errors::errCannotKick, result.message, {{"room", room}});
  return wrapSuccess();
}

std::string ApplicationInterface::meetingMute(const queue::Request& r) {
  auto request = decodeMeetingMember(r.Data);
  if (!request) return wrapError(request.error());
  const std::string& room = request->Room;
  const RoomView view = viewRoom(m_, room, &request->Member.Number);
  if (!view.found) return fail(errors::errCannotMute, errors::errRoomNotFound.text, {{"room", room}});
  if (request->Member.Number.empty()) return support::missing(errors::errCannotMute, "member.number", {{"room", room}});
  if (!view.memberFound) {
    return fail(errors::errCannotMute, errors::errMemberNotFound.text, {{"member", request->Member.Number}});
  }
  // The PBX is given the conference as the pair "ab12;201", so muting needs the organizer. Kicking
  // addresses a channel and does not.
  if (!view.organizerKnown) return fail(errors::errCannotMute, errors::errOrganizerUnknown.text, {{"room", room}});
  auto result = send(request->Status ? "MeetmeMute" : "MeetmeUnmute",
                     {{"Meetme", room + ";" + view.organizerExtension}, {"Usernum", view.memberUser}});
  if (!result.ok) return fail(errors::errCannotMute, result.message, {{"room", room}});
  return wrapSuccess();
}

// Answers from the model alone. The JSON is built under the read lock because it reads the room in
// place; logging and wrapping wait until the lock is released.
std::string ApplicationInterface::meetingDetails(const queue::Request& r) {
  auto request = decodeMeetingDetails(r.Data);
  if (!request) return wrapError(request.error());
  JsonWriter out;
  {
    std::shared_lock lock(m_.mu);
    auto it = m_.confs.find(request->Room);
    if (it != m_.confs.end()) {
      const Meetme& conf = *it->second;
      out.beginObject().key("organizer");
      // Until the PBX reports the organizer the room shows an empty one.
      writeCaller(out, conf.organizer ? conf.organizer->extension : "", conf.organizer ? conf.organizer->number : "");
      // Both keys are written even when a list is empty, which then shows as [].
      for (const auto& [key, list] : {std::pair{"members", &conf.members}, std::pair{"invites", &conf.invites}}) {
        out.key(key).beginArray();
        for (const auto& [name, member] : *list) writeCaller(out, member.extension, member.number);
        out.endArray();
      }
      out.endObject();
    }
  }
  // A room that was found has written at least its braces, so empty output can only mean there was
  // none.
  if (out.str().empty()) {
    log::error(errors::errRoomNotFound.text, {{"room", request->Room}});
    return wrapError(errors::errRoomNotFound);
  }
  return wrapData(out.str());
}

}  // namespace callvane::api
