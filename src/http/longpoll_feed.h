// LongPollFeed: the long-poll event feed behind "/events".
//
// Publishers (the event router, the subscription watchers) put JSON events
// into named categories; HTTP clients ask for a category's events with a
// timeout and are answered as soon as one is available or the timeout has
// passed. An event published while requests wait goes to all of them at
// once (one shared body) and is not kept; otherwise it is kept, at most
// `maxEvents` per category (oldest dropped first) and for at most the
// lifetime, until the first request that asks for it takes it.
//
// Plain C++ fed query strings (no sockets): the server adapter is handle().
// Every member is safe to call from any thread. Answers are delivered
// through the callbacks given to poll(), always outside the feed's lock; a
// timer thread answers requests whose timeout has passed (tests may turn it
// off and call expireDue() with an injected clock).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "common/channel.h"
#include "common/error.h"
#include "delivery/longpoll.h"
#include "http/message.h"

namespace callvane::http {

struct FeedOptions {
  int maxTimeoutSeconds = 120;
  std::size_t maxEvents = 250;                   // kept per category
  std::chrono::milliseconds eventTimeToLive{0};  // 0: kept until taken
  // Wall clock in milliseconds since 1970 (event stamps) and the steady
  // clock (request deadlines).
  std::function<std::int64_t()> nowMs;
  std::function<std::chrono::steady_clock::time_point()> steadyNow;
  bool timerThread = true;
};

class LongPollFeed final : public delivery::LongPoll, public std::enable_shared_from_this<LongPollFeed> {
 public:
  using Answer = std::function<void(const std::shared_ptr<const std::string>& body)>;

  // The result of poll(): a body to send now, or the ticket of a parked
  // request whose answer will come through its callback.
  struct Outcome {
    std::shared_ptr<const std::string> body;
    std::uint64_t ticket = 0;
  };

  explicit LongPollFeed(FeedOptions options = {});
  ~LongPollFeed() override;
  LongPollFeed(const LongPollFeed&) = delete;
  LongPollFeed& operator=(const LongPollFeed&) = delete;

  // One request with its query string ("timeout=30&category=events&since_time=...").
  // `answer` is called at most once, and never when the body is returned at once.
  Outcome poll(std::string_view query, Answer answer);
  // Forgets a parked request without answering it (its client went away).
  void cancel(std::uint64_t ticket);
  // Answers, with the timeout body, every parked request past its deadline.
  void expireDue();
  std::size_t waiting() const;

  // The "/events" route: answers through `reply` and cancels the request
  // when its client hangs up.
  void handle(Request& request, const Reply& reply);

  Error Publish(std::string_view category, std::string_view jsonValue) override;
  void Shutdown() override;

 private:
  struct Kept {
    std::int64_t stamp;
    std::string json;  // the whole feed event
  };
  struct Category {
    std::deque<Kept> kept;
    std::unordered_set<std::uint64_t> waiters;
  };
  using Deadlines = std::multimap<std::chrono::steady_clock::time_point, std::uint64_t>;
  // Who hears a parked request's answer: a callback, or (the route) the
  // request's Reply itself, so one publish sends one shared response.
  using Target = std::variant<Answer, Reply>;
  struct Waiter {
    std::string category;
    Deadlines::iterator deadline;
    Target target;
  };

  Outcome park(std::string_view query, Target target);
  // Answers `targets` with `body`, each I/O thread's share handed over at once.
  static void deliver(std::vector<Target>& targets, const std::shared_ptr<const std::string>& body);
  void dropExpired(Category& category, std::int64_t now);  // mu_ held
  std::shared_ptr<const std::string> timeoutBody() const;
  void runTimer();

  const FeedOptions options_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Category> categories_;  // guarded by mu_
  std::unordered_map<std::uint64_t, Waiter> waiters_;     // guarded by mu_
  Deadlines deadlines_;                                   // guarded by mu_
  std::uint64_t nextTicket_ = 0;                          // guarded by mu_
  bool shut_ = false;                                     // guarded by mu_
  Channel<char> wake_{1};                                 // pokes the timer thread when a nearer deadline appears
  std::thread timer_;
};

// Error bodies of the feed, exact as clients match on them.
std::string invalidTimeoutBody(int maxTimeoutSeconds);
inline constexpr std::string_view kInvalidCategoryBody =
    R"({"error": "Invalid subscription category, must be 1-1024 characters long."})";
inline constexpr std::string_view kInvalidSinceTimeBody = R"({"error": "Invalid last_event_time arg."})";
inline constexpr std::string_view kCannotSubscribeBody = R"({"error": "Error creating new Subscription."})";

// The reply carrying a feed body: status 200 and the no-cache headers.
Response feedResponse(std::shared_ptr<const std::string> body);

}  // namespace callvane::http
