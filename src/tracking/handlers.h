// The processor's call handlers: the AMI events that follow a channel through
// its life (Newchannel, Newstate, Hangup, Hold/Unhold, NewCallerid, the
// dial plan's UserEvents, QueueCallerJoin) and those that say who dials or
// is bridged with whom (DialBegin, BridgeEnter/Leave, Pickup, BlindTransfer,
// ParkedCall, ParkedCallGiveUp). They keep the model's channels, groups and
// relations current; call detection and the call-state rule turn that into
// calls, and the event emission into universal records.
//
// All handlers run on the processor's event thread. An event whose channel
// the model does not know (created before the service started, or whose
// Newchannel could not be read) changes nothing.
#pragma once

#include <functional>
#include <string>

#include "tracking/processor.h"

namespace callvane::tracking {

// The conference steps the channel handlers take for the channels of a
// conference group (a group started by a conference originate); provided by
// the conference module. Either may be empty.
struct ConferenceSteps {
  // A telephone of the group (not a Local channel) is ringing: it is invited.
  std::function<void(const std::string& room, const std::string& confOrganizer, const Channel& channel)> ringing;
  // A telephone of the group (not a Local channel) hung up.
  std::function<void(const std::string& room, const Channel& channel)> hangup;
};

// Registers every handler above on the processor (replacing earlier ones of
// the same names) and installs the event emission.
void registerCallHandlers(Processor& processor, ConferenceSteps conferences = {});

// The channel-lifecycle and the bridge/dial halves of registerCallHandlers.
void registerLifecycleHandlers(Processor& processor, ConferenceSteps conferences);
void registerBridgeHandlers(Processor& processor);

}  // namespace callvane::tracking
