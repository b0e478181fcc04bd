// Model: the in-memory picture of the PBX that the processor builds from AMI
// events and the command API reads to find the call a command refers to.
//
// Ownership. The model's maps are the roots: `channels` holds every live PBX
// channel, `groups` every live call group, `parking` the parked calls,
// `bridges` the channels in each bridge. Records refer to each other through
// shared owning references (see tracking/channel.h for the two cycles and how
// they are broken), so a record stays valid while any map, record or command
// in flight refers to it and is freed when the last reference goes. Channels
// enter and leave `channels` only through addChannel/removeChannel, which
// attach and detach them.
//
// Thread use. The processor's event thread is the only writer of every map
// and the only user of `channels`, `bridges` and `idMap`, which carry no
// lock. `groups`, `parking`, `hints` and `confs` are also read by other
// threads, through the operations below or, for a walk, under the read side
// of `mu` held for the whole walk. While the event thread handles an event
// (inside a Model::Writing scope) its own reads of `groups` and `parking`
// take no lock: nobody else can change them meanwhile, and its writes still
// take `mu` whole, so other readers see each change as before and never
// wait longer than one change. `mu` is not re-entrant: a thread holding
// it must not call an operation that takes it again. Lock order: a group's
// own lock may be held while `mu` is taken (the event thread does so when a
// state hook looks up a group), never the reverse; a walk of `groups` that
// needs a group's lock copies the groups first and locks them after.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/expiring_cache.h"
#include "common/json.h"
#include "common/time.h"
#include "tracking/call.h"
#include "tracking/channel.h"
#include "tracking/group.h"

namespace callvane {
// Presence of one extension and one MeetMe room; defined by the presence and
// conference modules. The model only stores them.
struct Hint;
struct Meetme;
}  // namespace callvane

namespace callvane::tracking {

// Lets `channels` be searched by a string_view without building a string.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// One bridge's members, in the order they entered.
using ChannelSet = std::vector<ChannelRef>;

class Model {
 public:
  // Dial-command user data lives 5 minutes.
  static constexpr std::chrono::minutes kPhoneDataLifetime{5};

  // Marks the calling thread as the event thread, the only writer of the
  // maps, for the scope's lifetime (one event's handling); scopes nest.
  class Writing {
   public:
    explicit Writing(const Model& model) : previous_(writing_) { writing_ = &model; }
    ~Writing() { writing_ = previous_; }
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;

   private:
    const Model* previous_;
  };

  Model();
  // Clock for the `phoneData` cache (tests move it instead of sleeping).
  explicit Model(std::function<ExpiringCache<StringMap>::Clock::time_point()> cacheClock);
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Groups (any thread).
  std::shared_ptr<Group> GetGroup(const std::string& id) const;
  // Stores under the group's id, replacing any entry; `dieAfter` must be set.
  void AddGroup(std::shared_ptr<Group> group);
  void DeleteGroup(const std::string& id);

  // Parked calls (any thread).
  std::shared_ptr<Call> GetParkedCall(const std::string& slot) const;
  void AddParkedCall(const std::string& slot, std::shared_ptr<Call> call);
  void DeleteParkedCall(const std::string& slot);

  // Hints and conferences (any thread). Adding needs the full type; the
  // templates are instantiated where Hint and Meetme are complete.
  std::shared_ptr<Hint> GetHint(const std::string& name) const;
  template <typename H>
  void AddHint(std::shared_ptr<H> hint) {
    std::unique_lock lock(mu);
    std::string name = hint->name;
    hints.insert_or_assign(std::move(name), std::shared_ptr<Hint>(std::move(hint)));
  }
  // Runs a hint's status update while the write lock is held; `update` must
  // not call back into the model.
  void UpdateHintStatus(const std::function<void()>& update);
  std::shared_ptr<Meetme> GetConf(const std::string& room) const;
  template <typename M>
  void AddConf(std::shared_ptr<M> conf) {
    std::unique_lock lock(mu);
    std::string room = conf->room;
    confs.insert_or_assign(std::move(room), std::shared_ptr<Meetme>(std::move(conf)));
  }
  void DeleteConf(const std::string& room);

  // Searches (any thread).
  // A call by id: the group is the text before the id's last "-" (not
  // translated through idMap); within it the call or a parallel leg's original.
  std::shared_ptr<Call> FindCall(const std::string& id) const;
  // The slot of a parked call by the call's own id.
  std::optional<std::string> FindParkedCall(const std::string& id) const;
  // Calls held by all groups, whatever their state.
  std::size_t ActiveCalls() const;
  std::size_t GroupCount() const;
  // The channels of `channels` as the event thread last left them.
  std::size_t ChannelCount() const { return channelCount_.load(std::memory_order_relaxed); }

  // Channels (event thread).
  std::shared_ptr<Channel> findChannel(std::string_view name) const;
  // Stores the channel under its name, replacing (and detaching) any earlier one.
  void addChannel(std::shared_ptr<Channel> channel);
  // Removes and detaches the channel stored under `name`; returns it.
  std::shared_ptr<Channel> removeChannel(std::string_view name);
  // The channels of `channels` that carry this Linkedid (their `groupId`),
  // in no particular order. A group whose calls and relations are all gone
  // is not over while its Linkedid still has live channels: the PBX may be
  // about to dial on (the transferee of a blind transfer, once the
  // transferer hung up).
  const std::vector<const Channel*>& liveChannels(const std::string& linkedid) const;
  // Whether a live channel other than `leaving` leads to `group` (by its
  // Linkedid, or one merged into the group) and may still take part in it.
  // A channel already talking in a call of another live group (the target
  // of an attended transfer, moved into the transferee's bridge) goes on
  // there and does not count. Event thread.
  bool waitsForChannels(const Group& group, const Channel& leaving) const;

  // The id of a group whose `dieAfter` lies before `now`, the earliest
  // first; cost is logarithmic in the number of groups.
  std::optional<std::string> expiredGroup(const Time& now) const;

  // Frees channel loops left unreachable by the current event (event thread).
  CycleCollector& collector() { return collector_; }

  std::unordered_map<std::string, std::shared_ptr<Channel>, StringHash, std::equal_to<>> channels;
  std::unordered_map<std::string, std::shared_ptr<Group>> groups;  // guarded by mu
  std::unordered_map<std::string, ChannelSet, StringHash, std::equal_to<>> bridges;
  std::unordered_map<std::string, std::shared_ptr<Call>> parking;  // guarded by mu
  std::unordered_map<std::string, std::string> idMap;              // merged-away group id -> target id
  std::map<std::string, std::shared_ptr<Hint>> hints;              // guarded by mu
  std::map<std::string, std::shared_ptr<Meetme>> confs;            // guarded by mu
  mutable std::shared_mutex mu;
  ExpiringCache<StringMap> phoneData;  // dialled number -> the dial command's user data

 private:
  // The read side of `mu`, unless the calling thread is this model's writer.
  class ReadLock {
   public:
    explicit ReadLock(const Model& model) : mu_(writing_ == &model ? nullptr : &model.mu) {
      if (mu_ != nullptr) mu_->lock_shared();
    }
    ~ReadLock() {
      if (mu_ != nullptr) mu_->unlock_shared();
    }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

   private:
    std::shared_mutex* mu_;
  };

  static inline thread_local const Model* writing_ = nullptr;

  static std::int64_t expiryKey(const Time& t);
  void indexLive(const Channel& channel);
  void unindexLive(const Channel& channel);

  // The groups of `groups` by expiry, for the garbage sweep; an entry lives
  // exactly as long as its group's entry in `groups`. Guarded by mu.
  std::set<std::pair<std::int64_t, const Group*>> expiry_;
  // Linkedid -> its channels in `channels` (each entry leaves when its
  // channel leaves the map, and a Linkedid with its last channel).
  // Event thread only, like `channels`.
  std::unordered_map<std::string, std::vector<const Channel*>> byLinkedid_;
  CycleCollector collector_;
  // channels.size(), kept by addChannel and removeChannel for other threads.
  std::atomic<std::size_t> channelCount_{0};
};

}  // namespace callvane::tracking
