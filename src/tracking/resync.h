// Catching up with the PBX after a login: while the link was down (or
// before the service started) channels came and went without their events.
// The PBX's list of its live channels says what the model should hold; the
// model is brought there through its own handlers, with the events the PBX
// would have sent, so calls end, groups finish and detail records go out as
// they always do.
#pragma once

#include <string_view>
#include <vector>

#include "common/event_source.h"
#include "common/time.h"
#include "tracking/processor.h"

namespace callvane::tracking {

// What a channel gone without its Hangup is hung up with: the Cause and
// Cause-txt headers of the Hangup the model is given for it. 38 is the
// Q.850 "network out of order".
inline constexpr std::string_view kLinkLostCause = "38";
inline constexpr std::string_view kLinkLostCauseText = "link lost";

// Brings the model to the PBX's channel list `channels` (CoreShowChannel
// headers: Channel, Uniqueid, Linkedid, ChannelState, CallerIDNum, Exten,
// Application, BridgeId, Duration), taken at `now`. Runs on the event thread
// between events.
//
// - A channel the model holds that the list lacks (or lists with another
//   Uniqueid) is hung up with the cause above, at `now`.
// - A channel the model lacks is created, stamped `now` less its Duration.
//   Two channels in one bridge are related as a dialled pair, the caller
//   being the one that started the Linkedid (else the older), and bridged:
//   a connected call that started, and was answered, when the older began.
//   A ringing channel whose Linkedid's first channel sits unbridged in
//   Dial is related as dialled by it. Any other channel takes the listed
//   state alone (a telephone Up in the dial plan talks to an application,
//   as when it goes Up live).
// - A known channel the list shows Up (answered while the link was down), or
//   in another bridge, is moved there, at `now`.
// A list that agrees with the model changes nothing and emits nothing.
void reconcileChannels(Processor& processor, const std::vector<EventMap>& channels, const Time& now);

}  // namespace callvane::tracking
