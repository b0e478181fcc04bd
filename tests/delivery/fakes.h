// Doubles for the delivery tests: a queue that keeps what is published and
// answers requests with a script, a long-poll feed that keeps what it is
// given, and a fixed set of subscribed numbers.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "delivery/longpoll.h"
#include "delivery/router.h"
#include "queue/queue.h"

namespace callvane::delivery::testing {

// Also used for requests and for the feed, where the subject holds the category.
struct Published {
  std::string subject;
  std::string data;
};

// Tests read this while other threads publish, so mu_ guards the four lists and the getters return
// copies. Only the closed flag is read without the lock.
class FakeQueue final : public queue::Queue {
 public:
  using Answer = std::function<Expected<std::string>(std::string_view subject, std::string_view message)>;

  // Each request waits `delay` first (cut short by Close, as a real
  // connection's close ends a pending request).
  explicit FakeQueue(Answer answer = nullptr, std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : answer_(std::move(answer)), delay_(delay) {}

  void Close() override {
    // Set before the signal, so a request woken by it finds the flag and answers Closed instead of
    // going on to the script.
    closed_ = true;
    closeSignal_.close();
  }
  Error Connect(std::string_view, std::string_view) override { return {}; }
  Error LastError() override { return {}; }
  Error Publish(std::string_view subject, std::string_view message) override {
    std::lock_guard lock(mu_);
    published_.push_back({std::string(subject), std::string(message)});
    return {};
  }
  Error PublishBatch(const std::vector<queue::Publication>& messages) override {
    {
      // The lock ends before the base class is called: mu_ is not recursive, and a Publish made
      // from there would deadlock.
      std::lock_guard lock(mu_);
      batchSizes_.push_back(messages.size());
    }
    return Queue::PublishBatch(messages);
  }
  Error RegisterRPC(std::string_view, queue::RequestHandler) override { return {}; }
  Expected<std::string> Request(std::string_view subject, std::string_view message,
                                std::chrono::nanoseconds timeout) override {
    {
      std::lock_guard lock(mu_);
      // Noted before the wait, so requests that time out or are cut short are listed too.
      requests_.push_back({std::string(subject), std::string(message)});
    }
    if (delay_.count() > 0) {
      // Waits for the shorter of the two. A delay of 30 s with a timeout of 3 s ends after 3 s as
      // a timeout; 2 s with 3 s goes on to the script.
      closeSignal_.receiveFor(std::min<std::chrono::nanoseconds>(delay_, timeout));
      if (closed_) return Error(ErrorKind::Closed, "nats: connection closed");
      if (delay_ > timeout) return Error(ErrorKind::Timeout, "nats: timeout");
    }
    if (!answer_) return Error(ErrorKind::Timeout, "nats: timeout");
    // Called without the lock, so requests from several threads run the script at the same time;
    // one that keeps state must guard it itself.
    return answer_(subject, message);
  }
  // A stream that takes every message: acknowledged at once, kept in order
  // with its Nats-Msg-Id.
  Error RequestAsync(std::string_view subject, const queue::HeaderFields& headers, std::string_view message,
                     std::uint64_t tag, const std::shared_ptr<Channel<queue::AsyncReply>>& replies) override {
    std::uint64_t seq = 0;
    {
      std::lock_guard lock(mu_);
      std::string id;
      for (const auto& [name, value] : headers) {
        // Without this header the id stays empty; if it is repeated, the last one wins.
        if (name == "Nats-Msg-Id") id = value;
      }
      streamed_.push_back({std::string(subject), std::string(message), id});
      // Taken under the same lock as the push, so it is the message's place in the list, counted
      // from 1. A repeated id is stored again and gets a new number.
      seq = streamed_.size();
    }
    // Queued before the call returns. The tag goes back unchanged to let the caller match the
    // reply to its message, and the stream's name is the same for every subject.
    replies->trySend(queue::AsyncReply{tag, {}, R"({"stream":"CDR","seq":)" + std::to_string(seq) + "}"});
    return {};
  }
  struct Streamed {
    std::string subject, data, id;
  };
  std::vector<Streamed> streamed() const {
    std::lock_guard lock(mu_);
    return streamed_;
  }
  void SetName(std::string_view) override {}
  Error Subscribe(std::string_view, std::shared_ptr<Channel<std::string>>) override { return {}; }
  Error Unsubscribe(std::string_view) override { return {}; }

  std::vector<Published> published() const {
    std::lock_guard lock(mu_);
    return published_;
  }
  // The sizes of the PublishBatch calls, in order.
  std::vector<std::size_t> batchSizes() const {
    std::lock_guard lock(mu_);
    return batchSizes_;
  }
  std::vector<Published> published(std::string_view subject) const {
    std::vector<Published> out;
    // Works on the copy from published(), which takes the lock itself; holding it here as well
    // would deadlock.
    for (auto& p : published()) {
      if (p.subject == subject) out.push_back(p);
    }
    return out;
  }
  std::vector<Published> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  bool closed() const { return closed_.load(); }

 private:
  Answer answer_;
  const std::chrono::milliseconds delay_;
  Signal closeSignal_;
  mutable std::mutex mu_;
  std::vector<Published> published_;
  std::vector<std::size_t> batchSizes_;
  std::vector<Published> requests_;
  std::vector<Streamed> streamed_;
  std::atomic<bool> closed_{false};
};

class FakeLongPoll final : public LongPoll {
 public:
  Error Publish(std::string_view category, std::string_view jsonValue) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(category), std::string(jsonValue)});
    return {};
  }
  // Keeps the events, so they can still be read after a shutdown.
  void Shutdown() override {}
  std::vector<Published> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Published> events_;
};

// The set does not change after construction, so lookups from several threads need no lock.
class FixedNumbers final : public SubscribedNumbers {
 public:
  explicit FixedNumbers(std::set<std::string> numbers) : numbers_(std::move(numbers)) {}
  bool subscribed(const std::string& number) const override { return numbers_.count(number) != 0; }

 private:
  std::set<std::string> numbers_;
};

// Waits until `condition` holds or `timeout` passes.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tried before the clock is read, so it runs at least once even with a zero
  // timeout. A condition that blocks can overrun the limit.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace callvane::delivery::testing
