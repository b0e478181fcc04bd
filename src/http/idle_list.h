// IdleList: the connections of one I/O thread that wait, idle, for their
// next request, oldest first.
//
// Every idle wait lasts the same time-out, so a connection joins at the back
// and the front is always the first to run out: a sweep closes from the
// front until it meets one still within its time. Going idle costs two
// pointer writes and a clock read where a timer per connection cost an
// allocation and a heap insert; one published long-poll event leaves
// thousands of connections idle at once.
//
// Intrusive (entries are the connections themselves) and single-threaded:
// used only on its I/O thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace callvane::http {

class IdleList {
 public:
  using Clock = std::chrono::steady_clock;

  // Base of whatever goes on the list. An entry must leave the list before
  // it dies (remove()).
  class Entry {
   public:
    bool idle() const { return list_ != nullptr; }

   protected:
    Entry() = default;
    ~Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    friend class IdleList;
    IdleList* list_ = nullptr;
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
    Clock::time_point since_;
  };

  explicit IdleList(Clock::duration timeout) : timeout_(timeout) {}
  IdleList(const IdleList&) = delete;
  IdleList& operator=(const IdleList&) = delete;

  Clock::duration timeout() const { return timeout_; }
  bool empty() const { return front_ == nullptr; }
  std::size_t size() const { return size_; }

  // `entry` is idle from `now` (not before the last add's `now`); one
  // already on the list starts again at the back.
  void add(Entry& entry, Clock::time_point now) {
    if (entry.list_ != nullptr) remove(entry);
    entry.list_ = this;
    entry.since_ = now;
    entry.prev_ = back_;
    entry.next_ = nullptr;
    (back_ != nullptr ? back_->next_ : front_) = &entry;
    back_ = &entry;
    ++size_;
  }

  // No longer idle; nothing if it was not on the list.
  void remove(Entry& entry) {
    if (entry.list_ != this) return;
    (entry.prev_ != nullptr ? entry.prev_->next_ : front_) = entry.next_;
    (entry.next_ != nullptr ? entry.next_->prev_ : back_) = entry.prev_;
    entry.list_ = nullptr;
    entry.prev_ = entry.next_ = nullptr;
    --size_;
  }

  // When the oldest entry runs out; none when the list is empty.
  std::optional<Clock::time_point> nextDeadline() const {
    if (front_ == nullptr) return std::nullopt;
    return front_->since_ + timeout_;
  }

  // Takes every entry idle for the time-out or longer at `now` off the list,
  // oldest first, and hands it to `expire` (which may add or remove entries).
  template <class Expire>
  std::size_t sweep(Clock::time_point now, Expire&& expire) {
    std::size_t expired = 0;
    while (front_ != nullptr && front_->since_ + timeout_ <= now) {
      Entry& entry = *front_;
      remove(entry);
      ++expired;
      expire(entry);
    }
    return expired;
  }

 private:
  const Clock::duration timeout_;
  Entry* front_ = nullptr;
  Entry* back_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace callvane::http
