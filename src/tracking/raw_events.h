// The AMI events the call handlers read, as records of the headers they use.
//
// Each record reads its headers from the event by name, without regard to
// letter case, as views into the event's buffers that are valid while its
// handler runs; every other header is ignored and a missing one stays empty.
// A header that is not a text (only a damaged record file can hold one)
// makes the whole event unreadable: decode() logs "JSON unmarshaling
// failed" and returns false, and the handler drops the event.
#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>

#include "tracking/processor.h"

namespace callvane::tracking {

struct RawEventNewchannel {
  std::string_view Channel, Uniqueid, Linkedid, CallerIDNum, ChannelState;
  bool decode(const EventJson& e) {
    return Processor::unmarshal(e, {{"Channel", &Channel},
                                    {"Uniqueid", &Uniqueid},
                                    {"Linkedid", &Linkedid},
                                    {"CallerIDNum", &CallerIDNum},
                                    {"ChannelState", &ChannelState}});
  }
};

struct RawEventNewstate {
  std::string_view Channel, ChannelState, CallerIDNum, Exten;
  bool decode(const EventJson& e) {
    return Processor::unmarshal(
        e, {{"Channel", &Channel}, {"ChannelState", &ChannelState}, {"CallerIDNum", &CallerIDNum}, {"Exten", &Exten}});
  }
};

struct RawEventHangup {
  std::string_view Channel, CauseTxt;
  bool decode(const EventJson& e) { return Processor::unmarshal(e, {{"Channel", &Channel}, {"Cause-txt", &CauseTxt}}); }
};

// Hold and Unhold.
struct RawEventHold {
  std::string_view Channel;
  bool decode(const EventJson& e) { return Processor::unmarshal(e, {{"Channel", &Channel}}); }
};

struct RawEventNewCallerid {
  std::string_view Channel, CallerIDNum;
  bool decode(const EventJson& e) {
    return Processor::unmarshal(e, {{"Channel", &Channel}, {"CallerIDNum", &CallerIDNum}});
  }
};

// The user events the dial plan sends: StartRecording (recchan,
// recordingfile) and Interception (Channel, CallerIDNum, FROM_DID).
struct RawEventUserEvent {
  std::string_view UserEvent, recchan, recordingfile, Channel, CallerIDNum, FROM_DID;
  bool decode(const EventJson& e) {
    return Processor::unmarshal(e, {{"UserEvent", &UserEvent},
                                    {"recchan", &recchan},
                                    {"recordingfile", &recordingfile},
                                    {"Channel", &Channel},
                                    {"CallerIDNum", &CallerIDNum},
                                    {"FROM_DID", &FROM_DID}});
  }
};

// QueueCallerJoin.
struct RawEventJoin {
  std::string_view Channel, Exten, Queue;
  bool decode(const EventJson& e) {
    return Processor::unmarshal(e, {{"Channel", &Channel}, {"Exten", &Exten}, {"Queue", &Queue}});
  }
};

// BridgeEnter and BridgeLeave.
struct RawEventBridge {
  std::string_view Channel, BridgeUniqueid;
  bool decode(const EventJson& e) {
    return Processor::unmarshal(e, {{"Channel", &Channel}, {"BridgeUniqueid", &BridgeUniqueid}});
  }
};
using RawEventBridgeEnter = RawEventBridge;
using RawEventBridgeLeave = RawEventBridge;

struct RawEventDialBegin {
  std::string_view Channel, DestChannel, CallerIDName, CallerIDNum, DestCallerIDName;
  bool decode(const EventJson& e) {
    return Processor::unmarshal(e, {{"Channel", &Channel},
                                    {"DestChannel", &DestChannel},
                                    {"CallerIDName", &CallerIDName},
                                    {"CallerIDNum", &CallerIDNum},
                                    {"DestCallerIDName", &DestCallerIDName}});
  }
};

struct RawEventPickup {
  std::string_view Channel, TargetChannel, Linkedid, TargetLinkedid;
  bool decode(const EventJson& e) {
    return Processor::unmarshal(e, {{"Channel", &Channel},
                                    {"TargetChannel", &TargetChannel},
                                    {"Linkedid", &Linkedid},
                                    {"TargetLinkedid", &TargetLinkedid}});
  }
};

struct RawEventBlindTransfer {
  std::string_view TransfererChannel, Result;
  bool decode(const EventJson& e) {
    return Processor::unmarshal(e, {{"TransfererChannel", &TransfererChannel}, {"Result", &Result}});
  }
};

// ParkedCall and ParkedCallGiveUp (which has no ParkerDialString).
struct RawEventParkedCall {
  std::string_view ParkeeChannel, ParkerDialString, ParkingSpace;
  bool decode(const EventJson& e) {
    return Processor::unmarshal(
        e,
        {{"ParkeeChannel", &ParkeeChannel}, {"ParkerDialString", &ParkerDialString}, {"ParkingSpace", &ParkingSpace}});
  }
};

}  // namespace callvane::tracking
