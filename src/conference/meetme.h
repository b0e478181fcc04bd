// Conferences: the MeetMe rooms the CRM sets up, who organized each, who is
// invited (ringing), who has joined, who talks, and when a room ends. Every
// change goes to the CRM as a "meetings" record; the rooms themselves stay in
// the model's conference table for the conference commands.
//
// Actions that happen before a room's organizer is known are held in the
// room's pool and released in order once the organizer is set, so every
// record names an organizer.
//
// Thread use: Conferences runs on the processor's event thread. The
// conference table and every room's fields are guarded by the model's lock:
// Conferences changes them under the write lock; the conference commands read
// them under the read lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/time.h"
#include "uni/uni_phone_event.h"

namespace callvane {

class Processor;
namespace tracking {
struct Channel;
}

enum class ConfAction : std::uint8_t {
  Started = 0,
  Ended = 1,
  MemberJoined = 2,
  MemberLeave = 3,
  MemberInvite = 4,
  MemberTalking = 5,
  MemberSilent = 6,
};

// "Started", "Ended", "MemberJoined", ...; "Unknown" for other values.
std::string_view confActionName(ConfAction action);

// A telephone taking part in a conference, as the room keeps it: the
// channel's name and the party it shows the CRM. A placeholder organizer
// (fake) stands in until the organizer's own channel is seen.
struct ConfMember {
  std::string name;       // channel name, e.g. PJSIP/305-00000011
  std::string extension;  // hint name, "@app" for Local channels
  std::string number;
  bool fake = false;
  bool local = false;
};

// Splits a conference name "room;organizer" (the "vexaidconf" variable and the
// Meetme header). Anything but exactly two parts logs a warning and gives two
// empty texts.
std::pair<std::string, std::string> parseMeetme(std::string_view text);

// Whether `channelName` is a channel of the device `device` ("PJSIP/201" has
// the channels "PJSIP/201-0000000f", but not "PJSIP/2010-00000010").
bool isChannelOfDevice(std::string_view channelName, std::string_view device);

struct Meetme {
  using Hook = std::function<void(const Meetme& room, ConfAction action, const ConfMember* member)>;

  std::string room;  // key of the conference table
  std::optional<ConfMember> organizer;
  std::map<std::string, ConfMember, std::less<>> members;              // joined, by channel name
  std::map<std::string, ConfMember, std::less<>> invites;              // ringing, by channel name
  std::vector<std::pair<ConfAction, std::optional<ConfMember>>> pool;  // held until the organizer is known
  bool ended = false;
  std::map<std::string, std::string, std::less<>> users;  // MeetMe user number by channel name (for mute)
  Hook onNewState;                                        // receives every released action

  // Reports an action; pooled while the organizer is unknown, ignored once
  // the room has ended.
  void NewAction(ConfAction action, const ConfMember* member = nullptr);
  // Sets (or replaces) the organizer and releases the pool in order.
  void SetOrganizer(ConfMember channel);
};

// The model's conference table (tracking::Model::confs), by room.
using ConfMap = std::map<std::string, std::shared_ptr<Meetme>>;

// The conference logic over the model's conference table. The event
// handlers resolve a channel to the member it stands for (the telephone a
// Local channel leads to) before calling in here.
class Conferences {
 public:
  using Clock = std::function<Time()>;
  // Hands one record to the event output; empty when there is none.
  using Emit = std::function<void(UniPhoneEvent)>;
  // A live channel of the model whose name satisfies the predicate, if any.
  using FindChannel = std::function<std::optional<ConfMember>(const std::function<bool(std::string_view)>&)>;

  // `confs` and `mu` are the model's and must outlive this object. Keep one
  // Conferences per model: the rooms it creates report to it.
  Conferences(ConfMap& confs, std::shared_mutex& mu, Clock clock, Emit emit);
  Conferences(const Conferences&) = delete;
  Conferences& operator=(const Conferences&) = delete;

  // The room, created (with a pooled "Started") when missing.
  std::shared_ptr<Meetme> getConf(const std::string& room);

  // MeetmeJoin of `member` (already resolved from the event's channel).
  void onMeetmeJoin(const ConfMember& member, std::string_view meetme, std::string_view user,
                    const FindChannel& findLiveChannel);
  void onMeetmeLeave(const ConfMember& member, std::string_view meetme);
  void onMeetmeTalking(const ConfMember& member, std::string_view meetme, std::string_view status);

  // One member of a room as the PBX lists it (MeetmeList), resolved like
  // the channel of a MeetmeJoin.
  struct ListedMember {
    ConfMember member;
    std::string meetme;  // the conference name, "room;organizer"
    std::string user;    // MeetMe user number
  };
  // The PBX's list of the members of its rooms after a login. A joined
  // member the list lacks left while the link was down: it leaves, and a
  // room left without members and invites ends. A listed member the room
  // lacks joined meanwhile: it joins as with its MeetmeJoin. Invites are
  // left to the channels' own ends (a ringing phone is not listed). A list
  // that agrees with the rooms changes nothing and emits nothing.
  void onMeetmeList(const std::vector<ListedMember>& listed, const FindChannel& findLiveChannel);

  // A channel of a conference group (not Local) started ringing: it is invited.
  void onMemberRinging(const std::string& room, std::string_view confOrganizer, const ConfMember& channel);
  // A channel of a conference group (not Local) hung up.
  void onMemberHangup(const std::string& room, const ConfMember& channel);

  // The record of one released action.
  std::shared_ptr<UniversalRecord> meetingRecord(const Meetme& room, ConfAction action, const ConfMember* member) const;

 private:
  std::shared_ptr<Meetme> getConfLocked(const std::string& room);
  void flush();

  ConfMap& confs_;
  std::shared_mutex& mu_;
  Clock clock_;
  Emit emit_;
  // Records built by the hooks while the lock is held; sent once it is released.
  std::vector<UniPhoneEvent> pending_;
};

// The member a model channel stands for in a room.
ConfMember conferenceMember(const tracking::Channel& channel);

// Registers the MeetmeJoin, MeetmeLeave and MeetmeTalking handlers, and
// those of the MeetmeList answer after a login, on the processor over its
// model's conference table and channels; records go to the processor's
// event output. Returns the logic, which the channel handlers use for the
// ringing and hang-up steps of conference groups.
std::shared_ptr<Conferences> registerConferenceHandlers(Processor& processor);

}  // namespace callvane
