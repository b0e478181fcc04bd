// Bridging, dialing, transfer, pickup and parking handlers: who dials or is
// bridged with whom becomes relations, from which call detection derives
// calls; originates, blind transfers, pickups and parking are followed on
// the way.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "tracking/handlers.h"
#include "tracking/pbx_names.h"
#include "tracking/raw_events.h"

namespace callvane::tracking {

namespace {

void traceRelation(std::string_view message, const Channel& left, const Channel& right) {
  if (log::enabled(log::Level::Trace)) log::trace(message, {{"channel", left.name}, {"destChannel", right.name}});
}

// A conference name "room;organizer" as the dial plan carries it in
// "vexaidconf"; anything but exactly two parts is logged and gives no room.
std::pair<std::string, std::string> splitConferenceName(const std::string& text) {
  const auto semicolon = text.find(';');
  if (semicolon == std::string::npos || text.find(';', semicolon + 1) != std::string::npos) {
    log::warning("meetme has incorrect format", {{"meetme", text}});
    return {};
  }
  return {text.substr(0, semicolon), text.substr(semicolon + 1)};
}

class BridgeHandlers {
 public:
  explicit BridgeHandlers(Processor& processor) : p_(processor), m_(processor.model()) {}

  void onBridgeEnter(const EventJson& e) {
    RawEventBridgeEnter event;
    if (!event.decode(e)) return;
    auto channel = m_.findChannel(event.Channel);
    if (!channel) return;
    auto bridge = m_.bridges.find(event.BridgeUniqueid);
    if (bridge == m_.bridges.end()) bridge = m_.bridges.emplace(std::string(event.BridgeUniqueid), ChannelSet{}).first;
    ChannelSet& members = bridge->second;
    members.push_back(channel);
    if (members.size() != 2) return;
    ChannelRef left = members[0];
    ChannelRef right = members[1];
    if (left->role == channel_role::kDialled && right->role == channel_role::kDialling) std::swap(left, right);
    const bool strong = left->role == channel_role::kDialling && right->role == channel_role::kDialled;
    p_.getGroup(channel->groupId)->AddRelation(left, right, strong);
    traceRelation("new channels relation", *left, *right);
  }

  void onBridgeLeave(const EventJson& e) {
    RawEventBridgeLeave event;
    if (!event.decode(e)) return;
    auto bridge = m_.bridges.find(event.BridgeUniqueid);
    if (bridge == m_.bridges.end()) return;
    auto channel = m_.findChannel(event.Channel);
    if (!channel) {
      // A channel that hung up before it left the bridge (or was replaced
      // by a new one of its name) must not stay in the bridge for good: it
      // leaves it without touching relations, which its hang-up removed.
      auto& list = bridge->second;
      if (auto it =
              std::find_if(list.begin(), list.end(), [&](const ChannelRef& c) { return c->name == event.Channel; });
          it != list.end()) {
        list.erase(it);
      }
      if (list.empty()) m_.bridges.erase(bridge);
      return;
    }
    ChannelSet& members = bridge->second;
    if (members.size() == 2) {
      const ChannelRef first = members[0];
      const ChannelRef second = members[1];
      p_.getGroup(channel->groupId)->RemoveRelation(*first, *second);
      traceRelation("remove channel relation", *first, *second);
    }
    // The handlers above may have changed the map; look the bridge up again.
    bridge = m_.bridges.find(event.BridgeUniqueid);
    if (bridge == m_.bridges.end()) return;
    auto& list = bridge->second;
    if (auto it = std::find(list.begin(), list.end(), channel); it != list.end()) list.erase(it);
    if (list.empty()) m_.bridges.erase(bridge);
  }

  void onDialBegin(const EventJson& e) {
    RawEventDialBegin event;
    if (!event.decode(e)) return;
    auto dialled = m_.findChannel(event.DestChannel);
    if (!dialled) return;
    if (event.Channel.empty()) {
      originate(event, dialled);
      return;
    }
    auto dialling = m_.findChannel(event.Channel);
    if (!dialling) return;
    dial(event, dialling, dialled);
  }

  void onPickup(const EventJson& e) {
    RawEventPickup event;
    if (!event.decode(e)) return;
    auto picker = m_.findChannel(event.Channel);
    auto target = m_.findChannel(event.TargetChannel);
    if (!picker || !target) return;
    // A picking side without a group has no call either; looking it up
    // without making it leaves no empty group behind.
    auto picking = p_.getOnlyExistedGroup(std::string(event.Linkedid));
    if (!picking || picking->calls.empty()) return;
    auto targetGroup = p_.getGroup(std::string(event.TargetLinkedid));
    const std::shared_ptr<Call> first = picking->calls.front();
    ChannelRef newCallee = first->callee;
    if (newCallee->fake) {
      // The picking telephone went Up on the pickup feature code before the
      // pickup, so its first call leads to the code's placeholder. The
      // telephone itself takes the call; its relation to the placeholder is
      // dropped so that the picked-up call's chain ends at the telephone.
      newCallee = picker;
      picking->RemoveRelation(*first->caller, *first->callee);
    }
    const auto calls = targetGroup->calls;
    for (const auto& call : calls) {
      if (call->callee.get() != target.get()) continue;
      target->state = channel_state::kHungUp;
      call->setCallee(newCallee);
      call->RefreshLabel();
    }
    p_.merge(targetGroup, picking);
  }

  void onBlindTransfer(const EventJson& e) {
    RawEventBlindTransfer event;
    if (!event.decode(e)) return;
    auto channel = m_.findChannel(event.TransfererChannel);
    if (!channel || !channel->call() || event.Result != "Success") return;
    p_.getGroup(channel->groupId)->flow = "transfer;" + channel->call()->id;
  }

  void onParkedCall(const EventJson& e) {
    RawEventParkedCall event;
    if (!event.decode(e)) return;
    auto parkee = m_.findChannel(event.ParkeeChannel);
    if (!parkee) return;
    const auto calls = p_.getGroup(parkee->groupId)->calls;
    for (const auto& call : calls) {
      if (call->state != call_state::kConnected) continue;
      call->hold = true;
      call->parked = true;
      // The callee wins when both parties match (an empty dial string matches both).
      if (call->caller->extension.starts_with(event.ParkerDialString)) call->setHolder(call->caller);
      if (call->callee->extension.starts_with(event.ParkerDialString)) call->setHolder(call->callee);
      call->Update();
      m_.AddParkedCall(std::string(event.ParkingSpace), call);
    }
  }

  void onParkedCallGiveUp(const EventJson& e) {
    RawEventParkedCall event;
    if (!event.decode(e)) return;
    if (!m_.findChannel(event.ParkeeChannel)) return;
    m_.DeleteParkedCall(std::string(event.ParkingSpace));
  }

 private:
  // A channel dials another (both known to the model).
  void dial(const RawEventDialBegin& event, const ChannelRef& dialling, const ChannelRef& dialled) {
    dialling->role = channel_role::kDialling;
    dialled->role = channel_role::kDialled;
    if (event.CallerIDName == pbx::kParkingCallerName && !dialled->local) {
      // The return of a parked call to the telephone that parked it.
      if (auto parked = m_.GetParkedCall(std::string(event.CallerIDNum))) {
        p_.merge(p_.getGroup(parked->groupId), p_.getGroup(dialling->groupId));
        if (parked->caller->provider) parked->setCallee(dialled);
        if (parked->callee->provider) parked->setCaller(dialled);
        dialled->setCall(parked);
      }
    }
    auto group = p_.getGroup(dialling->groupId);
    if (dialling->provider && group->did.empty()) group->did = p_.getVar(*dialling, std::string(pbx::kVarFromDid));
    group->AddRelation(dialling, dialled, true);
    if (!group->relations.empty() && group->relations.front().left->fake) {
      // An originate's first leg still leads the chain: it shows the number
      // the telephone dialled, or the one the CRM asked to show.
      Channel& placeholder = *group->relations.front().left;
      std::string number(event.CallerIDNum);
      if (auto zorb = placeholder.vars->find(pbx::kVarZorbCid); zorb != placeholder.vars->end()) number = zorb->second;
      placeholder.setNumber(std::move(number));
    }
    if ((dialling->local || !dialling->provider) && dialled->provider) {
      // An outgoing call over a trunk reports Calling at once.
      dialled->state = channel_state::kRinging;
      group->Update();
    }
    traceRelation("new channels relation", *dialling, *dialled);
  }

  // The first leg of an originate: no dialling channel.
  void originate(const RawEventDialBegin& event, const ChannelRef& dialled) {
    // The unhold command ringing the holder back; the retrieval itself is
    // seen when the holder's telephone goes Up on the parking slot.
    if (event.DestCallerIDName == pbx::kParkingCallerName) return;
    ChannelRef placeholder = Channel::NewPlaceholder(dialled->number);
    placeholder->state = channel_state::kUp;
    placeholder->vars = dialled->vars;
    auto group = p_.getGroup(dialled->groupId);
    const std::string spyee = p_.getVar(*dialled, std::string(pbx::kVarSpyee));
    const std::string zorb = p_.getVar(*dialled, std::string(pbx::kVarZorbCid));
    const std::string conference = p_.getVar(*dialled, std::string(pbx::kVarConfId));
    if (!spyee.empty()) {
      // The group of the call to listen to; one that is gone is not made up.
      if (auto listened = p_.getOnlyExistedGroup(spyee); listened && !listened->calls.empty()) {
        placeholder->spy = listened->getConnected();
      }
    }
    if (!zorb.empty()) placeholder->number = zorb;
    if (!conference.empty()) {
      auto [room, organizer] = splitConferenceName(conference);
      if (!room.empty()) {
        group->isConf = true;
        group->room = room;
        group->confOrganizer = organizer;
      }
    }
    dialled->role = channel_role::kDialled;
    group->AddRelation(placeholder, dialled, true);
    traceRelation("new channels relation", *placeholder, *dialled);
  }

  Processor& p_;
  Model& m_;
};

}  // namespace

void registerBridgeHandlers(Processor& processor) {
  auto h = std::make_shared<BridgeHandlers>(processor);
  processor.registerHandler("BridgeEnter", [h](const EventJson& e) { h->onBridgeEnter(e); });
  processor.registerHandler("BridgeLeave", [h](const EventJson& e) { h->onBridgeLeave(e); });
  processor.registerHandler("DialBegin", [h](const EventJson& e) { h->onDialBegin(e); });
  processor.registerHandler("Pickup", [h](const EventJson& e) { h->onPickup(e); });
  processor.registerHandler("BlindTransfer", [h](const EventJson& e) { h->onBlindTransfer(e); });
  processor.registerHandler("ParkedCall", [h](const EventJson& e) { h->onParkedCall(e); });
  processor.registerHandler("ParkedCallGiveUp", [h](const EventJson& e) { h->onParkedCallGiveUp(e); });
}

}  // namespace callvane::tracking
