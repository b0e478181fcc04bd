// Router: delivers every universal event the processor emits.
//
// It runs three tasks, started by Start() and stopped by Stop():
//  - the event router takes each event from handler(), records it, publishes
//    it on "provider.v1.<name>", notifies the CRM ("crm.v1.cmd.call_notify"),
//    puts it on the long-poll feed and passes call detail records to the CDR
//    writer and incomplete interceptions to the completion task;
//  - the intercept completion task asks the CRM who is calling and hands a
//    "calls.intercept" event back to the router;
//  - the CDR writer stores each record in the history, completes its details
//    with whois answers, stores them per employee and publishes them.
//
// The service owns the router and everything it is given; all of it must
// outlive Stop(). The processor is the only writer of handler(). The
// long-poll feed may be attached later (the HTTP server starts after the
// router), from any thread. The subscription check and the feed are called
// from the router thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "common/channel.h"
#include "common/metrics.h"
#include "delivery/longpoll.h"
#include "delivery/whois.h"
#include "queue/queue.h"
#include "uni/uni.h"

namespace callvane {
class History;
class Recorder;
}  // namespace callvane

namespace callvane::delivery {

inline constexpr std::string_view kSubjectPrefix = "provider.v1.";
inline constexpr std::string_view kServiceCallsSubject = "provider.v1.service.calls";
inline constexpr std::string_view kCdrDetailSubject = "provider.v1.cdr.detail";
inline constexpr std::string_view kCallNotifySubject = "crm.v1.cmd.call_notify";
inline constexpr std::string_view kFeedCategory = "events";

// Whether a phone number has a subscription (see subscriptions.h).
class SubscribedNumbers {
 public:
  virtual ~SubscribedNumbers() = default;
  virtual bool subscribed(const std::string& number) const = 0;
};

// Where subscription watchers send what they forward: the CRM and the feed.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Sends `json` to the CRM as a call notification under `subject` and
  // publishes it on the long-poll feed.
  virtual void notify(std::string_view subject, std::string_view json) = 0;
};

// The CallNotifyPayload text: {"subject":..., "payload": Base64 of json}.
std::string callNotifyPayload(std::string_view subject, std::string_view json);

// Sees every event the router routes, after the queue has it (the operator
// console). Called on the router thread: it must return at once and never
// wait on anything.
class EventTap {
 public:
  virtual ~EventTap() = default;
  virtual void routed(std::string_view name, std::string_view json) = 0;
};

struct RouterOptions {
  bool verbose = false;               // print each event on verboseOut as "name: json"
  std::FILE* verboseOut = stderr;
  std::size_t cdrCapacity = 100;
  std::size_t interceptCapacity = 100;
  int detailLimit = 50;               // details kept per employee
};

class Router final : public Notifier {
 public:
  // `history` and `recorder` may be null (no storing, no recording).
  Router(queue::Queue& mq, History* history, Recorder* recorder, Whois& whois, const SubscribedNumbers* filter,
         RouterOptions options = {});
  ~Router() override;  // Stop()

  // The processor's event output.
  Channel<UniPhoneEvent>& handler() { return handler_; }
  void setLongPoll(LongPoll* lp) { lp_.store(lp); }
  // Any thread; null removes the tap. The tap must outlive Stop(): the
  // router thread may be inside it when the tap is replaced.
  void setTap(EventTap* tap) { tap_.store(tap); }

  void Start();
  // Closes `term`: the router finishes the event in hand, publishes the
  // interceptions already completed and stops; the queue is flushed; the
  // CDR writer stores the records still waiting (with cached whois answers
  // only) and publishes their details, as many as twice `grace` allows (the
  // rest are logged as "cdr not stored at shutdown"). Interceptions not yet
  // completed are dropped. A CDR writer or completion task still waiting for
  // the CRM after `grace` is cut short by closing the queue. Idempotent.
  void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(1000));

  void notify(std::string_view subject, std::string_view json) override;
  void sendToCRM(std::string_view subject, std::string_view payload);

  // Counts the events routed by name on `registry`, which must outlive the
  // router. Call before Start().
  Error attachMetrics(metrics::Registry& registry);

  // Counters for tests, the status route and the status of a stop.
  std::uint64_t routed() const { return routed_.load(); }
  std::uint64_t cdrsWritten() const { return cdrsWritten_.load(); }

 private:
  struct CdrJob;

  void routeLoop();
  void route(const UniPhoneEvent& event);
  // Waits for room in `intercept`, routing completed interceptions meanwhile.
  void passToCompletion(const UniPhoneEvent& event);
  void routeCompleted();
  void interceptLoop();
  void cdrLoop();

  // Fills client and responsible from a whois answer; nullopt to drop.
  std::optional<UniPhoneEvent> completeInterceptEvent(const UniPhoneEvent& event);
  bool writeCdr(UniversalCdrEvent& cdr);
  void completeCdrEvent(UniversalCdrEvent& cdr);
  void broadcastCdr(const UniversalCdrEvent& cdr);

  queue::Queue& mq_;
  History* h_;
  Recorder* rec_;
  Whois& whois_;
  const SubscribedNumbers* filter_;
  const RouterOptions options_;
  std::atomic<LongPoll*> lp_{nullptr};
  std::atomic<EventTap*> tap_{nullptr};

  Channel<UniPhoneEvent> handler_{0, ChannelWait::Sleep};
  Channel<std::shared_ptr<CdrJob>> cdr_;
  Channel<UniPhoneEvent> intercept_;
  // Completed interceptions on their way back to the router. The router
  // drains it also while it waits for room in intercept_, so the completion
  // task never waits on a router that waits on it.
  Channel<UniPhoneEvent> completed_;
  // Interceptions handed to the completion task and not yet back (or
  // dropped); while any are out the router polls completed_.
  std::atomic<std::int64_t> inFlight_{0};
  Signal term_;

  std::atomic<std::uint64_t> routed_{0};
  metrics::CounterFamily<1>* byName_ = nullptr;  // absent without a registry
  // The router thread's references into byName_: one lookup of the family
  // per event name, not per event.
  std::unordered_map<std::string, metrics::Counter*> nameCounters_;
  std::atomic<std::uint64_t> cdrsWritten_{0};
  std::atomic<std::int64_t> stopDeadline_{0};  // steady-clock ticks: end of storing at a stop
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  std::thread router_, completion_, writer_;
};

}  // namespace callvane::delivery
