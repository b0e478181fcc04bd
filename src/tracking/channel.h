// Channel: one PBX channel as the call model sees it (a telephone leg, a
// trunk leg, one half of a Local pair) or a placeholder the model makes up.
// Channels are the nodes of the relation graph from which calls are derived.
//
// Ownership. Records refer to channels through ChannelRef, a shared owning
// reference; a channel lives while the model's `channels` map, a relation, a
// call, a bridge or another channel's `relations` holds it. Two kinds of
// cycle are possible and are broken as follows:
//  - channel <-> call (`call` here, `caller`/`callee`/`holder` there): a
//    channel holds its current call only while it is attached to the model
//    (stored in `channels`). Nothing reads the current call of a channel that
//    has left the model or of a placeholder, so detaching drops the link and
//    `hadCall()` keeps the one fact still asked for.
//  - channel -> channel through `relations` (the graph may loop, for instance
//    when two linked ids bridge the same two channels in both directions):
//    every ChannelRef that is dropped while its channel lives on reports that
//    channel to the CycleCollector of the calling thread (or, on a thread
//    without one, such as a command's, to the inbox of the collector of the
//    model the channel was in); the collector, run after each event, frees
//    loops that nothing outside them refers to.
//
// Thread use: the processor's event thread changes channels and reads them
// without a lock. `name` and `id` never change after creation, so any thread
// holding a channel may read them. Command threads also need a party's
// number and extension: the event thread changes `number` after a channel
// is shared only through setNumber, and other threads read those fields
// only through identity(). Every other field belongs to the event thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace callvane::tracking {

struct Call;
struct Channel;

// The AMI ChannelState number as received, plus the model's own "hung up".
using ChannelState = std::uint8_t;
namespace channel_state {
inline constexpr ChannelState kDown = 0;
inline constexpr ChannelState kRing = 4;
inline constexpr ChannelState kRinging = 5;
inline constexpr ChannelState kUp = 6;
inline constexpr ChannelState kHungUp = 16;
}  // namespace channel_state

// Parses a ChannelState header: a decimal number that fits a signed 8-bit integer.
std::optional<ChannelState> parseChannelState(std::string_view text);

// Which side of a DialBegin a channel was; orients bridge relations.
using ChannelRole = std::uint8_t;
namespace channel_role {
inline constexpr ChannelRole kNone = 0;
inline constexpr ChannelRole kDialling = 1;
inline constexpr ChannelRole kDialled = 2;
}  // namespace channel_role

// An owning reference to a channel held by a model record. It behaves as a
// std::shared_ptr<Channel>; dropping it (destruction, reassignment, reset)
// while the channel stays alive reports the channel to the thread's current
// CycleCollector, or else to the collector of the model it was in.
class ChannelRef : public std::shared_ptr<Channel> {
 public:
  ChannelRef() = default;
  ChannelRef(std::nullptr_t) {}  // NOLINT: implicit like shared_ptr
  ChannelRef(std::shared_ptr<Channel> channel) : std::shared_ptr<Channel>(std::move(channel)) {}  // NOLINT
  ChannelRef(const ChannelRef&) = default;
  ChannelRef(ChannelRef&&) noexcept = default;
  ~ChannelRef() { noteDrop(); }

  ChannelRef& operator=(const ChannelRef& other);
  ChannelRef& operator=(ChannelRef&& other) noexcept;
  ChannelRef& operator=(std::shared_ptr<Channel> other);
  ChannelRef& operator=(std::nullptr_t);
  void reset();

 private:
  void noteDrop() noexcept;
};

// Frees loops of channels that only refer to each other through their
// `relations` maps. A collector is made current for a thread with Scope; the
// processor does that around each event and then calls collect(). Cost is
// proportional to the channels reachable from the reported ones, never to
// the size of the model.
class CycleCollector {
 public:
  class Scope {
   public:
    explicit Scope(CycleCollector& collector);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CycleCollector* previous_;
  };

  CycleCollector() = default;
  ~CycleCollector();
  CycleCollector(const CycleCollector&) = delete;
  CycleCollector& operator=(const CycleCollector&) = delete;

  // Examines every reported channel still alive; frees the unreachable loops.
  void collect();
  // Lets threads without a collector report drops of this channel here.
  void adopt(Channel& channel) const;
  std::size_t pending() const { return candidates_.size(); }

  // Reports a channel that lost a reference; a no-op without a current collector.
  static void note(const std::shared_ptr<Channel>& channel);

 private:
  void examine(const std::shared_ptr<Channel>& root);

  // Scratch of collect and examine, kept between events so that looking at
  // a few channels after each event allocates nothing.
  struct Node {
    long inside = 0;  // references from the relation maps examined
    long owners = 0;  // all references
    bool live = false;
  };
  static constexpr std::size_t kNotExamined = static_cast<std::size_t>(-1);
  std::vector<std::weak_ptr<Channel>> posted_;
  std::vector<std::weak_ptr<Channel>> batch_;
  std::vector<Channel*> order_;
  std::vector<Node> nodes_;
  std::vector<Channel*> reached_;  // live channels whose relations are still to follow

  friend class ChannelRef;
  friend struct Channel;
  // Drops reported from other threads, taken in by the next collect().
  struct Inbox {
    std::mutex mu;
    std::vector<std::weak_ptr<Channel>> drops;  // guarded by mu
    // Whether drops may hold any: set under mu with each post, cleared when
    // collect() takes them, so collect() (after every event) takes the lock
    // only when something was posted. A post it misses is taken after the
    // next event.
    std::atomic<bool> posted{false};
  };
  static void post(const std::shared_ptr<Channel>& channel);
  void add(const std::shared_ptr<Channel>& channel);

  std::vector<std::weak_ptr<Channel>> candidates_;
  bool collecting_ = false;
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
};

struct Channel : std::enable_shared_from_this<Channel> {
  Channel();
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Classifies a channel by its name; every other field starts empty.
  static std::shared_ptr<Channel> NewChannel(std::string_view name, std::string_view id);
  // A placeholder "fake/<suffix>": fake, provider, extension "@app", no id.
  static std::shared_ptr<Channel> NewPlaceholder(const std::string& suffix);

  // What a Newchannel event adds to the classification by name: the number
  // (a Local channel's own from its name), an outside line for a
  // telephone-looking name whose number is longer than 5 bytes, and no
  // extension for outside lines.
  void completeClassification(const std::string& callerIdNum);

  // Replaces `number` on a channel other threads may already hold (event thread).
  void setNumber(std::string value);
  // A consistent copy of what commands read of a party (any thread).
  struct Identity {
    std::string number;
    std::string extension;
    bool provider = false;
    bool fake = false;
  };
  Identity identity() const;

  // The other half of a Local pair (X;1 <-> X;2, X;other -> X;1), else the own name.
  std::string SiblingName() const;
  std::string ShortNumber() const;
  // The telephone-like channel this one leads to; never revisits a channel.
  std::shared_ptr<Channel> DeepRelation();

  // The current call (see the ownership note above): what was last set while
  // the channel was attached to the model; none once it has left the model.
  const std::shared_ptr<Call>& call() const { return call_; }
  void setCall(std::shared_ptr<Call> call);
  // Whether a call was ever set, attached or not ("never had a call").
  bool hadCall() const { return hadCall_; }
  bool attached() const { return attached_; }

  bool isHungUp() const { return state == channel_state::kHungUp; }

  // Live Channel records in the process; for leak tests.
  static long liveCount() { return live_.load(std::memory_order_relaxed); }

  std::string name;     // as the PBX gives it; key of the model's `channels`
  std::string id;       // Uniqueid; empty for placeholders
  std::string groupId;  // Linkedid; empty for placeholders
  bool local = false;
  bool provider = false;  // an outside line (trunk) or a placeholder
  // Outgoing edges of the relation graph, by the target's name.
  std::map<std::string, ChannelRef, std::less<>> relations;
  std::string number;
  std::string extension;  // technology "/" number, "@app" for Local and placeholders
  ChannelState state = channel_state::kDown;
  ChannelRole role = channel_role::kNone;
  // Channel variables already read or set; shared with an originate's placeholder.
  std::shared_ptr<StringMap> vars;
  std::shared_ptr<Call> spy;  // first leg of a listening originate: the call listened to
  bool fake = false;
  bool canIntercept = false;
  std::string record;  // recording names announced before the channel had a call, ";" separated

 private:
  friend class Model;
  friend class CycleCollector;
  void attach() { attached_ = true; }
  void detach();

  std::shared_ptr<Call> call_;
  bool hadCall_ = false;
  bool attached_ = false;
  bool collectPending_ = false;                              // already among the collector's candidates
  std::size_t examineIndex_ = CycleCollector::kNotExamined;  // its node while a collector examines it
  mutable std::mutex identityMu_;                            // held while `number` is replaced or identity() copies
  // Set once, when the channel enters a model, before other threads can reach it.
  std::weak_ptr<CycleCollector::Inbox> inbox_;
  static std::atomic<long> live_;
};

// Name functions; a name that does not fit the grammar yields "".
// PJSIP/101-0a1b -> PJSIP/101 (not for Local channels).
std::string extractExtensionFromName(std::string_view name);
// Local/204@internal-0c2d;1 -> 204.
std::string extractLocalNumber(std::string_view name);
// PJSIP/city-line-0e2f -> city-line.
std::string extractProviderName(std::string_view name);
// The last 10 bytes of a longer number, so numbers that differ only by a prefix compare equal.
std::string extractShortNumber(std::string_view number);
// An optional sign and decimal digits within the 64-bit range.
bool isDecimalInteger(std::string_view text);

}  // namespace callvane::tracking
