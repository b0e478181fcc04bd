// Call: one conversation leg between a calling and a called channel, the
// unit the CRM is told about, with the detail record it carries.
//
// A call's state is derived from its two channels' PBX states by Update();
// every accepted change is reported through `onNewState`, which the
// processor installs. Calls are created by call detection inside a group
// (tracking/group.h) and owned by whatever refers to them: the group's call
// list, the model's parking map, a channel attached to the model, a later
// parallel leg (`original`), a command in flight.
//
// Thread use: changed only on the processor's event thread, which reads
// every field without a lock. Other threads (commands that found the call
// through Model::FindCall) may read `id`, `groupId` and `original`, which
// never change after creation, and the parties through parties(); the event
// thread re-points parties with setCaller/setCallee/setHolder so that such
// a reader never sees a reference half written.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/time.h"
#include "tracking/channel.h"

namespace callvane::tracking {

using CallState = std::uint8_t;
namespace call_state {
inline constexpr CallState kNone = 0;  // reports nothing until it leaves 0
inline constexpr CallState kCalling = 1;
inline constexpr CallState kConnected = 2;
inline constexpr CallState kOnHold = 3;
inline constexpr CallState kFinished = 4;
}  // namespace call_state

// Detail-record statuses.
inline constexpr std::string_view kStatusAnswer = "ANSWER";
inline constexpr std::string_view kStatusNoAnswer = "NOANSWER";
inline constexpr std::string_view kStatusBusy = "BUSY";
inline constexpr std::string_view kStatusCancel = "CANCEL";

struct Caller {
  std::string number;
  std::string extension;
  bool operator==(const Caller&) const = default;
};

// A call's detail record. Times are event-clock instants (unset when never
// stamped); `duration` and `conversation` are whole seconds, each interval
// measured in nanoseconds and cut toward zero.
struct CDR {
  std::string id;  // the call id; a parallel leg's is its original's
  Caller from;
  Caller to;
  Time started;
  Time answered;
  Time lastAnswer;
  Time finished;
  std::int64_t duration = 0;
  std::int64_t conversation = 0;
  std::string status;
  std::string finishCause;
  std::string callFlow;
  std::string record;  // recording names, ";" separated
};

// "<caller name> : <callee name>": the label of a call and of a relation.
std::string CallLabel(const Channel& caller, const Channel& callee);
// Whether `label` is CallLabel(caller, callee), without building it.
bool IsCallLabel(std::string_view label, const Channel& caller, const Channel& callee);

struct Call : std::enable_shared_from_this<Call> {
  Call();
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  static std::shared_ptr<Call> NewCall(const std::string& id, ChannelRef caller, ChannelRef callee);

  // Recomputes the state from the channels and reports an accepted change.
  void Update();
  void RefreshLabel();
  // "Calling", "Connected", "OnHold", "Finished", else "Unknown".
  std::string_view StringState() const;
  // "Joining", "Joined", "Leave", else "Unknown" (OnHold included).
  std::string_view SpyState() const;
  // Re-points the call to a new callee; a placeholder caller gives way to the old callee.
  void TransformForCallTo(const ChannelRef& newCallee);
  // The outside leg: the caller if it is a provider channel, else the callee.
  const ChannelRef& GetProviderChannel() const;
  // The inside leg: the callee if the caller is a provider channel, else the caller.
  const ChannelRef& GetInternalChannel() const;

  // The parties as one consistent copy (any thread).
  struct Parties {
    ChannelRef caller;
    ChannelRef callee;
    ChannelRef holder;
  };
  Parties parties() const;
  // Re-point a party (event thread).
  void setCaller(ChannelRef channel);
  void setCallee(ChannelRef channel);
  void setHolder(ChannelRef channel);

  // The id commands and records use: the original's for a parallel leg.
  const std::string& publicId() const { return original ? original->id : id; }

  static long liveCount() { return live_.load(std::memory_order_relaxed); }

  std::string label;
  ChannelRef caller;
  ChannelRef callee;
  std::string subscribersString;
  std::string prevSubscribersString;
  std::string id;
  std::string groupId;
  // Written by the event thread, read by command threads (active calls).
  std::atomic<CallState> state = call_state::kNone;
  CallState prevState = call_state::kNone;
  bool hold = false;
  bool parked = false;
  ChannelRef holder;
  std::string queue;
  bool spy = false;
  bool hidden = false;
  CDR cdr;
  std::string flow;
  std::string did;
  std::shared_ptr<Call> original;
  std::function<void(Call&)> onNewState;

 private:
  mutable std::mutex partiesMu_;  // held while a party is written or copied for another thread
  static std::atomic<long> live_;
};

}  // namespace callvane::tracking
