/*
 * Ties a call's state, label and detail record to its two channels. A new call starts with a
 * no-answer record and no state; Update() then reads the channels, decides the state and runs the
 * hook. Re-pointing a party does not itself run Update(), so listeners hear of it at the next one.
 */
#include "tracking/call.h"

#include <utility>

namespace callvane::tracking {

// Relaxed order is enough here, as the count guards no other data.
std::atomic<long> Call::live_{0};

namespace {
constexpr std::string_view kLabelSeparator = " : ";
}  // namespace

std::string CallLabel(const Channel& caller, const Channel& callee) {
  std::string label;
  label.reserve(caller.name.size() + kLabelSeparator.size() + callee.name.size());
  label += caller.name;
  label += kLabelSeparator;
  label += callee.name;
  return label;
}

// The length test comes first, so that substr cannot start past the end and the three parts cannot
// overlap: for names "A" and "B" only a label of 1 + 3 + 1 = 5 characters goes on to be compared.
bool IsCallLabel(std::string_view label, const Channel& caller, const Channel& callee) {
  const std::string_view from = caller.name;
  const std::string_view to = callee.name;
  return label.size() == from.size() + kLabelSeparator.size() + to.size() && label.starts_with(from) &&
         label.substr(from.size(), kLabelSeparator.size()) == kLabelSeparator && label.ends_with(to);
}

Call::Call() { live_.fetch_add(1, std::memory_order_relaxed); }

Call::~Call() { live_.fetch_sub(1, std::memory_order_relaxed); }

// Both channels must be non-null. The parties are set without the lock because no other thread can
// hold the call yet.
std::shared_ptr<Call> Call::NewCall(const std::string& id, ChannelRef caller, ChannelRef callee) {
  auto call = std::make_shared<Call>();
  call->caller = std::move(caller);
  call->callee = std::move(callee);
  call->id = id;
  call->RefreshLabel();
  call->cdr.id = id;
  call->cdr.from = Caller{call->caller->number, call->caller->extension};
  call->cdr.to = Caller{call->callee->number, call->callee->extension};
  call->cdr.status = std::string(kStatusNoAnswer);
  return call;
}

void Call::RefreshLabel() { label = CallLabel(*caller, *callee); }

void Call::Update() {
  using namespace channel_state;
  RefreshLabel();
  subscribersString = caller->number + ";" + caller->extension + " : " + callee->number + ";" + callee->extension;

  // Later rules override earlier ones: hang-up beats hold, and hold beats connected. With both
  // channels up and `hold` set, `next` goes to 2, then 3. If no rule matches, the state stays as
  // it was.
  CallState next = state;
  if ((caller->state == kRing || caller->state == kUp) && callee->state == kRinging) next = call_state::kCalling;
  if (caller->state == kUp && callee->state == kUp && !callee->local) {
    auto self = shared_from_this();
    caller->setCall(self);
    callee->setCall(self);
    next = call_state::kConnected;
  }
  if (caller->isHungUp() || callee->isHungUp()) {
    next = call_state::kFinished;
  } else if (hold) {
    next = call_state::kOnHold;
  }

  if (next == call_state::kNone) return;
  // A change of number or extension is reported even in the same state; `prevState` then equals
  // `state`.
  if (next == state && subscribersString == prevSubscribersString) return;
  prevState = state;
  state = next;
  prevSubscribersString = subscribersString;
  // A call that goes straight to hold is not marked answered until it reaches connected.
  if (state == call_state::kConnected && !caller->fake) cdr.status = std::string(kStatusAnswer);
  if (onNewState) {
    // The hook may replace itself; keep this one alive while it runs.
    auto hook = onNewState;
    hook(*this);
  }
}

std::string_view Call::StringState() const {
  switch (state) {
    case call_state::kCalling:
      return "Calling";
    case call_state::kConnected:
      return "Connected";
    case call_state::kOnHold:
      return "OnHold";
    case call_state::kFinished:
      return "Finished";
    default:
      return "Unknown";
  }
}

std::string_view Call::SpyState() const {
  switch (state) {
    case call_state::kCalling:
      return "Joining";
    case call_state::kConnected:
      return "Joined";
    case call_state::kFinished:
      return "Leave";
    default:
      return "Unknown";
  }
}

Call::Parties Call::parties() const {
  std::lock_guard lock(partiesMu_);
  return Parties{caller, callee, holder};
}

void Call::setCaller(ChannelRef channel) {
  std::lock_guard lock(partiesMu_);
  caller = std::move(channel);
}

void Call::setCallee(ChannelRef channel) {
  std::lock_guard lock(partiesMu_);
  callee = std::move(channel);
}

void Call::setHolder(ChannelRef channel) {
  std::lock_guard lock(partiesMu_);
  holder = std::move(channel);
}

void Call::TransformForCallTo(const ChannelRef& newCallee) {
  // Copied before setCallee() overwrites it: a placeholder caller with callee A, moved to B,
  // becomes "A : B".
  ChannelRef oldCallee = callee;
  setCallee(newCallee);
  newCallee->setCall(shared_from_this());
  if (caller->fake) setCaller(oldCallee);
  if (!newCallee->record.empty()) cdr.record = newCallee->record;
  RefreshLabel();
}

// The reference is to the field itself, so it follows a later re-pointing; copy it to keep the
// channel.
const ChannelRef& Call::GetProviderChannel() const { return caller->provider ? caller : callee; }

const ChannelRef& Call::GetInternalChannel() const { return caller->provider ? callee : caller; }

}  // namespace callvane::tracking
