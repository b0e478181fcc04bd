// Whois: asks the CRM who owns a phone number ("crm.v1.cmd.whois") and keeps
// the answers for detail records in the `numbers` cache for a day.
//
// The service owns one Whois for the life of the process; the CDR writer and
// the intercept completion task call whois() from their own threads at the
// same time (the queue and the cache are thread-safe).
#pragma once

#include <chrono>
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

  std::size_t cached() const { return numbers_.size(); }

  // Counts the requests sent to the CRM, those it left unanswered, and the
  // time to each answer, on `registry` (which must outlive this). Call
  // before the first whois().
  Error attachMetrics(metrics::Registry& registry);

 private:
  queue::Queue& mq_;
  const WhoisOptions options_;
  std::atomic<bool> cacheOnly_{false};
  ExpiringCache<WhoisResponse> numbers_;
  // Absent without a registry.
  metrics::Counter* requests_ = nullptr;
  metrics::Counter* timeouts_ = nullptr;
  metrics::Histogram* latency_ = nullptr;
};

}  // namespace callvane::delivery
