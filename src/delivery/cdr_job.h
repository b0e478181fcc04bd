// A call record on its way from the router through the CDR writer.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "common/channel.h"
#include "delivery/router.h"
#include "history/history.h"
#include "uni/uni.h"

namespace callvane::delivery {

struct CdrJobData {
  UniversalCdrEvent cdr;  // completed in place by a whois worker
  Record record;          // the record as emitted: the main history record keeps its numbers
  std::string json;       // the record's JSON as routed (stored with its number put first)
  // The completed details' JSON, encoded once for the history and the
  // publications (empty until the record is stored).
  std::vector<std::string> detailJson;
  // Closed by the router once provider.v1.cdr is out: the details go out
  // only after it, so a peer always sees a cdr before its details.
  Signal published;
  std::chrono::steady_clock::time_point handedAt;
  std::atomic<bool> complete{false};
  // Set (before it goes to a worker) on a record stored without asking the
  // CRM: the worker only sends the CRM a probe about this number.
  std::string probe;
};

struct Router::CdrJob : CdrJobData {};

}  // namespace callvane::delivery
