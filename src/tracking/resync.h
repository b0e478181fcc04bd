// Catching up with the PBX after a login: while the link was down (or
// before the service started) channels came and went without their events.
// The PBX's list of its live channels says what the model should hold; the
// model is brought there through its own handlers, with the events the PBX
// would have sent, so calls end, groups finish and detail records go out as
// they always do.
#pragma once

#include <functional>
#include <string>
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

// A list the PBX answers with events: `item` events up to one `complete`
// event, all carrying the ActionID of the action that asked for it. The
// handlers registered here collect the items and hand them over, in order,
// when the list's end is processed, so the list takes effect at its place
// among the events, live and in a replay of a record file alike (the file
// holds the list as the PBX sent it). Items of a list whose end never came
// (the link dropped) are forgotten when another list begins.
using ListHandler = std::function<void(const std::vector<EventMap>& items)>;
void registerListHandlers(Processor& processor, const std::string& item, const std::string& complete,
                          ListHandler onList);

// The channel list after a login (CoreShowChannel ... CoreShowChannelsComplete):
// the model is brought to it with reconcileChannels, at the time of its end.
void registerChannelListHandlers(Processor& processor);

}  // namespace callvane::tracking
