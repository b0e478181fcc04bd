// Group: everything the PBX does under one Linkedid — the relations between
// the channels that dialled or were bridged with each other, the calls
// derived from them, the detail records of the calls that ended and the
// facts of the whole conversation (dialled line, trunk, queue, transfer).
//
// A Relation is a directed edge of the relation graph, left leads to right.
// After each new relation the group re-derives its calls (call detection);
// detection walks only this group's relations and the channels reachable
// from them, so its cost follows the size of the group, never the model.
//
// Ownership: the model's `groups` map owns a group; a group owns its calls
// and relations (and through them their channels). Nothing refers back to a
// group, so removing it from the model frees it once the last in-flight user
// lets go.
//
// Thread use: every operation runs on the processor's event thread, except
// FindCall and callCount, which any thread may call. `mu` is taken for
// writing wherever `calls` changes (call creation, hang-up, merge) and for
// reading by FindCall; the `onNewCall` and call-state hooks run while call
// creation and hang-up hold it, so they must not take it again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/time.h"
#include "tracking/call.h"
#include "tracking/channel.h"

namespace callvane::tracking {

struct Relation {
  Relation(std::string label, ChannelRef left, ChannelRef right, bool strong);
  Relation(const Relation& other);
  Relation(Relation&& other) noexcept;
  Relation& operator=(const Relation&) = default;
  Relation& operator=(Relation&&) noexcept = default;
  ~Relation();

  static long liveCount() { return live_.load(std::memory_order_relaxed); }

  std::string label;    // CallLabel(left, right)
  ChannelRef left;      // the side that dialled or leads
  ChannelRef right;     // the side that was dialled
  bool strong = false;  // the direction is known; a weak one is oriented by detection

 private:
  static std::atomic<long> live_;
};

class Group {
 public:
  explicit Group(std::string id);
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Relations.
  void AddRelation(const ChannelRef& left, const ChannelRef& right, bool strong);
  void RemoveRelation(const Channel& left, const Channel& right);
  void removeChannelRelations(const Channel& channel);
  void makeRelationsStrong(const Relation& strongRelation);

  // Calls.
  void Update();
  // Any thread: the call with this id, or whose original has it.
  std::shared_ptr<Call> FindCall(std::string_view id) const;
  // Any thread: the number of calls the group holds.
  std::size_t callCount() const;
  void QueueJoin(const std::string& number, const std::string& queue);
  std::shared_ptr<Call> getConnected() const;
  std::shared_ptr<Call> findCallWithFakeChannel(const Channel& fake) const;

  // Detail records. Hangup is called after the channel was marked hung up.
  void Hangup(const ChannelRef& channel, const std::string& cause);
  void createCdr(Call& call);
  // The record of an outside call that reached nobody: added when `channel`
  // is a provider channel that never had a call and the group has no record
  // yet. Returns whether it was added.
  bool addOutsideLineRecord(const Channel& channel, const Time& now);
  // No calls and no relations left: the hang-up handler finishes the group.
  bool finished() const { return calls.empty() && relations.empty(); }

  // Call detection.
  void detectNewCall(const ChannelRef& caller);
  // The channels at the far ends of the chains from `c`; each channel is
  // expanded at most once, so loops in the graph end the walk.
  std::vector<ChannelRef> findTails(const ChannelRef& c) const;
  void detectUnparking(const ChannelRef& caller, const ChannelRef& callee);
  void detectUpdating(const ChannelRef& caller, const ChannelRef& callee);
  std::pair<ChannelRef, ChannelRef> directionForecast(const ChannelRef& caller, const ChannelRef& callee) const;
  std::shared_ptr<Call> findCall(const Channel& caller, const Channel& callee) const;
  std::shared_ptr<Call> createCall(const ChannelRef& caller, const ChannelRef& callee);
  void setCallFlow(Call& call);

  static long liveCount() { return live_.load(std::memory_order_relaxed); }

  std::string id;
  std::vector<std::shared_ptr<Call>> calls;      // writes under mu (see above)
  std::unordered_map<std::string, int> multi;    // callee extension -> parallel legs beyond the first
  std::unordered_set<std::string> multiCalling;  // callee extensions that already rang the CRM
  std::int64_t callsCounter = 0;
  std::vector<Relation> relations;
  std::string queue;
  std::string flow;  // "transfer;<call id>" after a blind transfer
  Time dieAfter;     // fixed before the group is added to the model
  bool frozen = false;
  std::vector<CDR> cdr;
  std::string did;
  std::string provider;
  bool isConf = false;
  std::string room;
  std::string confOrganizer;
  bool allowLocal = true;
  std::function<void(Call&)> onNewCall;
  // Ids of the groups merged into this one: the channels of those Linkedids
  // now lead here (one step, as getGroup translates them).
  std::vector<std::string> merged;
  mutable std::shared_mutex mu;

 private:
  void removeRelationAt(std::size_t index);
  static std::atomic<long> live_;
};

}  // namespace callvane::tracking
