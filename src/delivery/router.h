// Router: delivers every universal event the processor emits.
//
// Routing an event: it is recorded, published on "provider.v1.<name>", the
// CRM is notified ("crm.v1.cmd.call_notify"), it goes on the long-poll feed,
// and call detail records go on to the CDR writer, incomplete interceptions
// to the completion task. The publications of a batch go to the queue
// together, in order, at the end of the batch (before any wait). Routing
// happens on the thread that hands a batch over, one batch at a time:
//  - the processor's own thread, calling Route() after each batch of AMI
//    events (production: no thread hand-over between processing and
//    delivery, and the processor goes on only once its events are routed);
//  - or the router's own thread, taking batches from handler() (with
//    RouterOptions::routeThread).
// Its tasks, started by Start() and stopped by Stop():
//  - the intercept completion task asks the CRM who is calling and routes
//    the "calls.intercept" event itself, between two batches;
//  - the CDR writer completes the details of the records handed to it with
//    whois answers (up to 32 records at a time, on its own workers), then
//    stores them, in the order handed over, in one history transaction per
//    batch, and publishes their details.
//
// The hand-over to the CDR writer holds a large backlog (a setting), so the
// router never waits on the CRM or the disk; only a full backlog makes it
// wait, and the writer then stores without asking the CRM.
//
// The service owns the router and everything it is given; all of it must
// outlive Stop(). The long-poll feed may be attached later (the HTTP server
// starts after the router), from any thread. The subscription check, the
// feed and the tap are called by whichever thread routes, one at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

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

class CdrStream;

inline constexpr std::string_view kSubjectPrefix = "provider.v1.";
inline constexpr std::string_view kServiceCallsSubject = "provider.v1.service.calls";
inline constexpr std::string_view kCdrDetailSubject = "provider.v1.cdr.detail";
inline constexpr std::string_view kCallNotifySubject = "crm.v1.cmd.call_notify";
inline constexpr std::string_view kFeedCategory = "events";

// The CDR writer: whois requests in flight at most, records it holds in
// hand-over order while they are completed, and records stored per
// transaction at most.
inline constexpr std::size_t kWhoisInFlight = 32;
inline constexpr std::size_t kCdrWindow = 512;
inline constexpr std::size_t kCdrBatch = 256;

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
// console). Called on the routing thread (the processor's): it must return
// at once and never wait on anything.
class EventTap {
 public:
  virtual ~EventTap() = default;
  virtual void routed(std::string_view name, std::string_view json) = 0;
};

struct RouterOptions {
  bool verbose = false;               // print each event on verboseOut as "name: json"
  std::FILE* verboseOut = stderr;
  // The records that may wait for the CDR writer: an hour of a busy PBX.
  std::size_t cdrCapacity = 100000;
  std::size_t interceptCapacity = 100;
  int detailLimit = 50;               // details kept per employee
  // With a stream, records and their details go to it (acknowledged, in
  // the writer's order) instead of being published plainly; the router then
  // leaves provider.v1.cdr to the writer. Owned by the service; stopped
  // after the router.
  CdrStream* stream = nullptr;
  // While records come closer together than this, the writer lets the ones
  // that follow a record gather for up to this long after its hand-over and
  // stores them in one commit: each commit costs a wake-up, the file's path
  // of pages, two syncs and a publication, whatever it holds. A record
  // alone (a quiet PBX) is stored at once; a stop ends the wait. 0: never.
  std::chrono::milliseconds cdrGather{20};
  // Start() runs a thread that routes the batches handed over on handler();
  // without it the owner routes with Route() on its own thread.
  bool routeThread = true;
};

class Router final : public Notifier {
 public:
  // `history` and `recorder` may be null (no storing, no recording).
  Router(queue::Queue& mq, History* history, Recorder* recorder, Whois& whois, const SubscribedNumbers* filter,
         RouterOptions options = {});
  ~Router() override;  // Stop()

  // Routes the events that one batch of AMI events caused, in order, on the
  // caller's thread, and returns once they are routed: the processor never
  // runs ahead of delivery. Waits only where the router waits (a full CDR
  // backlog, a full `intercept`). False, routing nothing, once stopped.
  bool Route(const std::vector<UniPhoneEvent>& batch);
  // The same handed over to the router's thread (RouterOptions::routeThread):
  // a hand-over, the sender goes on once the router has taken the batch.
  Channel<std::vector<UniPhoneEvent>>& handler() { return handler_; }
  void setLongPoll(LongPoll* lp) { lp_.store(lp); }
  // Any thread; null removes the tap. The tap must outlive Stop(): the
  // router thread may be inside it when the tap is replaced.
  void setTap(EventTap* tap) { tap_.store(tap); }

  void Start();
  // Closes `term`: the router finishes the batch in hand (later ones are
  // refused) and stops; the queue is flushed; the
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

  // The records handed to the CDR writer and not yet stored (or given up).
  struct Backlog {
    std::uint64_t records = 0;
    std::chrono::nanoseconds oldestAge{0};  // 0 when none waits
  };
  Backlog backlog() const;

 private:
  struct CdrJob;

  void routeLoop();
  // Routes one event; its publications join the outbox. `routing` holds
  // routeMu_; it is let go while waiting for room in `intercept`.
  void route(const UniPhoneEvent& event, std::unique_lock<std::mutex>& routing);
  // Hands the outbox to the queue in one call, then lets the CDR writer
  // publish the details of the records in it.
  void publishOutbox();
  // Waits for room in `intercept` without holding routeMu_, so the
  // completion task routes what it completes meanwhile.
  void passToCompletion(const UniPhoneEvent& event, std::unique_lock<std::mutex>& routing);
  void interceptLoop();
  void handToWriter(const std::shared_ptr<CdrJob>& job);

  // The CDR writer (cdr_writer.cpp).
  void cdrLoop();
  void whoisLoop();
  // A record taken from cdr_: completed at once from the cache, or queued
  // for a whois worker.
  void takeCdr(std::shared_ptr<CdrJob> job);
  // Stores and publishes the completed records at the front of the window,
  // at most one batch; false when the front one is not complete yet.
  bool commitReady();
  // Waits, while records come close together, for those that follow the
  // one handed over at `handedAt` (see RouterOptions::cdrGather).
  void gatherAfter(std::chrono::steady_clock::time_point handedAt);
  void storeBatch(std::vector<std::shared_ptr<CdrJob>>& batch);
  bool pastStopDeadline() const;

  // Fills client and responsible from a whois answer; nullopt to drop.
  std::optional<UniPhoneEvent> completeInterceptEvent(const UniPhoneEvent& event);
  // With `cacheOnly`, only answers the whois cache holds are used. Returns
  // the last number asked about when the CRM could not say (for a probe).
  std::string completeCdrEvent(UniversalCdrEvent& cdr, bool cacheOnly);
  // The records of a batch, each followed by its details, to the stream.
  void streamCdrs(const std::vector<std::shared_ptr<CdrJob>>& batch);

  queue::Queue& mq_;
  History* h_;
  Recorder* rec_;
  Whois& whois_;
  const SubscribedNumbers* filter_;
  const RouterOptions options_;
  std::atomic<LongPoll*> lp_{nullptr};
  std::atomic<EventTap*> tap_{nullptr};

  Channel<std::vector<UniPhoneEvent>> handler_{0, ChannelWait::Sleep};
  // Held while routing: one batch (or one completed interception) at a time.
  std::mutex routeMu_;
  // Held through a whole batch, also while routeMu_ is let go (a wait for
  // room in intercept_): Stop waits for the batch in hand to be routed.
  std::mutex batchMu_;
  // The publications routed and not yet handed to the queue, in order, and
  // the records among them (guarded by routeMu_).
  std::vector<queue::Publication> outbox_;
  std::vector<std::shared_ptr<CdrJob>> outboxJobs_;
  Channel<std::shared_ptr<CdrJob>> cdr_;
  // The writer's records in hand-over order, complete or being completed
  // (writer thread only).
  std::deque<std::shared_ptr<CdrJob>> window_;
  std::chrono::steady_clock::time_point lastTaken_;  // the previous record's hand-over (writer thread only)
  // To the whois workers, and back. Records come apart: the 32 workers and
  // the writer sleep at once instead of spinning for each.
  Channel<std::shared_ptr<CdrJob>> toComplete_;
  Channel<char> completedWake_{1, ChannelWait::Sleep};  // a worker finished a record
  std::vector<std::thread> whoisWorkers_;
  // Set by the router when the backlog was full: the writer then stores
  // without asking the CRM until it has caught up.
  std::atomic<bool> backlogFull_{false};
  std::atomic<std::uint64_t> handed_{0};     // records handed to the writer
  std::atomic<std::uint64_t> finished_{0};   // of those, stored or given up
  std::atomic<std::int64_t> oldestHanded_{0};  // steady-clock ticks of the oldest waiting, 0: none
  // The completion task routes what it completed itself; a router waiting
  // for room here lets go of routeMu_ meanwhile, so the two never wait on
  // each other.
  Channel<UniPhoneEvent> intercept_;
  Signal term_;

  std::atomic<std::uint64_t> routed_{0};
  metrics::CounterFamily<1>* byName_ = nullptr;  // absent without a registry
  // References into byName_ (guarded by routeMu_): one lookup of the family
  // per event name, not per event.
  std::unordered_map<std::string, metrics::Counter*> nameCounters_;
  std::atomic<std::uint64_t> cdrsWritten_{0};
  std::atomic<std::int64_t> stopDeadline_{0};  // steady-clock ticks: end of storing at a stop
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  std::thread router_, completion_, writer_;
};

}  // namespace callvane::delivery
