// Call control: dial, hangup, redirect, redirectAbort, activeCalls, hold,
// unhold and dtmf.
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

// Compared with the start of a call's flow, so what follows the semicolon plays no part in the
// test.
constexpr std::string_view kTransferFlowPrefix = "transfer;";
constexpr std::string_view kParkTimeout = "600000";  // ten minutes, in milliseconds

// A room that has joined members or telephones ringing to join it.
bool roomIsLive(const Meetme& room) { return !room.members.empty() || !room.invites.empty(); }

}  // namespace

// Nothing is sent until the fields are present, well formed and allowed as destinations. The PBX
// then rings the telephone named in Channel and, once it answers, runs Exten in Context. Because
// of Async, success means that the originate was accepted, not that anyone has picked up.
std::string ApplicationInterface::dial(const queue::Request& r) {
  auto request = decodeDial(r.Data);
  if (!request) return wrapError(request.error());
  const std::string& extension = request->Caller.Extension;
  const std::string& to = request->ToNumber;
  if (extension.empty()) return support::missing(errors::errCannotDial, "from.extension", {});
  if (to.empty()) return support::missing(errors::errCannotDial, "to_number", {});

  std::string number;
  {
    // An extension without a hint leaves `number` empty and does not end the command here. The
    // lock is released before the action goes out, so waiting for the PBX does not hold up the
    // event thread.
    std::shared_lock lock(m_.mu);
    if (auto it = m_.hints.find(extension); it != m_.hints.end()) number = it->second->number;
  }
  // Checked before the texts are joined: `to` and `number` become part of the comma-separated
  // Variable header, where a stray separator would start another variable, and the extension
  // becomes the Channel.
  for (const Error& bad :
       {checkDevice("from.extension", extension), checkDialValue("to_number", to), checkDialValue("number", number)}) {
    if (bad) return fail(errors::errCannotDial, bad.text, {});
  }
  // Both legs are dialled: the telephone first (a Local device dials any
  // number), then the number.
  for (std::string_view dialled : {dialledNumber(extension), std::string_view(to)}) {
    // For PJSIP/201 calling 0049301 this tests "201" and then "0049301"; the first one refused is
    // the one reported.
    if (Error denied = checkDestination(o_, dialled)) {
      return fail(errors::errCannotDial, denied.text, {{"number", std::string(dialled)}});
    }
  }

  ActionParams params{
      {"Priority", "1"}, {"Async", "1"}, {"Channel", phoneChannel(extension)}, {"Context", o_.defaultContext},
      {"Exten", to},
  };
  // With number 201 and destination 0049301, Ostrel gets
  // "zorb_cid=0049301,_IS_ORGNT=1,_FROM_PEER=201,_extenfrom1c=201" and no CallerID; otherwise it
  // is "zorb_cid=0049301,_extenfrom1c=201" with CallerID "201 <201>". The leading underscore makes
  // Asterisk pass a variable on to the channels that this one creates.
  if (ostrel_) {
    params["Variable"] = "zorb_cid=" + to + ",_IS_ORGNT=1,_FROM_PEER=" + number + ",_extenfrom1c=" + number;
  } else {
    params["Variable"] = "zorb_cid=" + to + ",_extenfrom1c=" + number;
    params["CallerID"] = number + " <" + number + ">";
  }
  // Has to come after the assignments to Variable, which would overwrite the value appended here.
  // The result is ignored, because a telephone that gets no auto-answer value is still dialled and
  // simply rings.
  if (request->AutoAnswer) addAutoAnswerHeader(params, extension);

  auto result = send("Originate", std::move(params));
  if (!result.ok) return fail(errors::errCannotDial, result.message, {});
  // Stored under the dialled number, since no call id is known at this point, and only after the
  // PBX has accepted the originate, so a refused dial leaves nothing behind.
  m_.phoneData.set(to, request->UserData);
  return wrapSuccess();
}

// The party is settled in three steps, and a later step overrides an earlier one: the request's
// choice, the placeholder rule, then the transfer rule. With caller 201 and callee 305, naming 201
// still hangs up 305 while the call's flow begins with "transfer;" and its state is kCalling.
std::string ApplicationInterface::hangup(const queue::Request& r) {
  auto request = decodeHangup(r.Data);
  if (!request) return wrapError(request.error());
  const std::string& id = request->CallID;
  auto call = m_.FindCall(id);
  if (!call) return fail(errors::errCannotHangup, errors::errCallNotFound.text, {{"id", id}});

  const auto parties = call->parties();
  tracking::ChannelRef target = findCallChannel(parties, request->Whom.Extension, request->Whom.Number);
  // A placeholder stands for an originate's first leg, which the PBX does
  // not know by that name; during a blind transfer's ringing the caller is
  // the transferring party, who is already gone.
  if (partyOf(target).fake) target = parties.callee;
  if (support::startsWith(call->flow, kTransferFlowPrefix) && call->state == tracking::call_state::kCalling) {
    target = parties.callee;
  }
  // Both rules above can pick a callee that does not exist yet. The command then fails here and
  // sends no Hangup with an empty Channel.
  const Party party = partyOf(target);
  if (!party.present) return fail(errors::errCannotHangup, errors::errCallNotFound.text, {{"id", id}});

  auto result = send("Hangup", {{"Channel", party.name}});
  if (!result.ok) return fail(errors::errCannotHangup, result.message, {{"id", id}});
  return wrapSuccess();
}

// Settles the method, the call, the party and the destination in that order. A live room takes
// precedence over a telephone number with the same digits. Only a plain number goes through
// checkDialValue and checkDestination; a room is entered through the fixed conference extension,
// so its name is never dialled.
std::string ApplicationInterface::redirect(const queue::Request& r) {
  auto request = decodeRedirect(r.Data);
  if (!request) return wrapError(request.error());
  std::string action;
  if (request->Method == "blind") {
    action = "Redirect";
  } else if (request->Method == "attended") {
    action = "Atxfer";
  } else {
    log::error(errors::errUnknownRedirectMethod.text, {{"method", request->Method}});
    return wrapError(errors::errUnknownRedirectMethod);
  }
  const std::string& id = request->CallID;
  auto call = m_.FindCall(id);
  if (!call) return fail(errors::errCannotRedirect, errors::errCallNotFound.text, {{"id", id}});
  if (request->ToNumber.empty()) return support::missing(errors::errCannotRedirect, "to_number", {{"id", id}});

  const auto parties = call->parties();
  const bool callerOutside = partyOf(parties.caller).provider;
  const bool noWhom = request->Whom.Extension.empty() && request->Whom.Number.empty();
  tracking::ChannelRef chosen;
  // A blind transfer acts on the party who is sent on. With nobody named, that is the caller when
  // an outside caller has reached 201, and the callee when 201 placed the call; the other party
  // drops out.
  if (action == "Redirect") {
    chosen = noWhom ? (callerOutside ? parties.caller : parties.callee)
                    : findCallChannel(parties, request->Whom.Extension, request->Whom.Number);
  } else if (noWhom) {
    // The reverse of the blind choice, because Atxfer runs on the channel of the party who
    // transfers: callee 201 when the caller is outside, otherwise the caller.
    chosen = callerOutside ? parties.callee : parties.caller;
  } else {
    // An attended transfer is started by the employee's side: the callee,
    // whichever party was named.
    chosen = findCallChannel(parties, request->Whom.Extension, request->Whom.Number);
    if (chosen == parties.caller) chosen = parties.callee;
  }
  const Party party = partyOf(chosen);
  if (!party.present) return fail(errors::errCannotRedirect, errors::errCallNotFound.text, {{"id", id}});

  ActionParams params;
  std::string conference;
  // Kept apart from `conference` because a live room without an organizer is a case of its own: it
  // ends with errOrganizerUnknown and is not dialled as a number. Both are filled under the lock
  // and used after its release, since the SetVar actions wait for the PBX.
  bool toConference = false;
  {
    // Rooms stay in the model after they end, and their names can be all
    // digits: only a room with someone in it (or being called into it) takes
    // the number from the dial plan.
    std::shared_lock lock(m_.mu);
    if (auto it = m_.confs.find(request->ToNumber); it != m_.confs.end() && roomIsLive(*it->second)) {
      toConference = true;
      // Room "5001" whose organizer has extension "201" gives "5001;201".
      if (it->second->organizer) conference = it->second->room + ";" + it->second->organizer->extension;
    }
  }
  if (toConference) {
    if (conference.empty()) return fail(errors::errCannotRedirect, errors::errOrganizerUnknown.text, {{"id", id}});
    // The dial plan's conference entry reads the member and room from these.
    if (auto set = setConferenceVariables(party.name, party.number, conference); !set.ok) {
      return fail(errors::errCannotRedirect, set.message, {{"id", id}});
    }
    // Built only after every SetVar was accepted: the transfer puts the channel into the dial plan
    // at once, and by then its variables must be in place.
    params = {{"Exten", std::string(pbx::kConferenceExtension)},
              {"Context", std::string(pbx::kConferenceContext)},
              {"Priority", "1"},
              {"Channel", party.name}};
  } else {
    if (Error bad = checkDialValue("to_number", request->ToNumber)) {
      return fail(errors::errCannotRedirect, bad.text, {{"id", id}});
    }
    if (Error denied = checkDestination(o_, request->ToNumber)) {
      return fail(errors::errCannotRedirect, denied.text, {{"id", id}, {"number", request->ToNumber}});
    }
    params = {
        {"Priority", "1"}, {"Channel", party.name}, {"Exten", request->ToNumber}, {"Context", o_.transferContext}};
  }
  auto result = send(action, std::move(params));
  if (!result.ok) return fail(errors::errCannotRedirect, result.message, {{"id", id}});
  return wrapSuccess();
}

std::string ApplicationInterface::redirectAbort(const queue::Request& r) {
  auto request = decodeCall(r.Data);
  if (!request) return wrapError(request.error());
  const std::string& id = request->CallID;
  auto call = m_.FindCall(id);
  if (!call) return fail(errors::errCannotAbortRedirect, errors::errCallNotFound.text, {{"id", id}});
  const Party caller = partyOf(call->parties().caller);
  auto result = send("CancelAtxfer", {{"Channel", caller.name}});
  if (!result.ok) return fail(errors::errCannotAbortRedirect, result.message, {{"id", id}});
  return wrapSuccess();
}

// Sends one piece for each call and returns the final envelope. Three calls give pieces 1, 2 and 3
// of 3; with no calls the sink is never used and the client gets only the success envelope.
std::string ApplicationInterface::activeCalls(const queue::Request&, const PieceSink& sink) {
  // A group's lock is never taken under the model's (see tracking/model.h):
  // copy the groups first, then each group's calls under its own lock.
  std::vector<std::shared_ptr<tracking::Group>> groups;
  {
    std::shared_lock lock(m_.mu);
    groups.reserve(m_.groups.size());
    for (const auto& [id, group] : m_.groups) groups.push_back(group);
  }
  // The plain Group pointers stay valid because `groups` holds a shared_ptr to each until the
  // function returns, even if the model drops a group meanwhile. The calls are held by shared_ptr
  // for the same reason.
  std::vector<std::pair<const tracking::Group*, std::shared_ptr<tracking::Call>>> calls;
  calls.reserve(groups.size() * 2);
  for (const auto& group : groups) {
    std::shared_lock lock(group->mu);
    for (const auto& call : group->calls) calls.emplace_back(group.get(), call);
  }
  // Every piece carries the number of pieces actually sent, so a client
  // that counts to `total` is never left waiting for a call that ended
  // between the count and the walk.
  const auto total = static_cast<std::int64_t>(calls.size());
  std::int64_t no = 0;
  // Neither the model's nor a group's lock is held any more, so a slow sink does not keep the
  // event thread from changing them. From and To are filled from one copy of the parties, so they
  // belong to the same moment.
  for (const auto& [group, call] : calls) {
    const auto parties = call->parties();
    const Party caller = partyOf(parties.caller);
    const Party callee = partyOf(parties.callee);
    UniversalCallEvent event;
    event.EntireID = group->id;
    event.CallID = call->id;
    event.State = std::string(call->StringState());
    event.From.Extension = caller.extension;
    event.From.Number = caller.number;
    event.To.Extension = callee.extension;
    event.To.Number = callee.number;
    event.LineNumber = call->did;
    sink(wrapPiece(++no, total, event.json()));
  }
  return wrapSuccess();
}

// Parks the outside party and makes the other one the holder. When an outside caller talks to 201,
// the caller is parked and 201 holds; when the caller is not outside, as in a call between two
// employees, the callee is parked and the caller holds.
std::string ApplicationInterface::hold(const queue::Request& r) {
  auto request = decodeCall(r.Data);
  if (!request) return wrapError(request.error());
  const std::string& id = request->CallID;
  auto call = m_.FindCall(id);
  if (!call) return fail(errors::errCannotHold, errors::errCallNotFound.text, {{"id", id}});
  const auto parties = call->parties();
  const bool callerOutside = partyOf(parties.caller).provider;
  const tracking::ChannelRef& parked = callerOutside ? parties.caller : parties.callee;
  const tracking::ChannelRef& returning = callerOutside ? parties.callee : parties.caller;
  auto result = send("Park", {{"Timeout", std::string(kParkTimeout)},
                              {"Channel", partyOf(parked).name},
                              {"Channel2", partyOf(returning).name}});
  if (!result.ok) return fail(errors::errCannotHold, result.message, {{"id", id}});
  // Recorded only once the PBX has accepted the Park, so a refused hold does not change the
  // holder. Without a holder, unhold ends with errUnknownHolder.
  call->setHolder(returning);
  return wrapSuccess();
}

// The parked party is not moved. A new call rings the holder's telephone and, once answered, dials
// the parking slot, which connects it to the parked party. The call, its slot and its holder must
// all be known, and each has its own error when it is missing.
std::string ApplicationInterface::unhold(const queue::Request& r) {
  auto request = decodeCall(r.Data);
  if (!request) return wrapError(request.error());
  const std::string& id = request->CallID;
  auto call = m_.FindCall(id);
  if (!call) return fail(errors::errCannotUnhold, errors::errCallNotFound.text, {{"id", id}});
  auto slot = m_.FindParkedCall(id);
  if (!slot) return fail(errors::errCannotUnhold, errors::errCallNotParked.text, {{"id", id}});
  const Party holder = partyOf(call->parties().holder);
  if (!holder.present) return fail(errors::errCannotUnhold, errors::errUnknownHolder.text, {{"id", id}});
  // The extension comes from the model and not from the request, but it gets the same check as in
  // dial because it too becomes the Channel.
  if (Error bad = checkDevice("holder", holder.extension)) return fail(errors::errCannotUnhold, bad.text, {{"id", id}});

  // For holder PJSIP/201 and slot 701 the Channel is "PJSIP/201", or
  // "Local/201@internal-originate" when several registrations are supported, and Exten is 701.
  auto result = send("Originate", {{"Priority", "1"},
                                   {"Async", "1"},
                                   {"Channel", phoneChannel(holder.extension)},
                                   {"Context", o_.defaultContext},
                                   {"Exten", *slot},
                                   {"CallerID", support::format(pbx::kParkingCallerIdFormat, *slot)}});
  if (!result.ok) return fail(errors::errCannotUnhold, result.message, {{"id", id}});
  return wrapSuccess();
}

std::string ApplicationInterface::dtmf(const queue::Request& r) {
  auto request = decodeDtmf(r.Data);
  if (!request) return wrapError(request.error());
  const std::string& id = request->CallID;
  auto call = m_.FindCall(id);
  if (!call) return fail(errors::errCannotDTMF, errors::errCallNotFound.text, {{"id", id}});
  if (request->Digit.empty()) return support::missing(errors::errCannotDTMF, "digit", {{"id", id}});
  if (Error bad = checkHeaderValue("digit", request->Digit)) return fail(errors::errCannotDTMF, bad.text, {{"id", id}});
  const auto parties = call->parties();
  const Party caller = partyOf(parties.caller);
  // The outside party gets the tones: the caller when the call came in from outside, otherwise the
  // callee, for example a voice menu that 201 has called. In a call between two employees the
  // callee gets them.
  const Party target = caller.provider ? caller : partyOf(parties.callee);
  auto result = send("PlayDTMF", {{"Channel", target.name}, {"Digit", request->Digit}});
  if (!result.ok) return fail(errors::errCannotDTMF, result.message, {{"id", id}});
  return wrapSuccess();
}

}  // namespace callvane::api
