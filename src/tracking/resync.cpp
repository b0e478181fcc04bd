#include "tracking/resync.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <string>

#include "common/log.h"

namespace callvane::tracking {

namespace {

std::string header(const EventMap& event, std::string_view name) {
  auto it = event.find(name);
  return it == event.end() ? std::string() : it->second;
}

// Duration as the PBX lists it: "HH:MM:SS" (or plain seconds).
std::chrono::seconds parseDuration(const std::string& text) {
  std::int64_t total = 0;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    const std::size_t end = std::min(text.find(':', begin), text.size());
    std::int64_t part = 0;
    auto [ptr, ec] = std::from_chars(text.data() + begin, text.data() + end, part);
    if (ec != std::errc() || ptr != text.data() + end || part < 0) return std::chrono::seconds(0);
    total = total * 60 + part;
    begin = end + 1;
  }
  return std::chrono::seconds(total);
}

// One listed channel and what the model makes of it.
struct Listed {
  const EventMap* event;
  std::string name;
  Time started;
  bool adopted = false;
};

class Reconciler {
 public:
  Reconciler(Processor& processor, const Time& now) : p_(processor), m_(processor.model()), now_(now) {}

  void run(const std::vector<EventMap>& list) {
    for (const EventMap& event : list) {
      Listed item{&event, header(event, "Channel"), now_.plus(-parseDuration(header(event, "Duration")))};
      if (item.name.empty()) continue;
      listed_.insert_or_assign(item.name, std::move(item));
    }
    hangUpGhosts();
    leaveStaleBridges();
    adoptNewChannels();
    relateAdoptedPairs();
    followStates();
    enterBridges();
    if (hungUp_ + adopted_ + moved_ > 0) {
      log::info("caught up with the PBX", {{"listed", static_cast<std::int64_t>(listed_.size())},
                                           {"hung_up", static_cast<std::int64_t>(hungUp_)},
                                           {"adopted", static_cast<std::int64_t>(adopted_)},
                                           {"changed", static_cast<std::int64_t>(moved_)}});
    }
  }

 private:
  void process(std::string_view name, EventMap event, const Time& at) {
    event.insert_or_assign("Event", std::string(name));
    event.insert_or_assign("Time", at.formatNano());
    p_.Process(name, encodeStringMap(event));
  }

  // Channels the model holds that the PBX no longer has: their Hangup was
  // lost with the link (or the PBX restarted). In name order, so a catch-up
  // ends calls the same way every time.
  void hangUpGhosts() {
    std::vector<std::shared_ptr<Channel>> ghosts;
    for (const auto& [name, channel] : m_.channels) {
      auto it = listed_.find(name);
      if (it == listed_.end() || header(*it->second.event, "Uniqueid") != channel->id) ghosts.push_back(channel);
    }
    std::sort(ghosts.begin(), ghosts.end(), [](const auto& a, const auto& b) { return a->name < b->name; });
    for (const auto& ghost : ghosts) {
      // The name may meanwhile belong to a new channel of the PBX: the hang-up
      // is for the one the model holds.
      if (m_.findChannel(ghost->name) != ghost) continue;
      process("Hangup",
              {{"Channel", ghost->name},
               {"Uniqueid", ghost->id},
               {"Linkedid", ghost->groupId},
               {"Cause", std::string(kLinkLostCause)},
               {"Cause-txt", std::string(kLinkLostCauseText)}},
              now_);
      ++hungUp_;
      // Its BridgeLeave is lost as well.
      for (auto bridge = m_.bridges.begin(); bridge != m_.bridges.end();) {
        auto& members = bridge->second;
        members.erase(std::remove(members.begin(), members.end(), ghost), members.end());
        bridge = members.empty() ? m_.bridges.erase(bridge) : std::next(bridge);
      }
    }
  }

  // Known channels that left a bridge while the link was down.
  void leaveStaleBridges() {
    std::vector<std::pair<std::string, std::string>> leaving;  // bridge, channel
    for (const auto& [bridge, members] : m_.bridges) {
      for (const auto& member : members) {
        auto it = listed_.find(member->name);
        if (it != listed_.end() && header(*it->second.event, "BridgeId") != bridge) {
          leaving.emplace_back(bridge, member->name);
        }
      }
    }
    std::sort(leaving.begin(), leaving.end());
    for (const auto& [bridge, channel] : leaving) {
      process("BridgeLeave", {{"Channel", channel}, {"BridgeUniqueid", bridge}}, now_);
      ++moved_;
    }
  }

  // Channels the PBX has that the model lacks, oldest first.
  void adoptNewChannels() {
    std::vector<Listed*> fresh;
    for (auto& [name, item] : listed_) {
      if (!m_.findChannel(name)) fresh.push_back(&item);
    }
    std::stable_sort(fresh.begin(), fresh.end(),
                     [](const Listed* a, const Listed* b) { return a->started.before(b->started); });
    for (Listed* item : fresh) {
      const EventMap& e = *item->event;
      process("Newchannel",
              {{"Channel", item->name},
               {"ChannelState", header(e, "ChannelState")},
               {"CallerIDNum", header(e, "CallerIDNum")},
               {"CallerIDName", header(e, "CallerIDName")},
               {"Context", header(e, "Context")},
               {"Exten", header(e, "Exten")},
               {"Uniqueid", header(e, "Uniqueid")},
               {"Linkedid", header(e, "Linkedid")}},
              item->started);
      item->adopted = m_.findChannel(item->name) != nullptr;
      if (item->adopted) ++adopted_;
    }
  }

  // Who dialled whom is not in the list: the channel that started the
  // Linkedid is the caller, else the older of the two.
  static bool callerFirst(const Listed& a, const Listed& b) {
    const bool aFirst = header(*a.event, "Uniqueid") == header(*a.event, "Linkedid");
    const bool bFirst = header(*b.event, "Uniqueid") == header(*b.event, "Linkedid");
    if (aFirst != bFirst) return aFirst;
    return !b.started.before(a.started);
  }

  void dial(const Listed& caller, const Listed& callee, const Time& at) {
    auto dialling = m_.findChannel(caller.name);
    auto dialled = m_.findChannel(callee.name);
    if (!dialling || !dialled || dialling->role != channel_role::kNone || dialled->role != channel_role::kNone) return;
    process("DialBegin",
            {{"Channel", caller.name},
             {"DestChannel", callee.name},
             {"CallerIDNum", header(*caller.event, "CallerIDNum")},
             {"CallerIDName", header(*caller.event, "CallerIDName")},
             {"DestCallerIDName", header(*callee.event, "CallerIDName")},
             {"Linkedid", header(*caller.event, "Linkedid")}},
            at);
  }

  void relateAdoptedPairs() {
    std::map<std::string, std::vector<Listed*>> bridges;
    std::map<std::string, Listed*> firsts;  // Linkedid -> the channel that started it
    for (auto& [name, item] : listed_) {
      const std::string bridge = header(*item.event, "BridgeId");
      if (!bridge.empty()) bridges[bridge].push_back(&item);
      if (header(*item.event, "Uniqueid") == header(*item.event, "Linkedid")) {
        firsts.insert_or_assign(header(*item.event, "Linkedid"), &item);
      }
    }
    for (auto& [bridge, members] : bridges) {
      if (members.size() != 2 || (!members[0]->adopted && !members[1]->adopted)) continue;
      if (!callerFirst(*members[0], *members[1])) std::swap(members[0], members[1]);
      const Time& start = members[0]->started.before(members[1]->started) ? members[0]->started : members[1]->started;
      dial(*members[0], *members[1], start);
      pairStart_[members[0]->name] = start;
      pairStart_[members[1]->name] = start;
    }
    // A call still ringing: its caller waits in Dial outside any bridge.
    for (auto& [name, item] : listed_) {
      if (!item.adopted || !header(*item.event, "BridgeId").empty()) continue;
      const std::string state = header(*item.event, "ChannelState");
      if (state != "4" && state != "5") continue;
      auto first = firsts.find(header(*item.event, "Linkedid"));
      if (first == firsts.end() || first->second == &item) continue;
      const EventMap& caller = *first->second->event;
      if (!header(caller, "BridgeId").empty() || header(caller, "Application") != "Dial") continue;
      dial(*first->second, item, item.started);
    }
  }

  // Adopted channels take their listed state as if it had just been
  // reported (a telephone Up in the dial plan then talks to an application);
  // known channels only when they were answered meanwhile.
  void followStates() {
    for (auto& [name, item] : listed_) {
      auto channel = m_.findChannel(name);
      if (!channel) continue;
      const std::string state = header(*item.event, "ChannelState");
      auto listedState = parseChannelState(state);
      // Of a known channel only an answer missed with the link counts: other
      // differences may be the model's own reading (a trunk leg dialled out
      // is taken as ringing at once; a picked-up channel as gone).
      if (!item.adopted &&
          !(listedState == channel_state::kUp && channel->state != channel_state::kUp && !channel->isHungUp())) {
        continue;
      }
      auto start = pairStart_.find(name);
      const Time& at = item.adopted ? (start == pairStart_.end() ? item.started : start->second) : now_;
      process("Newstate",
              {{"Channel", name},
               {"ChannelState", state},
               {"CallerIDNum", header(*item.event, "CallerIDNum")},
               {"Exten", header(*item.event, "Exten")},
               {"Uniqueid", header(*item.event, "Uniqueid")},
               {"Linkedid", header(*item.event, "Linkedid")}},
              at);
      if (!item.adopted) ++moved_;
    }
  }

  // Listed bridge members the model does not have there yet; a caller
  // enters before its callee.
  void enterBridges() {
    std::map<std::string, std::vector<Listed*>> bridges;
    for (auto& [name, item] : listed_) {
      const std::string bridge = header(*item.event, "BridgeId");
      if (!bridge.empty()) bridges[bridge].push_back(&item);
    }
    for (auto& [bridge, members] : bridges) {
      std::stable_sort(members.begin(), members.end(),
                       [](const Listed* a, const Listed* b) { return callerFirst(*a, *b) && !callerFirst(*b, *a); });
      for (Listed* item : members) {
        auto channel = m_.findChannel(item->name);
        if (!channel) continue;
        auto known = m_.bridges.find(bridge);
        if (known != m_.bridges.end() &&
            std::find(known->second.begin(), known->second.end(), channel) != known->second.end()) {
          continue;
        }
        auto start = pairStart_.find(item->name);
        const Time& at = item->adopted ? (start == pairStart_.end() ? item->started : start->second) : now_;
        process("BridgeEnter",
                {{"Channel", item->name},
                 {"BridgeUniqueid", bridge},
                 {"Uniqueid", header(*item->event, "Uniqueid")},
                 {"Linkedid", header(*item->event, "Linkedid")}},
                at);
        if (!item->adopted) ++moved_;
      }
    }
  }

  Processor& p_;
  Model& m_;
  const Time now_;
  std::map<std::string, Listed> listed_;
  std::map<std::string, Time> pairStart_;  // adopted bridge pairs: when the older began
  std::size_t hungUp_ = 0;
  std::size_t adopted_ = 0;
  std::size_t moved_ = 0;
};

}  // namespace

void reconcileChannels(Processor& processor, const std::vector<EventMap>& channels, const Time& now) {
  Reconciler(processor, now).run(channels);
}

namespace {

// The list being received: its ActionID and its items so far.
struct ListInProgress {
  std::string actionId;
  std::vector<EventMap> items;
};

std::string actionIdOf(const EventJson& e) {
  std::string id;
  Processor::unmarshal(e, {{"ActionID", &id}});
  return id;
}

}  // namespace

void registerListHandlers(Processor& processor, const std::string& item, const std::string& complete,
                          ListHandler onList) {
  auto list = std::make_shared<ListInProgress>();
  processor.registerHandler(item, [list](const EventJson& e) {
    auto entry = decodeStringMap(e.text);
    if (!entry) return;
    const std::string id = header(*entry, "ActionID");
    if (id != list->actionId) {
      list->actionId = id;
      list->items.clear();
    }
    list->items.push_back(std::move(*entry));
  });
  processor.registerHandler(complete, [list, onList = std::move(onList)](const EventJson& e) {
    // An empty list has no items: none of another list's count for it.
    std::vector<EventMap> items;
    if (actionIdOf(e) == list->actionId) items = std::move(list->items);
    list->actionId.clear();
    list->items.clear();
    onList(items);
  });
}

void registerChannelListHandlers(Processor& processor) {
  Processor* p = &processor;
  // The list's end has set the event clock to the time it was read.
  registerListHandlers(processor, "CoreShowChannel", "CoreShowChannelsComplete",
                       [p](const std::vector<EventMap>& channels) { reconcileChannels(*p, channels, p->time()); });
}

}  // namespace callvane::tracking
