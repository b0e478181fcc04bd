/*
 * Turns MeetMe events into room state and "meetings" records. A handler resolves the event's
 * channel to a member, and a Conferences method then takes the write lock, finds or creates the
 * room and changes its maps before reporting through Meetme::NewAction. While the room has no
 * organizer the action waits in its pool; otherwise the room's hook builds a record and queues it
 * in pending_. flush() hands the queue to the output after the lock is released, so the order is
 * change, report, unlock, flush.
 */
#include "conference/meetme.h"

#include <mutex>
#include <set>

#include "common/log.h"
#include "tracking/channel.h"
#include "tracking/processor.h"
#include "tracking/resync.h"
#include "uni/uni.h"

namespace callvane {

// The switch has no default label, so a compiler can warn when a new action lacks a name.
std::string_view confActionName(ConfAction action) {
  switch (action) {
    case ConfAction::Started:
      return "Started";
    case ConfAction::Ended:
      return "Ended";
    case ConfAction::MemberJoined:
      return "MemberJoined";
    case ConfAction::MemberLeave:
      return "MemberLeave";
    case ConfAction::MemberInvite:
      return "MemberInvite";
    case ConfAction::MemberTalking:
      return "MemberTalking";
    case ConfAction::MemberSilent:
      return "MemberSilent";
  }
  return "Unknown";
}

std::pair<std::string, std::string> parseMeetme(std::string_view text) {
  const auto semicolon = text.find(';');
  // "1001;PJSIP/201" gives room "1001" and organizer "PJSIP/201". ";PJSIP/201" passes this test
  // too but gives an empty room, which callers drop just like a malformed name.
  if (semicolon == std::string_view::npos || text.find(';', semicolon + 1) != std::string_view::npos) {
    log::warning("meetme has incorrect format", {{"meetme", text}});
    return {};
  }
  return {std::string(text.substr(0, semicolon)), std::string(text.substr(semicolon + 1))};
}

bool isChannelOfDevice(std::string_view channelName, std::string_view device) {
  // A bare prefix test would take PJSIP/2010-... for a channel of PJSIP/201.
  if (device.empty() || channelName.substr(0, device.size()) != device) return false;
  // The length test must come first: it keeps the index in range when the name is the bare device.
  // For "PJSIP/201" the character at index 9 decides: '-' in "PJSIP/201-0000000f", but '0' in
  // "PJSIP/2010-00000010".
  return channelName.size() == device.size() || channelName[device.size()] == '-';
}

void Meetme::NewAction(ConfAction action, const ConfMember* member) {
  if (!organizer) {
    // The member is copied because the pointer is good just for this call, while the pool may be
    // released much later.
    pool.emplace_back(action, member ? std::optional<ConfMember>(*member) : std::nullopt);
    return;
  }
  // The flag is tested before it is set, so the first Ended still reaches the hook and a repeated
  // one is dropped. Callers can therefore report Ended whenever they find the room empty.
  if (ended) return;
  if (action == ConfAction::Ended) ended = true;
  if (onNewState) onNewState(*this, action, member);
}

void Meetme::SetOrganizer(ConfMember channel) {
  // The organizer is set before the pool is released because the hook reads it from the room to
  // fill each record. With an empty pool this just swaps the organizer and reports nothing.
  organizer = std::move(channel);
  // The pool goes out as it was collected: neither tested against nor
  // setting `ended`, so a room that ended before its organizer was known
  // still reports its whole history.
  auto held = std::move(pool);
  // A moved-from vector has unspecified contents, so it is cleared explicitly. Walking the local
  // copy also keeps the loop valid if a hook adds to the pool.
  pool.clear();
  for (const auto& [action, member] : held) {
    if (onNewState) onNewState(*this, action, member ? &*member : nullptr);
  }
}

Conferences::Conferences(ConfMap& confs, std::shared_mutex& mu, Clock clock, Emit emit)
    : confs_(confs), mu_(mu), clock_(std::move(clock)), emit_(std::move(emit)) {}

std::shared_ptr<UniversalRecord> Conferences::meetingRecord(const Meetme& room, ConfAction action,
                                                            const ConfMember* member) const {
  UniversalMeetingEvent meeting;
  // The time is read when the record is built, so pooled actions carry the moment of their
  // release.
  meeting.Time = clock_().format();
  meeting.Event = std::string(uni::kMeetingsEvent);
  meeting.Room = room.room;
  meeting.Action = std::string(confActionName(action));
  if (room.organizer) meeting.Organizer = UniversalCaller(room.organizer->extension, room.organizer->number);
  // Started and Ended concern the room as a whole and use the plain record; the other actions wrap
  // the same data in the extended one, with the member added.
  if (action == ConfAction::Started || action == ConfAction::Ended) {
    return std::make_shared<UniversalMeetingEvent>(std::move(meeting));
  }
  auto ext = std::make_shared<UniversalMeetingEventExt>();
  ext->Meeting = std::move(meeting);
  if (member) {
    ext->Member = UniversalCaller(member->extension, member->number);
    // The count is taken from the map as it stands now, so callers update members before
    // reporting. With two members joined, a third one's MemberJoined says 3 and a following
    // MemberLeave says 2.
    ext->TotalMembers = static_cast<std::int64_t>(room.members.size());  // invited phones do not count
  }
  return ext;
}

// The caller must hold mu_ exclusively, since a missing room is inserted. The lock is not taken
// here because std::shared_mutex cannot be locked again by the thread that owns it.
std::shared_ptr<Meetme> Conferences::getConfLocked(const std::string& room) {
  if (auto it = confs_.find(room); it != confs_.end()) return it->second;
  auto conf = std::make_shared<Meetme>();
  conf->room = room;
  // The hook runs with mu_ held, so it just queues. It captures this, so the Conferences object
  // must live as long as rooms in the table can still report.
  conf->onNewState = [this](const Meetme& m, ConfAction action, const ConfMember* member) {
    if (emit_) pending_.push_back(UniPhoneEvent{std::string(uni::kMeetings), meetingRecord(m, action, member)});
  };
  // A new room has no organizer, so Started goes to the front of its pool and becomes the first
  // record released.
  conf->NewAction(ConfAction::Started);
  confs_.insert_or_assign(room, conf);
  return conf;
}

std::shared_ptr<Meetme> Conferences::getConf(const std::string& room) {
  std::shared_ptr<Meetme> conf;
  {
    std::unique_lock lock(mu_);
    conf = getConfLocked(room);
  }
  flush();
  return conf;
}

// Call this without mu_ held, so that the output may take the lock itself. pending_ is read here
// unlocked, which relies on all calls coming from the one event thread.
void Conferences::flush() {
  // The batch is taken out first, so an emit that leads back into this object queues into an empty
  // list and does not disturb the loop.
  auto events = std::move(pending_);
  pending_.clear();
  if (!emit_) return;
  for (auto& event : events) emit_(std::move(event));
}

void Conferences::onMeetmeJoin(const ConfMember& member, std::string_view meetme, std::string_view user,
                               const FindChannel& findLiveChannel) {
  const auto [room, organizerText] = parseMeetme(meetme);
  if (room.empty()) return;
  {
    std::unique_lock lock(mu_);
    auto conf = getConfLocked(room);
    if (!conf->organizer) {
      // Stand in for the organizer with what the conference name tells of it
      // until its own channel is found.
      const auto slash = organizerText.find('/');
      ConfMember placeholder;
      // "PJSIP/201" gives number "201", name "fake/201" and extension "PJSIP/201". Text without a
      // slash leaves the number empty and the name "fake/".
      placeholder.number = slash == std::string::npos ? std::string() : organizerText.substr(slash + 1);
      placeholder.name = "fake/" + placeholder.number;
      placeholder.extension = organizerText;
      placeholder.fake = true;
      // This releases the pool, so Started and earlier invites go out ahead of the join reported
      // below, naming the placeholder as organizer.
      conf->SetOrganizer(std::move(placeholder));
    }
    // The search is repeated at each join while the organizer is a placeholder. The pool is
    // already empty by then, so a hit reports nothing by itself; later records name the real
    // channel. An empty organizer text matches no channel and the placeholder stays.
    if (conf->organizer->fake && findLiveChannel) {
      const std::string device = organizerText;
      if (auto live = findLiveChannel([&device](std::string_view name) { return isChannelOfDevice(name, device); })) {
        conf->SetOrganizer(std::move(*live));
      }
    }
    conf->members.insert_or_assign(member.name, member);
    conf->users.insert_or_assign(member.name, std::string(user));
    // The invite has turned into a membership. If it stayed, the room would not count as empty
    // after this phone leaves and would not end.
    conf->invites.erase(member.name);
    conf->NewAction(ConfAction::MemberJoined, &member);
  }
  flush();
}

void Conferences::onMeetmeLeave(const ConfMember& member, std::string_view meetme) {
  const auto [room, organizerText] = parseMeetme(meetme);
  if (room.empty() || member.local) return;
  {
    std::unique_lock lock(mu_);
    auto conf = getConfLocked(room);
    conf->members.erase(member.name);
    conf->invites.erase(member.name);
    conf->NewAction(ConfAction::MemberLeave, &member);
    // A phone that is still ringing keeps the room open even when the last joined member has left.
    if (conf->members.empty() && conf->invites.empty()) conf->NewAction(ConfAction::Ended);
  }
  flush();
}

void Conferences::onMeetmeTalking(const ConfMember& member, std::string_view meetme, std::string_view status) {
  const auto [room, organizerText] = parseMeetme(meetme);
  if (room.empty()) return;
  {
    std::unique_lock lock(mu_);
    auto conf = getConfLocked(room);
    // Any status other than exactly "on" counts as silent. Membership is neither checked nor
    // changed.
    conf->NewAction(status == "on" ? ConfAction::MemberTalking : ConfAction::MemberSilent, &member);
  }
  flush();
}

// Works in two passes: first members missing from the list leave, then listed ones the room lacks
// join. With A and B in the room and B and C listed, A leaves, B is untouched and C joins.
void Conferences::onMeetmeList(const std::vector<ListedMember>& listed, const FindChannel& findLiveChannel) {
  std::map<std::string, std::set<std::string>, std::less<>> present;  // room -> member names listed
  for (const ListedMember& item : listed) {
    const auto [room, organizer] = parseMeetme(item.meetme);
    if (!room.empty()) present[room].insert(item.member.name);
  }
  {
    std::unique_lock lock(mu_);
    // Rooms and members in name order: a catch-up reports the same way every time.
    for (const auto& [room, conf] : confs_) {
      if (conf->ended) continue;
      // A room the list does not mention at all has no entry here, and all its members leave.
      const auto here = present.find(room);
      bool left = false;
      for (auto it = conf->members.begin(); it != conf->members.end();) {
        if (here != present.end() && here->second.count(it->first) != 0) {
          ++it;
          continue;
        }
        // Erasing destroys the map's entry, so the member is copied first for the report. The
        // erase comes before NewAction so that the total no longer counts it.
        const ConfMember gone = it->second;
        it = conf->members.erase(it);
        conf->NewAction(ConfAction::MemberLeave, &gone);
        left = true;
      }
      // Without the left flag, a room that was already empty before this list would be ended by
      // it.
      if (left && conf->members.empty() && conf->invites.empty()) conf->NewAction(ConfAction::Ended);
    }
  }
  flush();
  for (const ListedMember& item : listed) {
    const auto [room, organizer] = parseMeetme(item.meetme);
    if (room.empty()) continue;
    {
      // The shared lock must be gone before onMeetmeJoin takes the same mutex exclusively, or the
      // thread would block on itself. Looking in the live table also skips a member listed twice,
      // since the first entry has joined it by then.
      std::shared_lock lock(mu_);
      auto conf = confs_.find(room);
      if (conf != confs_.end() && conf->second->members.count(item.member.name) != 0) continue;
    }
    onMeetmeJoin(item.member, item.meetme, item.user, findLiveChannel);
  }
}

void Conferences::onMemberRinging(const std::string& room, std::string_view confOrganizer, const ConfMember& channel) {
  {
    std::unique_lock lock(mu_);
    auto conf = getConfLocked(room);
    conf->invites.insert_or_assign(channel.name, channel);
    // Reported before the organizer is set: when the organizer's own phone rings first, the pool
    // then holds Started and MemberInvite, and SetOrganizer releases both in that order with the
    // organizer named.
    conf->NewAction(ConfAction::MemberInvite, &channel);
    if (!conf->organizer && isChannelOfDevice(channel.name, confOrganizer)) conf->SetOrganizer(channel);
  }
  flush();
}

void Conferences::onMemberHangup(const std::string& room, const ConfMember& channel) {
  {
    std::unique_lock lock(mu_);
    auto conf = getConfLocked(room);
    // A leave is reported just when something was removed, so a hang-up that follows onMeetmeLeave
    // for the same channel does not report it twice. An invited phone that hangs up unanswered is
    // also reported as MemberLeave.
    if (conf->members.erase(channel.name) != 0) conf->NewAction(ConfAction::MemberLeave, &channel);
    if (conf->invites.erase(channel.name) != 0) conf->NewAction(ConfAction::MemberLeave, &channel);
    if (conf->members.empty() && conf->invites.empty()) conf->NewAction(ConfAction::Ended);
  }
  flush();
}

ConfMember conferenceMember(const tracking::Channel& channel) {
  ConfMember member;
  member.name = channel.name;
  member.extension = channel.extension;
  member.number = channel.number;
  member.fake = channel.fake;
  member.local = channel.local;
  return member;
}

namespace {

// What the handlers need of the model's channels.
class ConferenceChannels {
 public:
  virtual ~ConferenceChannels() = default;
  // The member a live channel stands for: its deep relation (the telephone a
  // Local channel leads to, else the channel itself); none for an unknown channel.
  virtual std::optional<ConfMember> memberOf(std::string_view channelName) = 0;
  // The first live channel (in no particular order) whose name satisfies `match`.
  virtual std::optional<ConfMember> findLive(const std::function<bool(std::string_view)>& match) = 0;
};

// The model's live channels, read on the event thread (they carry no lock).
class ModelChannels final : public ConferenceChannels {
 public:
  explicit ModelChannels(tracking::Model& model) : model_(model) {}

  std::optional<ConfMember> memberOf(std::string_view channelName) override {
    auto channel = model_.findChannel(channelName);
    if (!channel) return std::nullopt;
    return conferenceMember(*channel->DeepRelation());
  }

  // Matches on the table's key and returns that channel itself, without following its deep
  // relation as memberOf does.
  std::optional<ConfMember> findLive(const std::function<bool(std::string_view)>& match) override {
    for (const auto& [name, channel] : model_.channels) {
      if (channel && match(name)) return conferenceMember(*channel);
    }
    return std::nullopt;
  }

 private:
  tracking::Model& model_;
};

// The handlers share ownership of the logic and the channel source through their captures. The
// processor is held by plain pointer and its model by reference, so it must outlive them.
std::shared_ptr<Conferences> registerHandlers(Processor& processor, std::shared_ptr<ConferenceChannels> channels) {
  Processor* p = &processor;
  auto conferences = std::make_shared<Conferences>(
      processor.model().confs, processor.model().mu, [p] { return p->time(); },
      [p](UniPhoneEvent event) {
        // The output is looked up for each record, so one attached after registration is used from
        // then on.
        if (p->hasEventOutput()) p->emit(std::move(event));
      });
  const Conferences::FindChannel findLive = [channels](const std::function<bool(std::string_view)>& match) {
    return channels->findLive(match);
  };
  processor.registerHandler("MeetmeJoin", [conferences, channels, findLive](const EventJson& e) {
    std::string channel, meetme, user;
    if (!Processor::unmarshal(e, {{"Channel", &channel}, {"Meetme", &meetme}, {"User", &user}})) return;
    if (auto member = channels->memberOf(channel)) conferences->onMeetmeJoin(*member, meetme, user, findLive);
  });
  processor.registerHandler("MeetmeLeave", [conferences, channels](const EventJson& e) {
    std::string channel, meetme;
    if (!Processor::unmarshal(e, {{"Channel", &channel}, {"Meetme", &meetme}})) return;
    if (auto member = channels->memberOf(channel)) conferences->onMeetmeLeave(*member, meetme);
  });
  processor.registerHandler("MeetmeTalking", [conferences, channels](const EventJson& e) {
    std::string channel, meetme, status;
    if (!Processor::unmarshal(e, {{"Channel", &channel}, {"Meetme", &meetme}, {"Status", &status}})) return;
    if (auto member = channels->memberOf(channel)) conferences->onMeetmeTalking(*member, meetme, status);
  });
  // MeetmeList names the conference "Conference" and the user number
  // "UserNumber"; a listed channel the model does not hold is left out.
  auto onList = [conferences, channels, findLive](const std::vector<EventMap>& items) {
    std::vector<Conferences::ListedMember> listed;
    for (const EventMap& item : items) {
      auto field = [&item](const char* key) {
        auto it = item.find(key);
        // A missing key reads as empty text; an item without "Conference" then yields an empty
        // room and is skipped.
        return it == item.end() ? std::string() : it->second;
      };
      auto member = channels->memberOf(field("Channel"));
      if (!member) continue;
      listed.push_back({std::move(*member), field("Conference"), field("UserNumber")});
    }
    conferences->onMeetmeList(listed, findLive);
  };
  tracking::registerListHandlers(processor, "MeetmeList", "MeetmeListComplete", std::move(onList));
  return conferences;
}

}  // namespace

std::shared_ptr<Conferences> registerConferenceHandlers(Processor& processor) {
  return registerHandlers(processor, std::make_shared<ModelChannels>(processor.model()));
}

}  // namespace callvane
