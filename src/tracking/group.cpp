/*
 * Keeps the channel relations of one group, derives calls from them and turns ended calls into
 * detail records. AddRelation stores an edge both in the group's list and in the left channel's
 * own map, then runs detection, which starts from the list but follows the channels' maps to the
 * far ends of each chain. Detection first gives existing calls their new parties and creates a
 * call only for a pair that has none. Hangup takes the calls of a channel out, writes their
 * records and then drops the channel's relations. Those records also serve later detection as
 * evidence of who called whom.
 */
#include "tracking/group.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "tracking/pbx_names.h"

namespace callvane::tracking {

// Relation

std::atomic<long> Relation::live_{0};

Relation::Relation(std::string label, ChannelRef left, ChannelRef right, bool strong)
    : label(std::move(label)), left(std::move(left)), right(std::move(right)), strong(strong) {
  live_.fetch_add(1, std::memory_order_relaxed);
}

Relation::Relation(const Relation& other)
    : label(other.label), left(other.left), right(other.right), strong(other.strong) {
  live_.fetch_add(1, std::memory_order_relaxed);
}

// The moved-from relation still runs its destructor, so a move counts as one more live object just
// as a copy does.
Relation::Relation(Relation&& other) noexcept
    : label(std::move(other.label)), left(std::move(other.left)), right(std::move(other.right)), strong(other.strong) {
  live_.fetch_add(1, std::memory_order_relaxed);
}

Relation::~Relation() { live_.fetch_sub(1, std::memory_order_relaxed); }

// Group

std::atomic<long> Group::live_{0};

Group::Group(std::string id) : id(std::move(id)) { live_.fetch_add(1, std::memory_order_relaxed); }

Group::~Group() { live_.fetch_sub(1, std::memory_order_relaxed); }

// Any earlier relation of the same pair, in either direction, blocks the new one, so a weak
// relation stays weak even if the repeat is strong.
void Group::AddRelation(const ChannelRef& left, const ChannelRef& right, bool strong) {
  if (frozen) return;
  for (std::size_t i = 0; i < relations.size();) {
    const Relation& r = relations[i];
    if (IsCallLabel(r.label, *left, *right) || IsCallLabel(r.label, *right, *left)) return;
    if (r.left->fake && r.right.get() == left.get()) {
      // An originate's first leg: the call from the placeholder is carried
      // over to the channel the dialled telephone now leads to.
      ChannelRef placeholder = r.left;
      // The erase destroys the relation that r refers to, which is why the placeholder was copied
      // first.
      removeRelationAt(i);
      if (auto call = findCallWithFakeChannel(*placeholder)) call->TransformForCallTo(right);
      continue;
    }
    // Reached only when nothing was removed; after a removal the next relation has already moved
    // into slot i.
    ++i;
  }
  Relation relation(CallLabel(*left, *right), left, right, strong);
  // Runs before the new relation joins the list, so only older relations are turned around.
  if (strong) makeRelationsStrong(relation);
  left->relations.insert_or_assign(right->name, right);
  relations.push_back(std::move(relation));
  // A conference group keeps its relations, but they yield no calls here.
  if (!isConf) detectNewCall(left);
  if (provider.empty()) {
    if (left->provider) provider = extractProviderName(left->name);
    if (right->provider) provider = extractProviderName(right->name);
  }
}

void Group::removeRelationAt(std::size_t index) { relations.erase(relations.begin() + static_cast<long>(index)); }

// Clears both the left channel's map entry and the list entry; leaving the former would let
// findTails still follow the edge.
void Group::RemoveRelation(const Channel& left, const Channel& right) {
  for (std::size_t i = 0; i < relations.size(); ++i) {
    Relation& r = relations[i];
    if (!IsCallLabel(r.label, left, right) && !IsCallLabel(r.label, right, left)) continue;
    auto entry = r.left->relations.find(r.right->name);
    if (entry != r.left->relations.end()) r.left->relations.erase(entry);
    removeRelationAt(i);
    return;
  }
}

void Group::removeChannelRelations(const Channel& channel) {
  std::erase_if(relations, [&](const Relation& r) { return r.left.get() == &channel || r.right.get() == &channel; });
}

// When one half of a Local channel is known to dial onward, weak relations leading from its other
// half are reversed. If L1 and L2 are the halves and L2 -> B is strong, a weak L1 -> A becomes a
// strong A -> L1.
void Group::makeRelationsStrong(const Relation& strongRelation) {
  if (!strongRelation.strong || !strongRelation.left->local) return;
  const std::string sibling = strongRelation.left->SiblingName();
  // Copies are needed because the second loop erases from and appends to the list.
  std::vector<Relation> weak;
  for (const Relation& r : relations) {
    if (!r.strong && r.left->name == sibling) weak.push_back(r);
  }
  for (const Relation& r : weak) {
    RemoveRelation(*r.left, *r.right);
    relations.emplace_back(CallLabel(*r.right, *r.left), r.right, r.left, true);
    r.right->relations.insert_or_assign(sibling, r.left);
  }
}

void Group::Update() {
  // A state hook may look at the group; walk a stable copy of the list.
  const auto snapshot = calls;
  for (const auto& call : snapshot) {
    if (!call->parked) call->Update();
  }
}

// Matching the original's id keeps a call reachable after its first leg has ended: if G-2 has G-1
// as original and G-1 is gone, a search for G-1 returns G-2.
std::shared_ptr<Call> Group::FindCall(std::string_view callId) const {
  std::shared_lock lock(mu);
  for (const auto& call : calls) {
    if (call->id == callId || (call->original && call->original->id == callId)) return call;
  }
  return nullptr;
}

std::size_t Group::callCount() const {
  std::shared_lock lock(mu);
  return calls.size();
}

// Calls still in the calling state are marked whatever their numbers; the group's own queue is
// then inherited by calls created later.
void Group::QueueJoin(const std::string& number, const std::string& queueName) {
  for (const auto& call : calls) {
    if (call->caller->number == number || call->callee->number == number || call->state == call_state::kCalling) {
      call->queue = queueName;
    }
  }
  queue = queueName;
}

std::shared_ptr<Call> Group::getConnected() const {
  for (const auto& call : calls) {
    if (call->state == call_state::kConnected && !call->hidden) return call;
  }
  return nullptr;
}

std::shared_ptr<Call> Group::findCallWithFakeChannel(const Channel& fake) const {
  for (const auto& call : calls) {
    if (call->caller.get() == &fake) return call;
  }
  return nullptr;
}

// Detail records

void Group::Hangup(const ChannelRef& channel, const std::string& cause) {
  // Held to the end of the method, including the state hooks that Update runs; the mutex is not
  // recursive.
  std::unique_lock lock(mu);
  // Searches afresh each round, since the erase invalidates the iterator and a channel may be a
  // party to several calls.
  for (;;) {
    auto it = std::find_if(calls.begin(), calls.end(), [&](const std::shared_ptr<Call>& call) {
      if (call->caller.get() != channel.get() && call->callee.get() != channel.get()) return false;
      // A telephone that parked a call may hang up; only the outside line
      // ends it. A parked call whose other party is a placeholder (an
      // application, which never hangs up) has nobody left to end it.
      const Channel& other = call->caller.get() == channel.get() ? *call->callee : *call->caller;
      return !call->parked || channel->provider || other.fake;
    });
    if (it == calls.end()) break;
    std::shared_ptr<Call> call = *it;
    calls.erase(it);
    const std::string& extension = call->callee->extension;
    // If one extension rings on three devices, createCall has counted 2 here. The first two legs
    // to end lower it to 0 and write no record; the third passes on and writes the only one.
    if (auto leg = multi.find(extension); leg != multi.end() && leg->second > 0) {
      // Another leg of the same call remains; this one ends silently.
      --leg->second;
      continue;
    }
    multiCalling.erase(extension);
    call->cdr.finishCause = cause;
    if (cause.find("busy") != std::string::npos) call->cdr.status = std::string(kStatusBusy);
    // A busy cause has already replaced the no-answer status, so a busy queue call stays busy and
    // is not turned into a cancelled one.
    if (call->cdr.status == kStatusNoAnswer && !call->queue.empty()) call->cdr.status = std::string(kStatusCancel);
    call->Update();
    // The record is copied into the group, so it must follow Update and the status changes above.
    createCdr(*call);
  }
  removeChannelRelations(*channel);
}

void Group::createCdr(Call& call) {
  // A call that never got a start time, a listening call and a hidden call leave no record.
  if (call.cdr.started.isZero() || call.spy || call.hidden) return;
  // The parties are read at the end of the call, so after a change of party the record shows the
  // last ones.
  call.cdr.from = Caller{call.caller->number, call.caller->extension};
  call.cdr.to = Caller{call.callee->number, call.callee->extension};
  call.cdr.callFlow = call.flow.empty() ? queue : call.flow;
  cdr.push_back(call.cdr);
}

bool Group::addOutsideLineRecord(const Channel& channel, const Time& now) {
  if (!channel.provider || channel.hadCall() || !cdr.empty()) return false;
  CDR record;
  record.id = channel.groupId;
  record.from.number = channel.number;
  if (channel.vars) {
    if (auto did = channel.vars->find(pbx::kVarFromDid); did != channel.vars->end()) record.to.number = did->second;
  }
  // Equal start and finish give the record a duration of zero.
  record.started = now;
  record.finished = now;
  record.status = std::string(kStatusNoAnswer);
  cdr.push_back(std::move(record));
  provider = extractProviderName(channel.name);
  return true;
}

// Call detection

void Group::detectNewCall(const ChannelRef& caller) {
  // Creating calls never changes relations, but hooks run on the way; walk
  // a stable copy.
  const auto snapshot = relations;
  for (const Relation& r : snapshot) {
    if (r.left->local) continue;  // a Local channel leads to no call by itself
    // One relation can fork into several far ends, and each is paired with the left channel.
    for (const ChannelRef& tail : findTails(r.right)) {
      ChannelRef callee = tail;
      if (tail->local) {
        // A chain that still ends in a Local channel counts only until the group has its first
        // visible call; the relation's right side then stands in as callee, and detectUpdating can
        // replace it if it is Local itself.
        if (!allowLocal || caller->fake || caller->local) continue;
        callee = r.right;
      }
      detectUnparking(r.left, callee);
      detectUpdating(r.left, callee);
      ChannelRef from = r.left;
      ChannelRef to = callee;
      // Only a weak relation may be turned around; a strong one already tells who dialled.
      if (!r.strong) std::tie(from, to) = directionForecast(r.left, callee);
      auto call = findCall(*from, *to);
      if (!call && !from->isHungUp() && !to->isHungUp()) {
        call = createCall(from, to);
        from->setCall(call);
        to->setCall(call);
      }
      // Either channel may point to another call by now, so a held call is made current for both
      // again.
      if (call && call->state == call_state::kOnHold) {
        from->setCall(call);
        to->setCall(call);
      }
    }
  }
}

// For A -> B, B -> C and B -> D the result from A is C and D. A channel without relations is its
// own tail, while a pure loop such as A -> B -> A has none.
std::vector<ChannelRef> Group::findTails(const ChannelRef& start) const {
  std::vector<ChannelRef> tails;
  std::unordered_set<const Channel*> visited;
  // Depth first in map order, like the recursive definition, without
  // recursion: a stack of (channel, next edge) frames.
  struct Frame {
    const Channel* channel;
    std::map<std::string, ChannelRef, std::less<>>::const_iterator next;
  };
  visited.insert(start.get());
  if (start->relations.empty()) return {start};
  std::vector<Frame> stack{{start.get(), start->relations.begin()}};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.channel->relations.end()) {
      stack.pop_back();
      continue;
    }
    const ChannelRef& child = frame.next->second;
    // Advance before pushing: push_back may reallocate the stack and leave the frame reference
    // dangling.
    ++frame.next;
    if (!child || !visited.insert(child.get()).second) continue;
    if (child->relations.empty()) {
      tails.push_back(child);
    } else {
      stack.push_back({child.get(), child->relations.begin()});
    }
  }
  return tails;
}

void Group::detectUnparking(const ChannelRef& caller, const ChannelRef& callee) {
  if (caller->fake || callee->fake) return;
  const auto snapshot = calls;
  for (const auto& call : snapshot) {
    if (!call->parked) continue;
    bool changed = false;
    if (call->caller.get() == caller.get()) {
      call->setCallee(callee);
      changed = true;
    }
    if (call->caller.get() == callee.get()) {
      call->setCaller(caller);
      changed = true;
    }
    if (!changed) continue;
    call->hold = false;
    call->parked = false;
    call->Update();
  }
}

// A call first made to a Local channel gets the real telephone as callee once the chain reaches
// it, keeping the same call object.
void Group::detectUpdating(const ChannelRef& caller, const ChannelRef& callee) {
  if (caller->fake || callee->fake || callee->local) return;
  const auto snapshot = calls;
  for (const auto& call : snapshot) {
    if (call->caller.get() != caller.get() || !call->callee->local) continue;
    call->setCallee(callee);
    if (call->cdr.record.empty()) call->cdr.record = callee->record;
    call->Update();
    callee->setCall(call);
  }
}

// The first record between the same two short numbers decides. With caller 101 and callee 202, a
// record from 202 to 101 gives the link 202101, which matches backward, so the pair is returned
// swapped; without a match the given order stands.
std::pair<ChannelRef, ChannelRef> Group::directionForecast(const ChannelRef& caller, const ChannelRef& callee) const {
  const std::string callerShort = caller->ShortNumber();
  const std::string calleeShort = callee->ShortNumber();
  const std::string forward = callerShort + calleeShort;
  const std::string backward = calleeShort + callerShort;
  for (const CDR& record : cdr) {
    const std::string from = extractShortNumber(record.from.number);
    const std::string link = from + extractShortNumber(record.to.number);
    if (link != forward && link != backward) continue;
    if (from == callerShort) return {caller, callee};
    return {callee, caller};
  }
  return {caller, callee};
}

std::shared_ptr<Call> Group::findCall(const Channel& caller, const Channel& callee) const {
  for (const auto& call : calls) {
    if (IsCallLabel(call->label, caller, callee) || IsCallLabel(call->label, callee, caller)) return call;
  }
  return nullptr;
}

std::shared_ptr<Call> Group::createCall(const ChannelRef& caller, const ChannelRef& callee) {
  std::unique_lock lock(mu);
  // A running counter, not the size of the list, keeps the id of an ended call from being given
  // out again.
  ++callsCounter;
  auto call = Call::NewCall(id + "-" + std::to_string(callsCounter), caller, callee);
  call->groupId = id;
  call->queue = queue;
  if (caller->spy) call->spy = true;
  if (caller->provider) call->did = did;
  if (caller->canIntercept) call->hidden = true;
  // Must precede the push below, so that the new call is not compared with itself here or in the
  // search for an earlier leg.
  setCallFlow(*call);
  for (const auto& earlier : calls) {
    if (earlier->state != call_state::kNone && earlier->state != call_state::kCalling) continue;
    if (earlier->caller->number != caller->number || earlier->callee->number != callee->number) continue;
    // Another device of the same extension ringing for the same call.
    call->original = earlier;
    call->cdr.id = earlier->id;
    ++multi[earlier->callee->extension];
    break;
  }
  // The exchange empties the channel's field so that its next call does not take the same
  // recording; if both channels have one, the callee's wins.
  if (!caller->record.empty()) call->cdr.record = std::exchange(caller->record, {});
  if (!callee->record.empty()) call->cdr.record = std::exchange(callee->record, {});
  calls.push_back(call);
  if (onNewCall) onNewCall(*call);
  if (!call->hidden) allowLocal = false;
  call->Update();
  return call;
}

void Group::setCallFlow(Call& call) {
  // The flow left by a blind transfer is not applied to the very call it names.
  if (!flow.empty() && flow.find(call.id) == std::string::npos) call.flow = flow;
  for (const auto& other : calls) {
    // A call on hold overrides that flow: with a held call whose record id is G-1, the new call
    // gets "transfer;G-1".
    if (other->state == call_state::kOnHold) {
      call.flow = "transfer;" + other->cdr.id;
      break;
    }
  }
}

}  // namespace callvane::tracking
