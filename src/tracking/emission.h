// Event emission: turns the call model's decisions (a call changed state, a
// call group is finished) into universal records on the processor's event
// output.
//
// Everything here runs on the processor's event thread, inside the handling
// of one AMI event. Every send blocks until the consumer (the event router,
// or the development printer) has taken the record, so the records of one
// event leave in the order they were built. Without an event output nothing
// is built or sent.
#pragma once

#include "common/json.h"
#include "tracking/processor.h"

namespace callvane::tracking {

// Makes the processor report every accepted call-state change through
// emitCallState (the processor's onNewCallState stamps the detail record
// first and skips calls to oneself).
void installEmission(Processor& processor);

// What a call's state change emits, after the detail record was stamped:
// at most one "Calling" per callee extension and group, spying records for
// a listening leg, an interception request for an interceptable caller,
// nothing more for a hidden leg, else a "calls" record (on FreePBX with the
// recording name looked up first).
void emitCallState(Processor& processor, Call& call);

void sendCallEvent(Processor& processor, const Call& call);
// For a listening leg: the parties of the call listened to and the spy.
void sendSpyEvent(Processor& processor, const Call& call);
// The interception request of a call to the interception placeholder;
// clears the caller's canIntercept, so a channel asks at most once.
void sendInterceptEvent(Processor& processor, Call& call);
// The detail records of a finished group, in the order the calls ended.
void sendCdrEvent(Processor& processor, const Group& group);

// The data the CRM attached to the number of a call it asked for (dial
// command): keyed by the called number when the caller is a telephone,
// else by the caller's number. Empty when none is cached.
StringMap phoneData(Processor& processor, const Call& call);

}  // namespace callvane::tracking
