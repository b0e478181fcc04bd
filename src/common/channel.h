// Channel: the one way tasks hand work to each other in callvane.
//
// A Channel<T> carries values from any number of sending threads to any
// number of receiving threads, in order. With capacity 0 it is a hand-over:
// send() returns only once a receiver has taken the value or was already
// waiting for it (and then takes it when it runs), so a producer never runs
// ahead of its consumer (the event processor relies on this).
// With capacity N a sender blocks only while N values are waiting.
//
// Closing wakes everyone: pending receives drain what is left and then
// report the end; sends on a closed channel fail. All members are
// thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "common/wait_hook.h"

namespace callvane {

// How a side that has to wait does it. By default it first checks a while
// (busy, then yielding the processor) before it sleeps: that wins a wake-up
// where the partner answers within microseconds, as in a replay's steady
// stream. Where values come one at a time with gaps between them (a live
// PBX link), the checks find nothing, burn processor time and, on a busy
// machine, give the core away to other work: such channels sleep at once.
//
// A Sleep channel also wakes its sleeping partner only after it has let go
// of the channel's lock. Woken under the lock, the partner would run at once
// on the other core, find the lock still held and sleep again until it is
// released: two wake-ups per value instead of one, and on a virtual machine
// each costs several microseconds. The price: the channel is still touched
// after the partner may have the value, so a Sleep channel must outlive
// every call on it (a member of an object whose threads are joined before it
// goes, not a one-shot reply slot).
enum class ChannelWait { SpinThenSleep, Sleep };

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0, ChannelWait wait = ChannelWait::SpinThenSleep)
      : capacity_(capacity), spin_(wait == ChannelWait::SpinThenSleep), wakeUnlocked_(wait == ChannelWait::Sleep) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until the value is buffered (capacity > 0) or taken by a receiver
  // (capacity 0). Returns false, dropping the value, if the channel is or
  // becomes closed first.
  bool send(T value) {
    std::unique_lock lock(mu_);
    const std::size_t room = capacity_ == 0 ? 1 : capacity_;
    if (!closed_ && items_.size() >= room) beforeWait(lock);
    notFull_.wait(lock, [&] { return closed_ || items_.size() < room; });
    if (closed_) return false;
    // A receiver already waiting (and not claimed by a value before ours)
    // is committed to this value: it takes it as soon as it runs.
    const bool claimed = capacity_ == 0 && waitingReceivers_ > items_.size();
    items_.push_back(std::move(value));
    count_.store(items_.size(), std::memory_order_release);
    const std::uint64_t ticket = ++sent_;
    if (wakeUnlocked_) {
      lock.unlock();
      notEmpty_.notify_one();
      if (capacity_ != 0 || claimed) return true;
      lock.lock();
    } else {
      notEmpty_.notify_one();
    }
    if (capacity_ == 0) {
      // A hand-over is complete when a receiver has taken our value or, as
      // in trySend, was already waiting for it. In the second case waiting
      // on until that receiver's thread is scheduled would add a sleep and
      // a wake-up to every value on a busy machine and change nothing: the
      // sender still cannot get further ahead, because its next send waits
      // for room until this value is out.
      if (claimed) return true;
      // Values leave in order, so "taken" means the receive count reached
      // our ticket. The partner usually answers within microseconds: spin
      // briefly before paying for a sleep and a wake-up.
      lock.unlock();
      spinUntil([&] { return received_.load(std::memory_order_acquire) >= ticket || closedFlag_.load(); });
      lock.lock();
      if (received_ < ticket && !closed_) beforeWait(lock);
      taken_.wait(lock, [&] { return received_ >= ticket || closed_; });
      return received_ >= ticket;
    }
    return true;
  }

  // Sends only if it can be done without waiting for room. For capacity 0
  // this needs a receiver already waiting; the value is then handed over.
  bool trySend(T value) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    if (capacity_ == 0) {
      if (waitingReceivers_ <= items_.size()) return false;
    } else if (items_.size() >= capacity_) {
      return false;
    }
    items_.push_back(std::move(value));
    count_.store(items_.size(), std::memory_order_release);
    ++sent_;
    if (wakeUnlocked_) lock.unlock();
    notEmpty_.notify_one();
    return true;
  }

  // Waits up to `timeout` until a send would not have to wait for room.
  // False on time-out or once the channel is closed. Meant for a channel's
  // only sender, which may then send without blocking.
  template <typename Rep, typename Period>
  bool waitForRoom(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    const std::size_t room = capacity_ == 0 ? 1 : capacity_;
    if (!closed_ && items_.size() >= room) beforeWait(lock);
    notFull_.wait_for(lock, timeout, [&] { return closed_ || items_.size() < room; });
    return !closed_ && items_.size() < room;
  }

  // Blocks for the next value; nullopt once the channel is closed and empty.
  std::optional<T> receive() {
    spinUntil([&] { return count_.load(std::memory_order_acquire) > 0 || closedFlag_.load(); });
    std::unique_lock lock(mu_);
    if (!closed_ && items_.empty()) beforeWait(lock);
    ++waitingReceivers_;
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    --waitingReceivers_;
    return take(lock);
  }

  // Like receive(), but gives up after `timeout` and returns nullopt.
  template <typename Rep, typename Period>
  std::optional<T> receiveFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    if (!closed_ && items_.empty()) beforeWait(lock);
    ++waitingReceivers_;
    notEmpty_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    --waitingReceivers_;
    return take(lock);
  }

  std::optional<T> tryReceive() {
    std::unique_lock lock(mu_);
    return take(lock);
  }

  // Idempotent. Values already buffered stay receivable.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    closedFlag_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
    taken_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  std::size_t capacity() const { return capacity_; }

 private:
  template <typename Ready>
  void spinUntil(Ready ready) const {
    if (!spin_) return;
    for (int i = 0; i < kSpins; ++i) {
      if (ready()) return;
      if (i >= kSpins / 2) std::this_thread::yield();
    }
  }

  static constexpr int kSpins = 200;

  // A wait is coming: a thread doing another's work inline hands that work
  // on first (see wait_hook.h), outside this channel's lock.
  static void beforeWait(std::unique_lock<std::mutex>& lock) {
    if (detail::currentWaitHook == nullptr) return;
    lock.unlock();
    aboutToWait();
    lock.lock();
  }

  // Takes the front value (lock held through `lock`) and wakes a sender
  // waiting for room or for its value to be taken.
  std::optional<T> take(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    count_.store(items_.size(), std::memory_order_release);
    received_.fetch_add(1, std::memory_order_release);
    if (wakeUnlocked_) lock.unlock();
    notFull_.notify_one();
    if (capacity_ == 0) taken_.notify_all();
    return value;
  }

  const std::size_t capacity_;
  const bool spin_;
  const bool wakeUnlocked_;  // see ChannelWait::Sleep
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;        // waited on by receivers
  std::condition_variable notFull_;         // waited on by senders wanting room
  std::condition_variable taken_;           // waited on by hand-over senders
  std::deque<T> items_;                     // guarded by mu_
  std::uint64_t sent_ = 0;                  // guarded by mu_
  std::atomic<std::uint64_t> received_{0};  // written under mu_, read by spinning senders
  std::atomic<std::size_t> count_{0};       // items_.size(), written under mu_, read by spinning receivers
  std::atomic<bool> closedFlag_{false};     // closed_, for spinners
  std::size_t waitingReceivers_ = 0;        // guarded by mu_
  bool closed_ = false;                     // guarded by mu_
};

// A signal that carries no value: closing it is the message.
using Signal = Channel<char>;

}  // namespace callvane
