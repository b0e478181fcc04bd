#include "tracking/channel.h"

#include <charconv>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "tracking/call.h"
#include "tracking/pbx_names.h"

namespace callvane::tracking {

namespace {
thread_local CycleCollector* currentCollector = nullptr;
}  // namespace

std::atomic<long> Channel::live_{0};

namespace {
// from_chars takes a leading "-" but not a "+"; accept one sign of either kind.
std::string_view dropPlus(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  return text;
}
}  // namespace

std::optional<ChannelState> parseChannelState(std::string_view text) {
  text = dropPlus(text);
  std::int8_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return static_cast<ChannelState>(value);
}

// ChannelRef

ChannelRef& ChannelRef::operator=(const ChannelRef& other) {
  if (get() != other.get()) noteDrop();
  std::shared_ptr<Channel>::operator=(other);
  return *this;
}

ChannelRef& ChannelRef::operator=(ChannelRef&& other) noexcept {
  if (this != &other && get() != other.get()) noteDrop();
  std::shared_ptr<Channel>::operator=(std::move(static_cast<std::shared_ptr<Channel>&>(other)));
  return *this;
}

ChannelRef& ChannelRef::operator=(std::shared_ptr<Channel> other) {
  if (get() != other.get()) noteDrop();
  std::shared_ptr<Channel>::operator=(std::move(other));
  return *this;
}

ChannelRef& ChannelRef::operator=(std::nullptr_t) {
  reset();
  return *this;
}

void ChannelRef::reset() {
  noteDrop();
  std::shared_ptr<Channel>::reset();
}

void ChannelRef::noteDrop() noexcept {
  // Only a channel that survives the drop can be left inside a loop that
  // nothing else reaches.
  Channel* channel = get();
  if (channel == nullptr || use_count() <= 1) return;
  if (currentCollector == nullptr) {
    // Another thread (a command letting go of a record) may not look at the
    // channel's edges; the model's collector examines it later.
    CycleCollector::post(*this);
  } else if (!channel->relations.empty()) {
    CycleCollector::note(*this);  // no edges, no loop
  }
}

// CycleCollector

CycleCollector::Scope::Scope(CycleCollector& collector) : previous_(currentCollector) { currentCollector = &collector; }

CycleCollector::Scope::~Scope() { currentCollector = previous_; }

CycleCollector::~CycleCollector() {
  // Records freed after this point must not report to a collector that is gone.
  if (currentCollector == this) currentCollector = nullptr;
}

void CycleCollector::note(const std::shared_ptr<Channel>& channel) {
  if (currentCollector != nullptr) currentCollector->add(channel);
}

void CycleCollector::add(const std::shared_ptr<Channel>& channel) {
  if (collecting_ || channel->collectPending_) return;
  channel->collectPending_ = true;
  candidates_.push_back(channel);
}

void CycleCollector::adopt(Channel& channel) const { channel.inbox_ = inbox_; }

void CycleCollector::post(const std::shared_ptr<Channel>& channel) {
  auto inbox = channel->inbox_.lock();
  if (!inbox) return;  // never in a model, or the model is gone
  std::lock_guard lock(inbox->mu);
  inbox->drops.push_back(channel);
  inbox->posted.store(true, std::memory_order_release);
}

void CycleCollector::collect() {
  if (inbox_->posted.load(std::memory_order_acquire)) {
    std::lock_guard lock(inbox_->mu);
    posted_.swap(inbox_->drops);
    inbox_->posted.store(false, std::memory_order_relaxed);
  }
  for (auto& weak : posted_) {
    if (auto channel = weak.lock()) add(channel);
  }
  posted_.clear();
  // Freeing a channel below may report the channels it referred to: they
  // are examined in the next round. The two lists keep their room.
  while (!candidates_.empty()) {
    batch_.swap(candidates_);
    for (auto& weak : batch_) {
      auto root = weak.lock();
      if (!root) continue;
      root->collectPending_ = false;
      if (!root->relations.empty()) examine(root);
    }
    batch_.clear();
  }
}

void CycleCollector::examine(const std::shared_ptr<Channel>& root) {
  // Trial deletion: count the references each channel gets from the
  // relation maps of the channels reachable from the root. A channel with
  // more owners than that is held from outside (the model, a call, a
  // relation, a command in flight) and keeps everything it reaches alive.
  // order_[i] is the channel of nodes_[i]; a channel notes its own index
  // while it is examined, so no map is needed.
  order_.clear();
  nodes_.clear();
  auto visit = [&](Channel* channel, long owners) {
    if (channel->examineIndex_ != kNotExamined) return &nodes_[channel->examineIndex_];
    channel->examineIndex_ = order_.size();
    order_.push_back(channel);
    nodes_.push_back({0, owners, false});
    return &nodes_.back();
  };
  visit(root.get(), root.use_count() - 1);  // minus our own lock
  for (std::size_t i = 0; i < order_.size(); ++i) {
    for (auto& [name, ref] : order_[i]->relations) {
      if (!ref) continue;
      ++visit(ref.get(), ref.use_count())->inside;
    }
  }
  reached_.clear();
  for (std::size_t i = 0; i < order_.size(); ++i) {
    if (nodes_[i].owners > nodes_[i].inside) {
      nodes_[i].live = true;
      reached_.push_back(order_[i]);
    }
  }
  while (!reached_.empty()) {
    Channel* channel = reached_.back();
    reached_.pop_back();
    for (auto& [name, ref] : channel->relations) {
      if (!ref) continue;
      Node& node = nodes_[ref->examineIndex_];
      if (!node.live) {
        node.live = true;
        reached_.push_back(ref.get());
      }
    }
  }
  // Unreachable: move the edges out first and destroy them afterwards, so
  // no channel is freed while the loop above still points at it.
  std::vector<std::map<std::string, ChannelRef, std::less<>>> doomed;
  for (std::size_t i = 0; i < order_.size(); ++i) {
    order_[i]->examineIndex_ = kNotExamined;
    if (!nodes_[i].live) doomed.push_back(std::exchange(order_[i]->relations, {}));
  }
  if (doomed.empty()) return;
  collecting_ = true;
  doomed.clear();
  collecting_ = false;
}

// Channel

Channel::Channel() : vars(std::make_shared<StringMap>()) { live_.fetch_add(1, std::memory_order_relaxed); }

Channel::~Channel() { live_.fetch_sub(1, std::memory_order_relaxed); }

std::shared_ptr<Channel> Channel::NewChannel(std::string_view name, std::string_view id) {
  auto channel = std::make_shared<Channel>();
  channel->name = name;
  channel->id = id;
  channel->local = name.starts_with(pbx::kLocalPrefix);
  if (channel->local) {
    channel->extension = std::string(pbx::kAppExtension);
  } else {
    channel->extension = extractExtensionFromName(name);
    channel->provider = name.find(pbx::kProviderMarker) != std::string_view::npos || channel->extension.empty();
  }
  return channel;
}

std::shared_ptr<Channel> Channel::NewPlaceholder(const std::string& suffix) {
  auto channel = NewChannel(std::string(pbx::kPlaceholderPrefix) + suffix, "");
  channel->fake = true;
  channel->extension = std::string(pbx::kAppExtension);
  return channel;
}

void Channel::setNumber(std::string value) {
  std::lock_guard lock(identityMu_);
  number = std::move(value);
}

Channel::Identity Channel::identity() const {
  std::lock_guard lock(identityMu_);
  return Identity{number, extension, provider, fake};
}

void Channel::completeClassification(const std::string& callerIdNum) {
  number = local ? extractLocalNumber(name) : callerIdNum;
  if (!local && !provider && number.size() > 5) provider = true;
  if (provider) extension.clear();
}

std::string Channel::SiblingName() const {
  const auto first = name.find(';');
  if (first == std::string::npos || name.find(';', first + 1) != std::string::npos) return name;
  const std::string_view head = std::string_view(name).substr(0, first);
  const std::string_view tail = std::string_view(name).substr(first + 1);
  return std::string(head) + (tail == "1" ? ";2" : ";1");
}

std::string Channel::ShortNumber() const { return extractShortNumber(number); }

std::shared_ptr<Channel> Channel::DeepRelation() {
  std::unordered_set<const Channel*> visited;
  // Depth-first, each channel expanded once; the result of a branch is kept
  // only if it is neither Local nor a placeholder.
  struct Walk {
    std::unordered_set<const Channel*>& visited;
    std::shared_ptr<Channel> operator()(const std::shared_ptr<Channel>& self) {
      visited.insert(self.get());
      for (auto& [name, next] : self->relations) {
        if (next && !next->local && !next->fake && !next->isHungUp()) return next;
      }
      for (auto& [name, next] : self->relations) {
        if (!next || visited.count(next.get()) != 0) continue;
        auto found = (*this)(next);
        if (!found->local && !found->fake) return found;
      }
      return self;
    }
  };
  return Walk{visited}(shared_from_this());
}

void Channel::setCall(std::shared_ptr<Call> call) {
  if (call) hadCall_ = true;
  if (attached_) call_ = std::move(call);
}

void Channel::detach() {
  attached_ = false;
  call_.reset();
}

// Name functions

bool isDecimalInteger(std::string_view text) {
  text = dropPlus(text);
  if (text.empty()) return false;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

std::string extractExtensionFromName(std::string_view name) {
  const auto slash = name.find('/');
  const auto dash = name.find('-');
  if (slash == std::string_view::npos || dash == std::string_view::npos || dash < slash) return "";
  const std::string_view technology = name.substr(0, slash);
  if (technology == pbx::kLocalTechnology) return "";
  const std::string_view number = name.substr(slash + 1, dash - slash - 1);
  if (!isDecimalInteger(number)) return "";
  return std::string(technology) + "/" + std::string(number);
}

std::string extractLocalNumber(std::string_view name) {
  const auto slash = name.find('/');
  const auto at = name.find('@');
  if (slash == std::string_view::npos || at == std::string_view::npos || at < slash) return "";
  const std::string_view number = name.substr(slash + 1, at - slash - 1);
  return isDecimalInteger(number) ? std::string(number) : "";
}

std::string extractProviderName(std::string_view name) {
  const auto slash = name.find('/');
  const auto dash = name.rfind('-');
  if (slash == std::string_view::npos || dash == std::string_view::npos || dash < slash) return "";
  return std::string(name.substr(slash + 1, dash - slash - 1));
}

std::string extractShortNumber(std::string_view number) {
  return std::string(number.size() > 10 ? number.substr(number.size() - 10) : number);
}

}  // namespace callvane::tracking
