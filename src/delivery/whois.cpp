/*
 * Asks the CRM about a number over the queue, decodes the JSON answer and stops asking while the
 * CRM stays silent. A call to whois() passes the answer cache, the stopping flag, the answering
 * state and the memory of failed numbers, in that order, before a request goes out. The outcome
 * goes to failed() or answered(), which keep the run of failures under stateMu_ and switch
 * answering_. Once that is off, whois() sends nothing, so the way back is probeDue() followed by
 * probe(), or a late answer to a request already under way.
 */
#include "delivery/whois.h"

#include "common/json.h"
#include "common/log.h"

namespace callvane::delivery {

std::string encodeWhoisRequest(std::string_view number) {
  JsonWriter w;
  w.beginObject().field("Number", number).endObject();
  return w.take();
}

std::optional<WhoisResponse> decodeWhoisResponse(std::string_view json, std::string* error) {
  std::string err;
  // Writes the text only when the caller passed `error`, so every failing path can return through
  // here.
  auto fail = [&](std::string text) -> std::optional<WhoisResponse> {
    if (error) *error = std::move(text);
    return std::nullopt;
  };
  // The elements below point into the parser's memory, so it has to live until their strings are
  // copied into `reply`.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto e = parser.parse(json.data(), json.size()).get(root)) return fail(simdjson::error_message(e));
  simdjson::dom::object object;
  if (root.get(object)) return fail("json: cannot unmarshal non-object into WhoisResponse");
  WhoisResponse reply;
  std::optional<simdjson::dom::object> data;
  if (!json::readObject(object, "Data", data, err)) return fail(err);
  // An answer without "Data" is a success with default fields, and whois() caches it like any
  // other.
  if (!data) return reply;
  auto& d = reply.Data;
  if (!json::readString(*data, "Client", d.Client, err) || !json::readBool(*data, "is_employee", d.IsEmployee, err) ||
      !json::readString(*data, "Extension", d.Extension, err)) {
    return fail(err);
  }
  if (auto list = json::findField(*data, "Responsible"); list && !list->is_null()) {
    simdjson::dom::array items;
    if (list->get(items)) return fail("json: cannot unmarshal non-array into Responsible");
    for (simdjson::dom::element item : items) {
      simdjson::dom::object entry;
      // One entry of the wrong shape fails the whole answer; the entries read before it are
      // dropped with `reply`.
      if (item.get(entry)) return fail("json: cannot unmarshal non-object into Responsible entry");
      WhoisResponsible r;
      if (!json::readString(entry, "Assigned", r.Assigned, err) || !json::readString(entry, "Employee", r.Employee, err) ||
          !json::readString(entry, "Extension", r.Extension, err)) {
        return fail(err);
      }
      d.Responsible.push_back(std::move(r));
    }
  }
  return reply;
}

namespace {
// Wall-clock time, for the moment crmState() reports; intervals here are measured with
// steady_clock, which clock adjustments do not move.
std::int64_t unixNanosNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A failure that says the CRM is not there; an answer that does not decode,
// or the service closing the queue, says nothing about it.
bool crmSilent(const Error& err) { return err.kind == ErrorKind::Timeout || err.kind == ErrorKind::Io; }
}  // namespace

Whois::Whois(queue::Queue& mq, WhoisOptions options)
    : mq_(mq),
      options_(options),
      numbers_(options.cacheLifetime, options.cacheSweep),
      failedNumbers_(options.failureMemory, options.failureMemory) {}

Error Whois::attachMetrics(metrics::Registry& registry) {
  auto requests = registry.counter("callvane_whois_requests_total", "Whois requests sent to the CRM.");
  auto timeouts = registry.counter("callvane_whois_timeouts_total", "Whois requests the CRM did not answer in time.");
  auto latency = registry.histogram("callvane_whois_latency_seconds", "Time to the CRM's whois answer.");
  auto stopped = registry.counter("callvane_crm_not_answering_total", "Times the CRM stopped answering whois.");
  auto skipped = registry.counter("callvane_whois_skipped_total",
                                  "Whois requests not sent: the CRM was not answering or the number failed lately.");
  auto gauge = registry.gauge("callvane_crm_answering", "1 while the CRM answers whois, 0 while it does not.");
  if (Error err = metrics::firstError(requests, timeouts, latency, stopped, skipped, gauge)) return err;
  // Stored only after every registration succeeded, so an error leaves all pointers null. whois()
  // and probe() rely on this: they test requests_ alone before using timeouts_ or latency_.
  timeouts_ = *timeouts;
  latency_ = *latency;
  requests_ = *requests;
  stopped_ = *stopped;
  skipped_ = *skipped;
  answeringGauge_ = *gauge;
  answeringGauge_->set(answering_.load() ? 1 : 0);
  return {};
}

CrmState Whois::crmState() const {
  std::lock_guard lock(stateMu_);
  return CrmState{answering_.load(), sinceUnixNanos_};
}

void Whois::failed(const std::string& number, const Error& err) {
  if (!crmSilent(err)) return;
  failedNumbers_.set(number, err.text);
  std::lock_guard lock(stateMu_);
  failuresInARow_ += 1;
  // Requests already under way when the state switches can still fail afterwards; testing
  // answering_ keeps them from logging, counting or moving the time again. With failuresToStop at
  // 3, the third failure in a row switches.
  if (answering_.load() && failuresInARow_ >= options_.failuresToStop) {
    answering_.store(false);
    sinceUnixNanos_ = unixNanosNow();
    log::warning("CRM not answering whois: records stored without CRM data", {{"error", err.text}});
    if (stopped_) stopped_->inc();
    if (answeringGauge_) answeringGauge_->set(0);
    // Holds the first probe back for a full interval after the stop.
    lastProbe_ = std::chrono::steady_clock::now();
  }
}

// Any answer ends the run: two failures, an answer and a failure leave the count at 1. Numbers in
// failedNumbers_ stay refused until their entry expires.
void Whois::answered() {
  std::lock_guard lock(stateMu_);
  failuresInARow_ = 0;
  if (answering_.load()) return;
  answering_.store(true);
  sinceUnixNanos_ = unixNanosNow();
  log::info("CRM answers whois again");
  if (answeringGauge_) answeringGauge_->set(1);
}

bool Whois::probeDue() {
  if (answering_.load() || cacheOnly_.load()) return false;
  std::lock_guard lock(stateMu_);
  const auto now = std::chrono::steady_clock::now();
  if (now - lastProbe_ < options_.probeInterval) return false;
  // Claimed under the lock, so of several callers at once one gets true. The interval runs from
  // the claim, not from the probe's end: with 3 s and a 5 s timeout, a second probe can start
  // while the first still waits.
  lastProbe_ = now;
  return true;
}

void Whois::probe(const std::string& number) {
  if (cacheOnly_.load()) return;
  auto reply = mq_.Request(kWhoisSubject, encodeWhoisRequest(number), options_.timeout);
  if (requests_) {
    requests_->inc();
    if (!reply && reply.error().kind == ErrorKind::Timeout) timeouts_->inc();
  }
  // Any reply counts, its body is not decoded. A failure is not passed to failed(), as the state
  // is already off and the number should not be refused for it.
  if (reply) answered();
}

Expected<WhoisResponse> Whois::whois(const std::string& number, bool useCache) {
  if (useCache) {
    if (auto cached = numbers_.get(number)) return *cached;
  }
  if (cacheOnly_.load()) return Error(ErrorKind::Closed, "whois: service is stopping");
  // Failures answered at once: they are not logged again, each was once.
  if (!answering_.load()) {
    if (skipped_) skipped_->inc();
    return Error(ErrorKind::Timeout, "whois: CRM not answering");
  }
  if (auto failure = failedNumbers_.get(number)) {
    if (skipped_) skipped_->inc();
    // Only the text was remembered, so the kind is Timeout here even when the request failed with
    // Io.
    return Error(ErrorKind::Timeout, *failure);
  }
  const auto asked = std::chrono::steady_clock::now();
  auto reply = mq_.Request(kWhoisSubject, encodeWhoisRequest(number), options_.timeout);
  if (requests_) {
    requests_->inc();
    if (reply) latency_->observe(std::chrono::steady_clock::now() - asked);
    if (!reply && reply.error().kind == ErrorKind::Timeout) timeouts_->inc();
  }
  if (!reply) {
    log::error("whois request failed", {{"number", number}, {"error", reply.error().text}});
    failed(number, reply.error());
    return reply.error();
  }
  // Comes before decoding, because even an unreadable answer shows that the CRM is there.
  answered();
  std::string error;
  auto decoded = decodeWhoisResponse(*reply, &error);
  if (!decoded) return Error(ErrorKind::Invalid, error);
  if (useCache) numbers_.set(number, *decoded);
  return std::move(*decoded);
}

}  // namespace callvane::delivery
