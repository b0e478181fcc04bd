// The CDR writer: completes call records with whois answers on a pool of
// workers, then stores them in the order the router handed them over, a
// batch per history transaction, and publishes their details.
//
// Records are taken into a window in hand-over order. Those that need the
// CRM go to the whois workers (at most kWhoisInFlight requests at a time);
// the others, and all of them while the CRM does not answer, the backlog is
// full or the service stops, are completed at once from the whois cache.
// The complete records at the front of the window are stored together, so
// history numbers follow the routing order and each record's cdr is out
// before its details.
#include <algorithm>

#include "common/log.h"
#include "delivery/cdr_job.h"
#include "delivery/cdr_stream.h"
#include "delivery/router.h"
#include "history/history.h"

namespace callvane::delivery {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kHistorySection = "history";
constexpr std::string_view kUserSectionPrefix = "users/user_";
constexpr std::string_view kAppExtension = "@app";
// How long the writer waits for a worker before it looks for new records.
constexpr auto kWindowPoll = 5ms;

bool internalSide(const UniversalCaller& caller) {
  return !caller.Extension.empty() && caller.Extension != kAppExtension;
}

bool needsCrm(const UniversalCdrEvent& cdr) {
  for (const auto& detail : cdr.Details) {
    for (const UniversalCaller* side : {&detail.From, &detail.To}) {
      if (!internalSide(*side)) return true;
    }
  }
  return false;
}

// The record's details as they are now, encoded once for storing and
// publishing.
void encodeDetails(CdrJobData& job) {
  job.detailJson.clear();
  for (const auto& detail : job.cdr.Details) job.detailJson.push_back(detail.json());
}

// Without a stream the details of a stored batch go out as plain
// publications, all of them handed to the queue at once.
void appendDetails(std::vector<queue::Publication>& out, CdrJobData& job) {
  if (job.detailJson.size() != job.cdr.Details.size()) encodeDetails(job);
  for (std::string& json : job.detailJson) out.push_back({std::string(kCdrDetailSubject), std::move(json)});
}

}  // namespace

Router::Backlog Router::backlog() const {
  Backlog out;
  const std::uint64_t handed = handed_.load(), finished = finished_.load();
  out.records = handed > finished ? handed - finished : 0;
  const std::int64_t oldest = oldestHanded_.load();
  if (out.records > 0 && oldest != 0) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    out.oldestAge = std::chrono::nanoseconds(std::chrono::steady_clock::duration(std::max<std::int64_t>(now - oldest, 0)));
  }
  return out;
}

bool Router::pastStopDeadline() const {
  return term_.closed() && std::chrono::steady_clock::now().time_since_epoch().count() > stopDeadline_.load();
}

void Router::cdrLoop() {
  for (;;) {
    if (window_.empty()) {
      auto job = cdr_.receive();
      if (!job) break;
      const auto handedAt = (*job)->handedAt;
      takeCdr(std::move(*job));
      gatherAfter(handedAt);
    }
    while (window_.size() < kCdrWindow) {
      auto job = cdr_.tryReceive();
      if (!job) break;
      takeCdr(std::move(*job));
    }
    // Caught up: records are completed with the CRM again.
    if (backlogFull_.load() && handed_.load() == finished_.load()) backlogFull_.store(false);
    if (commitReady()) continue;
    completedWake_.receiveFor(kWindowPoll);
  }
}

void Router::gatherAfter(std::chrono::steady_clock::time_point handedAt) {
  const auto previous = lastTaken_;
  lastTaken_ = handedAt;
  if (options_.cdrGather.count() <= 0 || handedAt - previous >= options_.cdrGather) return;
  // Waiting on `term` (never on `cdr`), the router hands over the records
  // meanwhile without waking the writer; a stop ends the wait.
  const auto left = handedAt + options_.cdrGather - std::chrono::steady_clock::now();
  if (left > std::chrono::steady_clock::duration::zero()) term_.receiveFor(left);
}

void Router::takeCdr(std::shared_ptr<CdrJob> job) {
  job->record.Cdr = job->cdr;
  // A full backlog, a silent CRM or a stop: the record is stored at once
  // with what the cache knows, as a failed whois would leave it.
  const bool ask = needsCrm(job->cdr) && !backlogFull_.load() && !term_.closed() && whois_.answering();
  if (!ask) {
    std::string unanswered;
    if (needsCrm(job->cdr)) unanswered = completeCdrEvent(job->cdr, true);
    job->complete.store(true, std::memory_order_release);
    // While the CRM does not answer, a worker asks it again now and then.
    if (!unanswered.empty() && !term_.closed() && whois_.probeDue()) {
      job->probe = unanswered;
      if (!toComplete_.trySend(job)) job->probe.clear();
    }
    window_.push_back(std::move(job));
    return;
  }
  window_.push_back(job);
  // The channel has room for the whole window, so this fails only at a stop.
  if (!toComplete_.trySend(job)) {
    completeCdrEvent(job->cdr, true);
    job->complete.store(true, std::memory_order_release);
  }
}

void Router::whoisLoop() {
  while (auto job = toComplete_.receive()) {
    if (!(*job)->probe.empty()) {
      whois_.probe((*job)->probe);
      continue;
    }
    const std::string unanswered = completeCdrEvent((*job)->cdr, false);
    (*job)->complete.store(true, std::memory_order_release);
    completedWake_.trySend(1);
    // The record is released: this worker may now wait on a probe.
    if (!unanswered.empty() && whois_.probeDue()) whois_.probe(unanswered);
  }
}

bool Router::commitReady() {
  std::vector<std::shared_ptr<CdrJob>> batch;
  while (!window_.empty() && batch.size() < kCdrBatch && window_.front()->complete.load(std::memory_order_acquire)) {
    batch.push_back(std::move(window_.front()));
    window_.pop_front();
  }
  if (batch.empty()) return false;
  std::vector<queue::Publication> details;
  if (pastStopDeadline()) {
    // A stop stores what it can within its time budget; a record left over
    // is already on provider.v1.cdr and in the record file's UNI line, from
    // which `callvane-history load` can restore it.
    for (const auto& job : batch) {
      log::error("cdr not stored at shutdown", {{"id", job->cdr.EntireID}});
      if (options_.stream == nullptr) appendDetails(details, *job);
    }
    if (options_.stream != nullptr) streamCdrs(batch);
  } else {
    storeBatch(batch);
    for (const auto& job : batch) {
      // The router closes the signal right after its publish; the wait is a
      // few microseconds unless the router is stopped mid-event.
      job->published.receiveFor(std::chrono::seconds(5));
      if (options_.stream == nullptr) appendDetails(details, *job);
    }
    if (options_.stream != nullptr) streamCdrs(batch);
  }
  if (!details.empty()) {
    Error ignored = mq_.PublishBatch(details);
    (void)ignored;
  }
  finished_.fetch_add(batch.size());
  oldestHanded_.store(window_.empty() ? 0 : window_.front()->handedAt.time_since_epoch().count());
  return true;
}

void Router::storeBatch(std::vector<std::shared_ptr<CdrJob>>& batch) {
  if (h_ == nullptr) return;
  std::vector<RecordWrite> writes(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    RecordWrite& w = writes[i];
    CdrJob& job = *batch[i];
    w.record = std::move(job.record);
    // A stream still sends the routed text after the store.
    w.cdrJson = options_.stream != nullptr ? job.json : std::move(job.json);
    encodeDetails(job);
    for (std::size_t k = 0; k < job.cdr.Details.size(); ++k) {
      const UniversalCdrDetail& detail = job.cdr.Details[k];
      for (const UniversalCaller* side : {&detail.From, &detail.To}) {
        if (!internalSide(*side)) continue;
        w.details.push_back({std::string(kUserSectionPrefix) + side->Number, Detail{detail}, job.detailJson[k]});
      }
    }
  }
  h_->PutBatch(kHistorySection, writes, options_.detailLimit);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const RecordWrite& w = writes[i];
    if (w.err) {
      log::error("cannot write cdr to main db section", {{"id", w.record.Cdr.EntireID}, {"error", w.err.text}});
      // Nothing of it is stored: its details go out as the PBX told them.
      batch[i]->cdr = w.record.Cdr;
      encodeDetails(*batch[i]);
      continue;
    }
    for (const auto& [callId, err] : w.detailErrors) {
      log::error("cannot write cdr to main db section", {{"id", callId}, {"error", err.text}});
    }
    cdrsWritten_.fetch_add(1);
  }
}

std::string Router::completeCdrEvent(UniversalCdrEvent& cdr, bool cacheOnly) {
  for (auto& detail : cdr.Details) {
    for (UniversalCaller* side : {&detail.From, &detail.To}) {
      if (internalSide(*side)) continue;
      std::optional<WhoisResponse> reply;
      if (cacheOnly) {
        reply = whois_.cachedAnswer(side->Number);
      } else if (auto asked = whois_.whois(side->Number, true)) {
        reply = std::move(*asked);
      }
      // The CRM could not say: the rest of the record keeps what the PBX told.
      if (!reply) return side->Number;
      if (reply->Data.IsEmployee) {
        side->Extension = reply->Data.Extension;
        side->Number = reply->Data.Extension;
      }
    }
  }
  return {};
}

void Router::streamCdrs(const std::vector<std::shared_ptr<CdrJob>>& batch) {
  std::vector<StreamMsg> msgs;
  for (const auto& job : batch) {
    const std::string& id = job->cdr.EntireID;
    msgs.push_back({std::string(kSubjectPrefix) + std::string(uni::kCdr), id, job->json});
    // A detail's id is the record's with the call's appended: unique within
    // the record, and the same when the record is sent again.
    if (job->detailJson.size() != job->cdr.Details.size()) encodeDetails(*job);
    for (std::size_t k = 0; k < job->cdr.Details.size(); ++k) {
      msgs.push_back({std::string(kCdrDetailSubject), id + "." + job->cdr.Details[k].CallId, job->detailJson[k]});
    }
  }
  options_.stream->add(std::move(msgs));
}

}  // namespace callvane::delivery
