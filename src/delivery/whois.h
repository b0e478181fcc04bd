// Whois: asks the CRM who owns a phone number ("crm.v1.cmd.whois") and keeps
// the answers for detail records in the `numbers` cache for a day.
//
// A CRM that is down or silent must not hold the call records: after a run
// of failed requests (time-outs, no responders) whois stops asking and fails
// at once, as a failed request does, while one probe request every few
// seconds (sent by a caller that has no record waiting on it, see probeDue)
// asks again; the first answer resumes normal asking. Each
// change is logged once: "CRM not answering whois: records stored without
// CRM data" and "CRM answers whois again". A number whose request failed is
// not asked again for a minute, so a burst of calls from one number costs one
// time-out.
//
// The service owns one Whois for the life of the process; the CDR writer's
// workers and the intercept completion task call whois() from their own
// threads at the same time (the queue and the caches are thread-safe).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/expiring_cache.h"
#include "common/metrics.h"
#include "queue/queue.h"

namespace callvane::delivery {

inline constexpr std::string_view kWhoisSubject = "crm.v1.cmd.whois";

struct WhoisResponsible {
  std::string Assigned;  // how the responsibility was set; only "manual" counts
  std::string Employee;
  std::string Extension;
};

// The CRM's answer; keys are matched without regard to letter case.
struct WhoisResponse {
  struct DataPart {
    std::string Client;
    std::vector<WhoisResponsible> Responsible;
    bool IsEmployee = false;  // key "is_employee"
    std::string Extension;
  } Data;
};

// nullopt (with `error`) when `json` is not an object of the right shapes.
std::optional<WhoisResponse> decodeWhoisResponse(std::string_view json, std::string* error = nullptr);
// The request body: {"Number": number}.
std::string encodeWhoisRequest(std::string_view number);

struct WhoisOptions {
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);
  ExpiringCache<WhoisResponse>::Duration cacheLifetime = std::chrono::hours(24);
  ExpiringCache<WhoisResponse>::Duration cacheSweep = std::chrono::hours(12);
  // Failed requests in a row after which the CRM counts as not answering.
  int failuresToStop = 3;
  // While it does not answer: the interval of the probe requests.
  std::chrono::nanoseconds probeInterval = std::chrono::seconds(3);
  // How long a number whose request failed is answered with that failure.
  ExpiringCache<std::string>::Duration failureMemory = std::chrono::seconds(60);
};

// Whether the CRM answers whois, for the status route.
struct CrmState {
  bool answering = true;
  std::int64_t sinceUnixNanos = 0;  // the last change (0: answering since the start)
};

class Whois {
 public:
  explicit Whois(queue::Queue& mq, WhoisOptions options = {});

  // With `useCache`, a number asked within the cache lifetime is answered
  // from the cache and a fresh answer is remembered. Errors: the queue's
  // (logged as "whois request failed", "nats: timeout" after the time
  // limit) or the decoder's (not logged).
  Expected<WhoisResponse> whois(const std::string& number, bool useCache);

  // While stopping, nothing new is asked: only cached answers are given,
  // so a shutdown never waits for the CRM.
  void setCacheOnly(bool cacheOnly) { cacheOnly_.store(cacheOnly); }

  // False while the CRM counts as not answering: whois() then fails at once.
  bool answering() const { return answering_.load(); }
  CrmState crmState() const;
  // True for one caller per probe interval while the CRM does not answer:
  // that caller then sends probe(), after it has released what it holds.
  bool probeDue();
  // One request about `number`; an answer resumes normal asking.
  void probe(const std::string& number);
  // The cached answer, without asking.
  std::optional<WhoisResponse> cachedAnswer(const std::string& number) { return numbers_.get(number); }

  std::size_t cached() const { return numbers_.size(); }

  // Counts the requests sent to the CRM, those it left unanswered, the time
  // to each answer, the changes of the CRM's state and the requests not sent
  // while it did not answer, on `registry` (which must outlive this). Call
  // before the first whois().
  Error attachMetrics(metrics::Registry& registry);

 private:
  // A request's outcome for the run of failures.
  void failed(const std::string& number, const Error& err);
  void answered();

  queue::Queue& mq_;
  const WhoisOptions options_;
  std::atomic<bool> cacheOnly_{false};
  ExpiringCache<WhoisResponse> numbers_;
  ExpiringCache<std::string> failedNumbers_;  // number -> the failure's text

  std::atomic<bool> answering_{true};
  mutable std::mutex stateMu_;
  int failuresInARow_ = 0;          // guarded by stateMu_
  std::int64_t sinceUnixNanos_ = 0;  // guarded by stateMu_
  std::chrono::steady_clock::time_point lastProbe_{};  // guarded by stateMu_
  metrics::Counter* stopped_ = nullptr;  // the CRM stopped answering
  metrics::Counter* skipped_ = nullptr;  // requests not sent while it did not answer
  metrics::Gauge* answeringGauge_ = nullptr;
  // Absent without a registry.
  metrics::Counter* requests_ = nullptr;
  metrics::Counter* timeouts_ = nullptr;
  metrics::Histogram* latency_ = nullptr;
};

}  // namespace callvane::delivery
