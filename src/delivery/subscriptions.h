// Subscriptions: the per-number HTTP subscriptions that let "calls" events
// through to the CRM and the long-poll feed.
//
// A subscription lasts until its session unsubscribes, until it has gone ten
// minutes unrefreshed while the call stream has been quiet for a minute, or
// until a cancellation message ("subscription has been canceled") arrives on
// "provider.v1.service.calls".
//
// All subscriptions share one queue connection and one watcher thread: the
// watcher sees every message on "provider.v1.service.calls" once and applies
// it to every subscription, which is what a connection per subscription
// would do, without 10,000 connections and threads for 10,000 numbers. The
// connection is opened by the first Subscribe and repairs itself.
//
// The service owns one Subscriptions for the life of the process. Subscribe
// and Unsubscribe run on HTTP request threads, subscribed() on the router
// thread; the map is guarded by one reader/writer lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/channel.h"
#include "delivery/router.h"
#include "delivery/subscription.h"
#include "queue/queue.h"

namespace callvane::delivery {

inline constexpr std::string_view kCancelMarker = "subscription has been canceled";

struct SubscriptionsOptions {
  using Clock = std::chrono::steady_clock;
  Clock::duration lifetime = std::chrono::minutes(10);  // deadline after a (re)subscribe
  Clock::duration quiet = std::chrono::minutes(1);      // call-free time that ends an expired one
  std::chrono::milliseconds tick{1000};                 // how often the watcher checks deadlines
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<std::unique_ptr<queue::Queue>()> newQueue = [] { return queue::New(); };
};

class Subscriptions final : public Subscription, public SubscribedNumbers {
 public:
  Subscriptions(std::string host, std::string port, Notifier* notifier, SubscriptionsOptions options = {});
  ~Subscriptions() override;  // Close()

  void Subscribe(const std::string& session, const std::string& user, const std::string& extension) override;
  void Unsubscribe(const std::string& session) override;
  bool subscribed(const std::string& number) const override;

  void setNotifier(Notifier* notifier) { notifier_.store(notifier); }
  // Ends the watcher and closes the connection; later Subscribes do nothing.
  void Close();

  std::size_t size() const;
  // Numbers of `session`, for tests and diagnostics.
  std::vector<std::string> numbersOf(const std::string& session) const;

 private:
  using Clock = SubscriptionsOptions::Clock;
  struct Subscriber {
    std::string session;
    Clock::time_point timeout;  // deadline, moved by a refresh
    Clock::time_point since;    // when it was opened
  };

  bool connect(const std::string& session, const std::string& user);
  void watch();
  void onCancel(const std::string& message);
  void expire();

  const std::string host_;
  const std::string port_;
  const SubscriptionsOptions options_;
  std::atomic<Notifier*> notifier_;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Subscriber> filter_;  // guarded by mu_: number -> subscriber

  std::mutex connMu_;                        // guards mq_, closed_ and starting the watcher
  std::unique_ptr<queue::Queue> mq_;         // the shared connection, once opened
  bool closed_ = false;
  std::shared_ptr<Channel<std::string>> c_;  // messages of provider.v1.service.calls
  std::atomic<std::int64_t> lastMessage_{0};  // Clock ticks of the last message seen
  std::thread watcher_;
};

// The cancellation message as forwarded: its keys (in byte order) with
// "event" = "provider.v1.calls" and "extension" = `extension`; nullopt when
// `message` is not a JSON object.
std::optional<std::string> cancellationNotice(std::string_view message, std::string_view extension);

}  // namespace callvane::delivery
