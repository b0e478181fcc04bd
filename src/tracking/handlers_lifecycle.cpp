// Channel lifecycle handlers: creation, state changes, caller-id changes,
// hold, the dial plan's user events, queue joins and hang-up.
#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "tracking/emission.h"
#include "tracking/handlers.h"
#include "tracking/pbx_names.h"
#include "tracking/raw_events.h"
#include "tracking/resync.h"

namespace callvane::tracking {

namespace {

// A ChannelState header, or none after logging why it does not parse.
std::optional<ChannelState> readChannelState(std::string_view text) {
  if (auto state = parseChannelState(text)) return state;
  // Tell a number that is too large from text that is no number at all.
  std::int64_t wide = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data() + (!text.empty() && text[0] == '+'), end, wide);
  const bool outOfRange = !text.empty() && ptr == end && (ec == std::errc::result_out_of_range || ec == std::errc());
  log::error(
      "channel state parse failed",
      {{"error", "parsing \"" + std::string(text) + "\": " + (outOfRange ? "value out of range" : "invalid syntax")}});
  return std::nullopt;
}

std::shared_ptr<Channel> makePlaceholder(const std::string& suffix, ChannelState state) {
  auto placeholder = Channel::NewPlaceholder(suffix);
  placeholder->state = state;
  return placeholder;
}

// Appends a recording name to a ";"-separated list.
void appendRecord(std::string& list, std::string_view name) {
  if (!list.empty()) list += ';';
  list += name;
}

class LifecycleHandlers {
 public:
  LifecycleHandlers(Processor& processor, ConferenceSteps conferences)
      : p_(processor), m_(processor.model()), conferences_(std::move(conferences)) {}

  void onNewchannelEvent(const EventJson& e) {
    RawEventNewchannel event;
    if (!event.decode(e)) return;
    auto channel = Channel::NewChannel(event.Channel, event.Uniqueid);
    channel->number = event.CallerIDNum;
    channel->groupId = event.Linkedid;
    if (channel->local) channel->number = extractLocalNumber(channel->name);
    if (!channel->local && !channel->provider && channel->number.size() > 5) channel->provider = true;
    if (channel->provider) channel->extension.clear();
    auto state = readChannelState(event.ChannelState);
    if (!state) return;
    channel->state = *state;
    m_.addChannel(channel);
    if (log::enabled(log::Level::Trace)) log::trace("new channel", {{"channel", channel->name}});
    if (channel->local && channel->name.ends_with(";2")) {
      // The ";1" half leads to the ";2" half in the relation graph.
      if (auto sibling = p_.findSiblingChannel(*channel)) sibling->relations.insert_or_assign(channel->name, channel);
    }
  }

  void onNewstateEvent(const EventJson& e) {
    RawEventNewstate event;
    if (!event.decode(e)) return;
    auto channel = m_.findChannel(event.Channel);
    if (!channel) return;
    auto state = readChannelState(event.ChannelState);
    if (!state) return;
    channel->state = *state;
    if (channel->number.empty() || channel->number == "<unknown>") channel->setNumber(std::string(event.CallerIDNum));

    if (*state == channel_state::kUp && !channel->local && !channel->provider && !channel->call()) {
      // A telephone that is Up without a call talks to the dial plan itself:
      // it dialled a parking slot, a feature code, a voice menu.
      if (auto parked = m_.GetParkedCall(std::string(event.Exten))) {
        p_.merge(p_.getGroup(parked->groupId), p_.getGroup(channel->groupId));
        return;
      }
      auto application = makePlaceholder(std::string(event.Exten), channel_state::kUp);
      application->number = event.Exten;
      p_.getGroup(channel->groupId)->AddRelation(channel, application, true);
    }

    auto group = p_.getGroup(channel->groupId);
    group->Update();
    if (*state == channel_state::kUp && channel->provider && !channel->call()) {
      group->did = p_.getVar(*channel, std::string(pbx::kVarFromDid));
    }
    if (group->isConf && !channel->local && *state == channel_state::kRinging && conferences_.ringing) {
      conferences_.ringing(group->room, group->confOrganizer, *channel);
    }
  }

  void onHangup(const EventJson& e) {
    RawEventHangup event;
    if (!event.decode(e)) return;
    auto channel = m_.findChannel(event.Channel);
    if (!channel) return;
    channel->state = channel_state::kHungUp;
    auto group = p_.getOnlyExistedGroup(channel->groupId);
    if (group) {
      group->Hangup(channel, std::string(event.CauseTxt));
      group->addOutsideLineRecord(*channel, p_.time());
      finishIfOver(*group, *channel);
      if (group->isConf && !channel->local && conferences_.hangup) conferences_.hangup(group->room, *channel);
    }
    // A channel bridged with a channel of another Linkedid may take part in
    // a call of that other group, which its own group knows nothing of. Its
    // hang-up ends that call too; otherwise the call would stay up, and its
    // group stay alive, until the sweep.
    if (auto call = channel->call()) {
      auto other = p_.getOnlyExistedGroup(call->groupId);
      if (other && other != group) {
        other->Hangup(channel, std::string(event.CauseTxt));
        finishIfOver(*other, *channel);
      }
    }
    m_.removeChannel(channel->name);
  }

  void onHold(const EventJson& e, bool hold) {
    RawEventHold event;
    if (!event.decode(e)) return;
    auto channel = m_.findChannel(event.Channel);
    if (!channel || !channel->call()) return;
    auto call = channel->call();
    call->hold = hold;
    call->Update();
  }

  void onNewCallerid(const EventJson& e) {
    RawEventNewCallerid event;
    if (!event.decode(e)) return;
    auto channel = m_.findChannel(event.Channel);
    if (!channel || !channel->provider || !isDecimalInteger(event.CallerIDNum)) return;
    channel->setNumber(std::string(event.CallerIDNum));
  }

  void onUserEvent(const EventJson& e) {
    RawEventUserEvent event;
    if (!event.decode(e)) return;
    if (event.UserEvent == pbx::kUserEventStartRecording) {
      auto channel = m_.findChannel(event.recchan);
      if (!channel) return;
      if (auto call = channel->call()) {
        appendRecord(call->cdr.record, event.recordingfile);
      } else {
        appendRecord(channel->record, event.recordingfile);
      }
    } else if (event.UserEvent == pbx::kUserEventInterception) {
      auto channel = m_.findChannel(event.Channel);
      if (!channel) return;
      channel->vars->insert_or_assign(std::string(pbx::kVarFromDid), std::string(event.FROM_DID));
      channel->canIntercept = true;
      auto placeholder = makePlaceholder(std::string(event.CallerIDNum), channel_state::kRinging);
      p_.getGroup(channel->groupId)->AddRelation(channel, placeholder, true);
    }
  }

  void onQueueCallerJoin(const EventJson& e) {
    RawEventJoin event;
    if (!event.decode(e)) return;
    auto channel = m_.findChannel(event.Channel);
    if (!channel) return;
    p_.getGroup(channel->groupId)->QueueJoin(std::string(event.Exten), std::string(event.Queue));
  }

 private:
  // A group with neither calls nor relations left is over once no other
  // channel of its Linkedids may go on in it (the transferee of a blind
  // transfer whose transferer hung up before the PBX dialled the target):
  // its detail records go out and it leaves the model.
  void finishIfOver(Group& group, const Channel& leaving) {
    if (!group.finished() || m_.waitsForChannels(group, leaving)) return;
    if (!group.cdr.empty()) sendCdrEvent(p_, group);
    m_.DeleteGroup(group.id);
    dropFinishedParkedCalls();
  }

  // A parked call that has finished can no longer be retrieved; its slot
  // would otherwise keep it (and its channels) for the life of the process
  // and lead a later call to the slot into a group that is gone.
  void dropFinishedParkedCalls() {
    if (m_.parking.empty()) return;
    std::vector<std::string> finished;
    {
      std::shared_lock lock(m_.mu);
      for (const auto& [slot, call] : m_.parking) {
        if (call->state == call_state::kFinished) finished.push_back(slot);
      }
    }
    for (const auto& slot : finished) m_.DeleteParkedCall(slot);
  }

  Processor& p_;
  Model& m_;
  ConferenceSteps conferences_;
};

}  // namespace

void registerLifecycleHandlers(Processor& processor, ConferenceSteps conferences) {
  auto h = std::make_shared<LifecycleHandlers>(processor, std::move(conferences));
  processor.registerHandler("Newchannel", [h](const EventJson& e) { h->onNewchannelEvent(e); });
  processor.registerHandler("Newstate", [h](const EventJson& e) { h->onNewstateEvent(e); });
  processor.registerHandler("Hangup", [h](const EventJson& e) { h->onHangup(e); });
  processor.registerHandler("Hold", [h](const EventJson& e) { h->onHold(e, true); });
  processor.registerHandler("Unhold", [h](const EventJson& e) { h->onHold(e, false); });
  processor.registerHandler("NewCallerid", [h](const EventJson& e) { h->onNewCallerid(e); });
  processor.registerHandler("UserEvent", [h](const EventJson& e) { h->onUserEvent(e); });
  processor.registerHandler("QueueCallerJoin", [h](const EventJson& e) { h->onQueueCallerJoin(e); });
}

void registerCallHandlers(Processor& processor, ConferenceSteps conferences) {
  registerLifecycleHandlers(processor, std::move(conferences));
  registerBridgeHandlers(processor);
  installEmission(processor);
  registerChannelListHandlers(processor);
}

}  // namespace callvane::tracking
