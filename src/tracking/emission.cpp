/*
 * Turns calls and groups into records and passes them to the processor through one helper, send. A
 * state change enters at emitCallState, which drops repeats and then chooses between the spying,
 * interception and plain call builders; sendCdrEvent works from a group alone. Each builder stops
 * before building when no records are read. Progress is remembered in the model itself: the
 * group's multiCalling set, the caller's canIntercept flag and the recording name in call.cdr, so
 * the order of the steps in emitCallState matters.
 */
#include "tracking/emission.h"

#include <memory>
#include <string>
#include <utility>

#include "tracking/pbx_names.h"
#include "uni/uni.h"

namespace callvane::tracking {

namespace {

UniversalCaller party(const Channel& channel) { return UniversalCaller(channel.extension, channel.number); }

bool ringingOrTalking(const Call& call) {
  return call.state == call_state::kCalling || call.state == call_state::kConnected;
}

// The recording of a connected call on FreePBX, where the dial plan names it
// in the channel variable MIXMONITOR_FILENAME of one of the legs.
void lookUpFreePbxRecord(Processor& processor, Call& call) {
  const std::string variable(pbx::kVarMixMonitorFilename);
  // A reference into the call's detail record: whatever is found here stays with the call and is
  // what sendCallEvent reports once the call has finished.
  std::string& record = call.cdr.record;
  // Copied before getVar is called, so the comparison below uses the earlier value. With "a"
  // cached, a caller answering "a" makes the callee be asked, while a caller answering "b" settles
  // the name at once.
  std::string cached;
  if (auto it = call.caller->vars->find(variable); it != call.caller->vars->end()) cached = it->second;
  if (!call.caller->local) record = processor.getVar(*call.caller, variable);
  // A value the caller had before this lookup is taken for a stale one: the
  // callee's own value (even an empty one) replaces it.
  if (!call.callee->local && record == cached) record = processor.getVar(*call.callee, variable);
  if (!record.empty()) return;
  // Last resort: a Local channel of the same group that carries the callee's number. The first
  // non-empty answer ends the search; if none has one, record stays empty.
  for (const auto& [name, channel] : processor.model().channels) {
    if (!channel->local || channel->groupId != call.groupId || channel->number != call.callee->number) continue;
    record = processor.getVar(*channel, variable);
    if (!record.empty()) return;
  }
}

void send(Processor& processor, std::string_view name, std::shared_ptr<const UniversalRecord> record) {
  processor.emit(UniPhoneEvent{std::string(name), std::move(record)});
}

}  // namespace

void installEmission(Processor& processor) {
  // The emitter keeps this plain pointer, so it must not be called once the processor is gone.
  Processor* p = &processor;
  processor.SetCallEmitter([p](Call& call) { emitCallState(*p, call); });
}

void emitCallState(Processor& processor, Call& call) {
  if (!processor.hasEventOutput() || call.state == call_state::kNone) return;
  if (call.state == call_state::kCalling) {
    // The group is looked up, not made: a call whose group has already gone
    // has rung nobody in any live group.
    if (auto group = processor.getOnlyExistedGroup(call.groupId)) {
      // insert reports false for an extension already in the set. If two legs ring PJSIP/101 in
      // one group, the second returns here and also skips the spying and interception steps.
      if (!group->multiCalling.insert(call.callee->extension).second) return;
    }
  }
  if (call.spy) {
    sendSpyEvent(processor, call);
    return;
  }
  // Comes before the hidden test, so a hidden leg can still produce an interception request.
  if (call.caller->canIntercept) sendInterceptEvent(processor, call);
  if (call.hidden) return;
  // The empty test keeps a name that is already known and avoids asking the channels again.
  if (processor.freepbx() && call.state == call_state::kConnected && call.cdr.record.empty()) {
    lookUpFreePbxRecord(processor, call);
  }
  sendCallEvent(processor, call);
}

StringMap phoneData(Processor& processor, const Call& call) {
  const Channel& caller = *call.caller;
  // A caller PJSIP/101 dialling 5551234 gives the key 5551234. A caller with no extension, such as
  // an outside line, or with "@app" gives its own number.
  const bool telephone = !caller.extension.empty() && caller.extension != pbx::kAppExtension;
  const std::string& key = telephone ? call.callee->number : caller.number;
  if (auto data = processor.model().phoneData.get(key)) return std::move(*data);
  return {};
}

void sendCallEvent(Processor& processor, const Call& call) {
  if (!processor.recordsRead()) return;
  auto record = std::make_shared<UniversalCallEvent>();
  record->Time = processor.time().format();
  record->Event = std::string(uni::kCallsEvent);
  record->EntireID = call.groupId;
  record->CallID = call.publicId();
  record->State = std::string(call.StringState());
  record->From = party(*call.caller);
  record->To = party(*call.callee);
  record->LineNumber = call.did;
  record->Queue = call.queue;
  if (ringingOrTalking(call)) record->UserData = phoneData(processor, call);
  if (call.state == call_state::kFinished) {
    record->Status = call.cdr.status;
    record->Cause = call.cdr.finishCause;
    record->Record = call.cdr.record;
  }
  send(processor, uni::kCalls, std::move(record));
}

void sendSpyEvent(Processor& processor, const Call& call) {
  if (!processor.recordsRead()) return;
  // Holding a shared copy keeps the listened-to call alive until the record has been sent.
  const std::shared_ptr<Call> listened = call.caller->spy;
  if (!listened) return;
  auto record = std::make_shared<UniversalSpyingEvent>();
  record->Time = processor.time().format();
  record->Event = std::string(uni::kSpyingEvent);
  record->EntireID = call.groupId;
  record->CallID = call.publicId();
  // The ids above belong to the listening leg, but From, To and the user data come from the call
  // listened to. The spy is the callee of the listening leg.
  record->From = party(*listened->caller);
  record->To = party(*listened->callee);
  record->Spy = party(*call.callee);
  record->Action = std::string(call.SpyState());
  if (ringingOrTalking(call)) record->UserData = phoneData(processor, *listened);
  send(processor, uni::kSpying, std::move(record));
}

void sendInterceptEvent(Processor& processor, Call& call) {
  if (!processor.hasEventOutput()) return;
  // Returning here leaves canIntercept set, so a later state change or another call of the same
  // caller can still make the request.
  if (!ringingOrTalking(call) || call.callee->extension != pbx::kAppExtension) return;
  // The caller is offered for interception once, whether anyone reads it or not.
  if (!processor.recordsRead()) {
    call.caller->canIntercept = false;
    return;
  }
  auto record = std::make_shared<UniversalCallInterceptEvent>();
  UniversalCallEvent& event = record->Call;
  event.Time = processor.time().format();
  event.Event = std::string(uni::kInterceptEvent);
  event.EntireID = call.groupId;
  event.CallID = call.publicId();
  event.State = std::string(call.StringState());
  event.From = party(*call.caller);
  event.To = party(*call.callee);
  event.LineNumber = call.did;
  send(processor, uni::kInterceptIncomplete, std::move(record));
  call.caller->canIntercept = false;
}

void sendCdrEvent(Processor& processor, const Group& group) {
  if (!processor.recordsRead()) return;
  auto record = std::make_shared<UniversalCdrEvent>();
  record->Event = std::string(uni::kCdrEvent);
  record->EntireID = group.id;
  record->Line = group.provider;
  record->LineNumber = group.did;
  record->Details.reserve(group.cdr.size());
  for (const CDR& cdr : group.cdr) {
    UniversalCdrDetail& detail = record->Details.emplace_back();
    detail.Event = std::string(uni::kCdrDetailEvent);
    detail.CallId = cdr.id;
    detail.Status = cdr.status;
    detail.CallFlow = cdr.callFlow;
    detail.Started = cdr.started.format();
    detail.Answered = cdr.answered.format();
    detail.Finished = cdr.finished.format();
    // Parties come from the values stored in the detail record, so no channel is needed here.
    detail.From = UniversalCaller(cdr.from.extension, cdr.from.number);
    detail.To = UniversalCaller(cdr.to.extension, cdr.to.number);
    detail.Duration = cdr.duration;
    detail.Conversation = cdr.conversation;
    // An unanswered call leaves Record empty even if a name was stored for it.
    if (!cdr.answered.isZero()) detail.Record = cdr.record;
    detail.FinishCause = cdr.finishCause;
  }
  send(processor, uni::kCdr, std::move(record));
}

}  // namespace callvane::tracking
