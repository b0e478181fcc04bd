#include "tracking/model.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_set>

namespace callvane::tracking {

Model::Model() : Model([] { return ExpiringCache<StringMap>::Clock::now(); }) {}

Model::Model(std::function<ExpiringCache<StringMap>::Clock::time_point()> cacheClock)
    : phoneData(kPhoneDataLifetime, kPhoneDataLifetime, std::move(cacheClock)) {}

Model::~Model() {
  // The end of the model is the end of every record it reached: break the
  // links between them so that loops go too.
  std::vector<std::shared_ptr<Channel>> reached;
  std::unordered_set<const Channel*> seen;
  auto reach = [&](const std::shared_ptr<Channel>& channel) {
    if (channel && seen.insert(channel.get()).second) reached.push_back(channel);
  };
  auto reachCall = [&](const std::shared_ptr<Call>& call) {
    for (auto c = call; c; c = c->original) {
      reach(c->caller);
      reach(c->callee);
      reach(c->holder);
    }
  };
  for (auto& [name, channel] : channels) reach(channel);
  for (auto& [id, group] : groups) {
    for (auto& call : group->calls) reachCall(call);
    for (auto& relation : group->relations) {
      reach(relation.left);
      reach(relation.right);
    }
  }
  for (auto& [id, set] : bridges) {
    for (auto& channel : set) reach(channel);
  }
  for (auto& [slot, call] : parking) reachCall(call);
  for (std::size_t i = 0; i < reached.size(); ++i) {
    auto channel = reached[i];
    for (auto& [name, next] : channel->relations) reach(next);
    if (channel->spy) reachCall(channel->spy);
    if (channel->call()) reachCall(channel->call());
  }
  for (auto& channel : reached) {
    channel->detach();
    channel->spy.reset();
    channel->relations.clear();
  }
  // Free the records while the collector still exists.
  reached.clear();
  groups.clear();
  parking.clear();
  bridges.clear();
  channels.clear();
}

std::int64_t Model::expiryKey(const Time& t) {
  return t.isZero() ? std::numeric_limits<std::int64_t>::min() : t.unixNanos;
}

std::shared_ptr<Group> Model::GetGroup(const std::string& id) const {
  const ReadLock lock(*this);
  auto it = groups.find(id);
  return it == groups.end() ? nullptr : it->second;
}

void Model::AddGroup(std::shared_ptr<Group> group) {
  std::shared_ptr<Group> replaced;
  std::unique_lock lock(mu);
  auto& slot = groups[group->id];
  if (slot) expiry_.erase({expiryKey(slot->dieAfter), slot.get()});
  expiry_.emplace(expiryKey(group->dieAfter), group.get());
  replaced = std::exchange(slot, std::move(group));
  lock.unlock();  // a replaced group is freed outside the lock
}

void Model::DeleteGroup(const std::string& id) {
  std::shared_ptr<Group> removed;
  std::unique_lock lock(mu);
  auto it = groups.find(id);
  if (it == groups.end()) return;
  removed = std::move(it->second);
  groups.erase(it);
  expiry_.erase({expiryKey(removed->dieAfter), removed.get()});
  lock.unlock();
}

std::shared_ptr<Call> Model::GetParkedCall(const std::string& slot) const {
  const ReadLock lock(*this);
  auto it = parking.find(slot);
  return it == parking.end() ? nullptr : it->second;
}

void Model::AddParkedCall(const std::string& slot, std::shared_ptr<Call> call) {
  std::unique_lock lock(mu);
  std::swap(parking[slot], call);
  lock.unlock();  // the replaced call, now in `call`, goes outside the lock
}

void Model::DeleteParkedCall(const std::string& slot) {
  std::shared_ptr<Call> removed;
  std::unique_lock lock(mu);
  auto it = parking.find(slot);
  if (it == parking.end()) return;
  removed = std::move(it->second);
  parking.erase(it);
  lock.unlock();
}

std::shared_ptr<Hint> Model::GetHint(const std::string& name) const {
  std::shared_lock lock(mu);
  auto it = hints.find(name);
  return it == hints.end() ? nullptr : it->second;
}

void Model::UpdateHintStatus(const std::function<void()>& update) {
  std::unique_lock lock(mu);
  update();
}

std::shared_ptr<Meetme> Model::GetConf(const std::string& room) const {
  std::shared_lock lock(mu);
  auto it = confs.find(room);
  return it == confs.end() ? nullptr : it->second;
}

void Model::DeleteConf(const std::string& room) {
  std::shared_ptr<Meetme> removed;
  std::unique_lock lock(mu);
  auto it = confs.find(room);
  if (it == confs.end()) return;
  removed = std::move(it->second);
  confs.erase(it);
  lock.unlock();
}

std::shared_ptr<Call> Model::FindCall(const std::string& id) const {
  const auto dash = id.rfind('-');
  if (dash == std::string::npos) return nullptr;
  auto group = GetGroup(id.substr(0, dash));
  return group ? group->FindCall(id) : nullptr;
}

std::optional<std::string> Model::FindParkedCall(const std::string& id) const {
  const ReadLock lock(*this);
  for (const auto& [slot, call] : parking) {
    if (call->id == id) return slot;
  }
  return std::nullopt;
}

std::size_t Model::ActiveCalls() const {
  // A group's lock is never taken under the model's: the event thread takes
  // the model's lock while it holds a group's (a state hook during hang-up
  // or call creation may create a group), so the other order could deadlock.
  std::vector<std::shared_ptr<Group>> snapshot;
  {
    std::shared_lock lock(mu);
    snapshot.reserve(groups.size());
    for (const auto& [id, group] : groups) snapshot.push_back(group);
  }
  std::size_t total = 0;
  for (const auto& group : snapshot) total += group->callCount();
  return total;
}

std::shared_ptr<Channel> Model::findChannel(std::string_view name) const {
  auto it = channels.find(name);
  return it == channels.end() ? nullptr : it->second;
}

std::size_t Model::GroupCount() const {
  const ReadLock lock(*this);
  return groups.size();
}

void Model::addChannel(std::shared_ptr<Channel> channel) {
  channel->attach();
  collector_.adopt(*channel);
  auto [it, inserted] = channels.try_emplace(channel->name, channel);
  if (inserted) {
    channelCount_.store(channels.size(), std::memory_order_relaxed);
    indexLive(*it->second);
  } else if (it->second != channel) {
    // A new channel reusing a live name: the old record stays with the
    // calls and relations that hold it, but is no longer the PBX's.
    it->second->detach();
    unindexLive(*it->second);
    indexLive(*channel);
    it->second = std::move(channel);
  }
}

std::shared_ptr<Channel> Model::removeChannel(std::string_view name) {
  auto it = channels.find(name);
  if (it == channels.end()) return nullptr;
  auto channel = std::move(it->second);
  channels.erase(it);
  channelCount_.store(channels.size(), std::memory_order_relaxed);
  unindexLive(*channel);
  channel->detach();
  if (!channel->relations.empty()) CycleCollector::note(channel);
  return channel;
}

const std::vector<const Channel*>& Model::liveChannels(const std::string& linkedid) const {
  static const std::vector<const Channel*> none;
  auto it = byLinkedid_.find(linkedid);
  return it == byLinkedid_.end() ? none : it->second;
}

bool Model::waitsForChannels(const Group& group, const Channel& leaving) const {
  auto waits = [&](const std::string& linkedid) {
    for (const Channel* channel : liveChannels(linkedid)) {
      if (channel == &leaving) continue;
      const auto& call = channel->call();
      if (call && call->state != call_state::kFinished) {
        // The call's group as the handlers find it: one step through idMap.
        auto mapped = idMap.find(call->groupId);
        auto other = GetGroup(mapped == idMap.end() ? call->groupId : mapped->second);
        if (other && other.get() != &group) continue;
      }
      return true;
    }
    return false;
  };
  if (waits(group.id)) return true;
  return std::any_of(group.merged.begin(), group.merged.end(), waits);
}

void Model::indexLive(const Channel& channel) { byLinkedid_[channel.groupId].push_back(&channel); }

void Model::unindexLive(const Channel& channel) {
  auto it = byLinkedid_.find(channel.groupId);
  if (it == byLinkedid_.end()) return;
  std::erase(it->second, &channel);
  if (it->second.empty()) byLinkedid_.erase(it);
}

std::optional<std::string> Model::expiredGroup(const Time& now) const {
  const ReadLock lock(*this);
  if (expiry_.empty()) return std::nullopt;
  // Keys order instants as the clock does, the unset time first, so the
  // earliest entry decides; comparing keys avoids a duration per event.
  const auto& [key, group] = *expiry_.begin();
  if (expiryKey(now) <= key) return std::nullopt;
  return group->id;
}

}  // namespace callvane::tracking
