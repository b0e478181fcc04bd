#include "delivery/router.h"

#include <algorithm>

#include "ami/recorder.h"
#include "common/json.h"
#include "common/log.h"
#include "common/thread_name.h"
#include "delivery/base64.h"
#include "delivery/cdr_job.h"
#include "history/history.h"

namespace callvane::delivery {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kUnknownNumber = "<unknown>";
constexpr std::string_view kManual = "manual";

// How often a router waiting for room in `intercept` looks at `term`.
constexpr auto kRoomWait = 10ms;

}  // namespace

std::string callNotifyPayload(std::string_view subject, std::string_view json) {
  JsonWriter w;
  w.beginObject().field("subject", subject).field("payload", base64Encode(json)).endObject();
  return w.take();
}

Router::Router(queue::Queue& mq, History* history, Recorder* recorder, Whois& whois, const SubscribedNumbers* filter,
               RouterOptions options)
    : mq_(mq),
      h_(history),
      rec_(recorder),
      whois_(whois),
      filter_(filter),
      options_(options),
      // Records come a few per second on a quiet PBX: the writer sleeps at
      // once instead of spinning for each.
      cdr_(std::max<std::size_t>(options.cdrCapacity, 1), ChannelWait::Sleep),
      toComplete_(kCdrWindow, ChannelWait::Sleep),
      intercept_(options.interceptCapacity) {}

Router::~Router() { Stop(); }

Error Router::attachMetrics(metrics::Registry& registry) {
  auto family = registry.counterFamily<1>("callvane_universal_events_total", "Universal events routed, by name.",
                                          {"name"});
  if (!family) return family.error();
  byName_ = *family;
  return {};
}

void Router::Start() {
  if (started_.exchange(true)) return;
  if (options_.routeThread) {
    router_ = std::thread([this] {
      nameThisThread("router");
      routeLoop();
    });
  }
  completion_ = std::thread([this] {
    nameThisThread("intercept");
    interceptLoop();
  });
  for (std::size_t i = 0; i < kWhoisInFlight; ++i) {
    whoisWorkers_.emplace_back([this] {
      nameThisThread("whois");
      whoisLoop();
    });
  }
  writer_ = std::thread([this] {
    nameThisThread("cdr-writer");
    cdrLoop();
  });
}

void Router::Stop(std::chrono::milliseconds grace) {
  if (stopped_.exchange(true)) return;
  // One budget for the flush and the workers: a stop must end promptly even
  // with nats-server gone and the CRM silent.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // Storing the records still waiting may take one more budget after a CRM
  // wait was cut short at the deadline.
  stopDeadline_.store((deadline + grace).time_since_epoch().count());
  term_.close();
  handler_.close();
  if (router_.joinable()) router_.join();
  {
    // A batch being routed on another thread is finished first (a wait for
    // room in `intercept` ends with `term`).
    std::lock_guard batch(batchMu_);
  }
  // Everything the router took is in the connection's buffer: make sure the
  // server has it before anything else can go wrong.
  if (started_.load()) {
    Error ignored = mq_.Flush(grace);
    (void)ignored;
  }
  whois_.setCacheOnly(true);
  intercept_.close();
  cdr_.close();
  // The workers may sit in a whois request for up to its time limit; closing
  // the queue ends the wait at once.
  Signal done;
  std::thread watchdog([this, &done, deadline] {
    const auto left = std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(),
                                                                     std::chrono::milliseconds(100));
    if (!done.receiveFor(left) && !done.closed()) mq_.Close();
  });
  if (completion_.joinable()) completion_.join();
  if (writer_.joinable()) writer_.join();
  toComplete_.close();
  for (std::thread& worker : whoisWorkers_) worker.join();
  whoisWorkers_.clear();
  done.close();
  watchdog.join();
}

void Router::routeLoop() {
  // A batch taken is routed, also when a stop came meanwhile: its sender
  // was told it was delivered.
  while (auto batch = handler_.receive()) {
    std::lock_guard whole(batchMu_);
    std::unique_lock routing(routeMu_);
    for (const UniPhoneEvent& event : *batch) route(event, routing);
    publishOutbox();
  }
}

bool Router::Route(const std::vector<UniPhoneEvent>& batch) {
  std::lock_guard whole(batchMu_);
  std::unique_lock routing(routeMu_);
  if (term_.closed()) return false;
  for (const UniPhoneEvent& event : batch) route(event, routing);
  publishOutbox();
  return true;
}

void Router::publishOutbox() {
  // With a stream a record's job may come without a publication of its own.
  if (!outbox_.empty()) {
    Error ignored = mq_.PublishBatch(outbox_);
    (void)ignored;
    outbox_.clear();
  }
  // The writer publishes a record's details only after the record itself.
  for (const auto& job : outboxJobs_) job->published.close();
  outboxJobs_.clear();
}

void Router::passToCompletion(const UniPhoneEvent& event, std::unique_lock<std::mutex>& routing) {
  if (intercept_.trySend(event)) return;
  // What was routed so far, this event included, goes out before the wait.
  publishOutbox();
  // The completion task routes what it completes while this waits; it takes
  // from `intercept` only between two of those.
  routing.unlock();
  for (;;) {
    if (term_.closed()) break;
    if (!intercept_.waitForRoom(kRoomWait)) continue;
    routing.lock();
    if (intercept_.trySend(event)) return;
    routing.unlock();
  }
  routing.lock();
}

void Router::route(const UniPhoneEvent& event, std::unique_lock<std::mutex>& routing) {
  routed_.fetch_add(1, std::memory_order_relaxed);
  if (byName_) {
    metrics::Counter*& counter = nameCounters_[event.name];
    if (!counter) counter = &byName_->with({event.name});
    counter->inc();
  }
  const std::string json = event.payload ? event.payload->json() : std::string("null");
  if (options_.verbose) {
    std::string line = event.name + ": " + json + "\n";
    std::fwrite(line.data(), 1, line.size(), options_.verboseOut);
    std::fflush(options_.verboseOut);
  }
  if (rec_ != nullptr) {
    Error ignored = rec_->Write(event.name, json, "UNI");
    (void)ignored;
  }
  std::shared_ptr<CdrJob> job;
  if (event.name == uni::kCdr) {
    if (auto cdr = event.as<UniversalCdrEvent>()) {
      job = std::make_shared<CdrJob>();
      job->cdr = *cdr;
      job->json = json;
      handToWriter(job);
    }
  }
  std::string subject = std::string(kSubjectPrefix) + event.name;
  // A stream takes the record from the writer, acknowledged.
  if (!job || options_.stream == nullptr) outbox_.push_back({subject, json});
  if (job) outboxJobs_.push_back(std::move(job));
  if (EventTap* tap = tap_.load()) tap->routed(event.name, json);

  bool notify = true;
  const bool calls = event.name == uni::kCalls;
  if (calls) {
    notify = false;
    if (filter_ != nullptr) {
      if (auto call = event.as<UniversalCallEvent>()) {
        notify = filter_->subscribed(call->From.Number) || filter_->subscribed(call->To.Number);
      }
    }
  }
  if (notify) {
    outbox_.push_back({std::string(kCallNotifySubject), callNotifyPayload(subject, json)});
    if (LongPoll* lp = lp_.load()) {
      Error ignored = lp->Publish(kFeedCategory, json);
      (void)ignored;
    }
  }
  if (calls) outbox_.push_back({std::string(kServiceCallsSubject), json});
  // Passed on last: its completed form, routed by the completion task, must
  // not go out before the incomplete one, which is in the outbox by now.
  if (event.name == uni::kInterceptIncomplete) passToCompletion(event, routing);
}

void Router::handToWriter(const std::shared_ptr<CdrJob>& job) {
  job->handedAt = std::chrono::steady_clock::now();
  std::int64_t none = 0;
  oldestHanded_.compare_exchange_strong(none, job->handedAt.time_since_epoch().count());
  handed_.fetch_add(1);
  if (cdr_.trySend(job)) return;
  // The backlog is full: the writer stops asking the CRM until it has caught
  // up, and the router waits for room (for the disk alone, then).
  publishOutbox();
  if (!backlogFull_.exchange(true)) {
    log::warning("cdr backlog full: records stored without CRM data", {{"records", std::uint64_t(cdr_.size())}});
  }
  if (!cdr_.send(job)) {
    job->published.close();
    finished_.fetch_add(1);
  }
}

void Router::sendToCRM(std::string_view subject, std::string_view payload) {
  Error ignored = mq_.Publish(kCallNotifySubject, callNotifyPayload(subject, payload));
  (void)ignored;
}

void Router::notify(std::string_view subject, std::string_view json) {
  sendToCRM(subject, json);
  if (LongPoll* lp = lp_.load()) {
    Error ignored = lp->Publish(kFeedCategory, json);
    (void)ignored;
  }
}

// Intercept completion task.

void Router::interceptLoop() {
  while (auto event = intercept_.receive()) {
    // Interceptions still waiting at shutdown are dropped: each would cost a
    // whois round trip.
    if (term_.closed()) continue;
    auto done = completeInterceptEvent(*event);
    if (!done) continue;
    // Routed between two batches, like one of the processor's. Once the
    // router is stopped (the queue flushed) it is dropped like those not
    // yet completed.
    std::unique_lock routing(routeMu_);
    if (term_.closed()) continue;
    route(*done, routing);
    publishOutbox();
  }
}

std::optional<UniPhoneEvent> Router::completeInterceptEvent(const UniPhoneEvent& event) {
  auto incomplete = event.as<UniversalCallInterceptEvent>();
  if (!incomplete || incomplete->Call.From.Number == kUnknownNumber) return std::nullopt;
  auto reply = whois_.whois(incomplete->Call.From.Number, false);
  if (!reply) return std::nullopt;
  auto complete = std::make_shared<UniversalCallInterceptEvent>(*incomplete);
  complete->Client = reply->Data.Client;
  complete->Responsible.emplace();
  for (const auto& r : reply->Data.Responsible) {
    if (r.Assigned != kManual) continue;
    UniversalResponsible responsible;
    responsible.Name = r.Employee;
    responsible.Number = r.Extension;
    complete->Responsible->push_back(std::move(responsible));
  }
  return UniPhoneEvent{std::string(uni::kIntercept), std::move(complete)};
}

}  // namespace callvane::delivery
